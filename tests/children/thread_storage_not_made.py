"""Makes a refusal that holds a temporary (the type name of a float it cannot take) on a new
thread, whose storage for temporaries is then made, while every call of operator new fails
(test_call_scope.py).

    python thread_storage_not_made.py

Run with the operator-new shim preloaded.
"""

from __future__ import annotations

import threading

import qelt

from operator_new_shim import OperatorNewShim

shim = OperatorNewShim()


def refused_on_a_new_thread() -> None:
    shim.arm(first=0)
    try:
        qelt.sum_as_string(1, 2, **{"c\u00e9": 3})
    except TypeError as refusal:
        print(shim.disarm(), refusal, flush=True)


thread = threading.Thread(target=refused_on_a_new_thread)
thread.start()
thread.join()
