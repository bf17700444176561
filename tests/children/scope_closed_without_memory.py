"""Closes a call scope that holds temporaries while every allocation of operator new fails,
nested in another scope or not, and prints how many allocations were asked for and the scope
state after; then whether the shim sees what the probe allocates at all (test_call_scope.py).

    python scope_closed_without_memory.py outermost|nested

Run with the operator-new shim preloaded.
"""

from __future__ import annotations

import sys

import qelt_probe as probe

from helpers import shim_sees_probe_allocations
from operator_new_shim import OperatorNewShim

(nesting,) = sys.argv[1:]
shim = OperatorNewShim()


def fail_every_allocation_from_now() -> None:
    shim.arm(first=0)


def holding_temporaries() -> None:
    probe.hold_temporaries([object() for _ in range(40)], fail_every_allocation_from_now)


if nesting == "nested":
    probe.hold_temporaries([object()], holding_temporaries)
else:
    holding_temporaries()
print(shim.disarm(), probe.scope_state())

print(shim_sees_probe_allocations(shim, probe))
