"""Takes a NativeFault that the probe raised, after a banner line on standard error, and prints
what the take raised, whether the interpreter recorded a last exception, and the interpreter's
own print of the old fault (test_pending_error.py)."""

from __future__ import annotations

import sys
import traceback

import qelt_probe as probe

try:
    probe.fault_with_text(b"first fault")
except BaseException as fault:
    old = fault
sys.stderr.write("== taking ==\n")
sys.stderr.flush()
try:
    probe.fetch(old)
except BaseException as new:
    print(type(new) is type(old), new is old, new.args)
print(hasattr(sys, "last_exc"))
print("".join(traceback.format_exception(old)), end="")
