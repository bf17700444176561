"""Throws a foreign exception of the kind named inside an entry, which must end the process
before anything reaches Python (test_internal_faults.py).

    python foreign_exception.py foreign|foreign_value|not_cpp
"""

from __future__ import annotations

import sys

import qelt_probe as probe

(kind,) = sys.argv[1:]
try:
    probe.fault(kind)
except BaseException as error:
    print("reached python", repr(error))
print("went on")
