"""Fails an interpreter call that was treated as unable to fail, with an exception pending or
none, and prints the fault that reached Python and the last exception the interpreter recorded
(test_internal_faults.py).

    python api_call_failed.py exception-pending|nothing-pending
"""

from __future__ import annotations

import sys

import qelt_probe as probe

(pending,) = sys.argv[1:]
try:
    probe.api_call_failed(ValueError("pending before") if pending == "exception-pending" else None)
except BaseException as fault:
    print(type(fault).__qualname__, fault.args)
last = getattr(sys, "last_exc", None)
print(type(last).__name__, last.args if last is not None else ())
