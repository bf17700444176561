"""Makes a typed body refuse a call (typed_div(7, 0)), its divisor read exactly and converted
through __index__, while operator new is counted, and prints each count with the refusal's
message; then whether the shim sees what the probe allocates at all (test_typed_bodies.py).

    python typed_refusal_without_new.py

Run with the operator-new shim preloaded.
"""

from __future__ import annotations

import qelt_probe as probe

from helpers import Index, shim_sees_probe_allocations
from operator_new_shim import OperatorNewShim

shim = OperatorNewShim()
for divisor in (0, Index(0)):
    shim.arm()
    try:
        probe.typed_div(7, divisor)
    except ZeroDivisionError as refusal:
        message = str(refusal)
    print(shim.disarm(), message)

print(shim_sees_probe_allocations(shim, probe))
