"""Faults while the outcome of an entry is raised, which must end the process
(test_internal_faults.py)."""

from __future__ import annotations

import qelt_probe as probe

try:
    probe.fault_while_settling()
except BaseException as error:
    print("reached python", repr(error))
print("went on")
