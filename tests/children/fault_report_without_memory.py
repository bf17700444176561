"""Raises a fault inside an entry while one call of operator new, numbered from the fault's
start, fails (none when no number is given), and prints how many calls were counted and the
NativeFault that reached Python; the fault report goes to standard error
(test_internal_faults.py).

    python fault_report_without_memory.py [NUMBER]

Run with the operator-new shim preloaded.
"""

from __future__ import annotations

import sys

import qelt_probe as probe

from operator_new_shim import NEVER, OperatorNewShim

failing = int(sys.argv[1]) if len(sys.argv) > 1 else NEVER
shim = OperatorNewShim()
fault = probe.native_fault_type()
shim.arm(first=failing, end=failing + 1 if failing != NEVER else NEVER)
try:
    probe.fault_with_text(b"boom")
except fault as caught:
    counted = shim.disarm()
    print(counted, caught.args, flush=True)
