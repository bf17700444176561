"""Has the main interpreter claim a module record whose creation fails, then has a
subinterpreter try to acquire it twice, and the owner again, and prints as JSON the record's
state and what each attempt gave (test_subinterpreters.py)."""

from __future__ import annotations

import json

import qelt_probe as probe

import subinterpreters

# The probe belongs to the main interpreter, so the subinterpreter reaches the record through a
# plain C function of the probe, called by its address through ctypes.
ACQUIRE_BY_ADDRESS = """
import ctypes
acquire = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_char_p)({address})
for _ in range(2):
    try:
        report(["made", acquire(b"retry").__name__])
    except BaseException as error:
        report([type(error).__name__, str(error)])
"""


def fail(module: object) -> None:
    raise RuntimeError("the creation fails")


try:
    probe.acquire("retry", fail)
except RuntimeError:
    pass
claimed = probe.record_state("retry")
sub = subinterpreters.create()
refused = subinterpreters.run_in(sub, ACQUIRE_BY_ADDRESS.format(address=probe.raw_acquire_address()))
after = probe.record_state("retry")
module = probe.acquire("retry")
made = [module.__name__, module.echo(1)]
print(json.dumps({"claimed": claimed, "refused": refused, "after": after, "made": made}))
