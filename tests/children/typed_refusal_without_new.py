"""Makes a typed body refuse a call, its arguments read exactly and converted through
__index__, while operator new is counted, and prints each count with the refusal's message;
then whether the shim sees what the probe allocates at all (test_typed_bodies.py).

    python typed_refusal_without_new.py [difference]

typed_div(7, 0) refuses with a literal; difference(3, 2**64 - 1) with the values it refused.
Run with the operator-new shim preloaded.
"""

from __future__ import annotations

import sys

import qelt_probe as probe

from helpers import Index, shim_sees_probe_allocations
from operator_new_shim import OperatorNewShim

if sys.argv[1:] == ["difference"]:
    function, first, refused, kind = probe.difference, 3, 2**64 - 1, ValueError
else:
    function, first, refused, kind = probe.typed_div, 7, 0, ZeroDivisionError

shim = OperatorNewShim()
for argument in (refused, Index(refused)):
    shim.arm()
    try:
        function(first, argument)
    except kind as refusal:
        message = str(refusal)
    print(shim.disarm(), message)

print(shim_sees_probe_allocations(shim, probe))
