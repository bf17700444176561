"""Throws a foreign exception of the kind named inside an entry, in its work or while its
outcome is raised, which must end the process before anything reaches Python
(test_internal_faults.py).

    python foreign_exception.py foreign|foreign_value|library_error|not_cpp work|settling
"""

from __future__ import annotations

import sys

import qelt_probe as probe

kind, where = sys.argv[1:]
try:
    {"work": probe.fault, "settling": probe.foreign_while_settling}[where](kind)
except BaseException as error:
    print("reached python", repr(error))
print("went on")
