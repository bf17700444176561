"""Makes calls that hold temporaries on a thread after that thread's own storage for them was
freed: from the destructor of a thread-specific key made after the runtime's, as another library
may call into Python while a thread ends. Deleted blocks are held back meanwhile; prints what
the calls gave and how many deleted blocks were written after their deletion
(test_call_scope.py). The thread is joined before its key destructors run, so the program
waits for the calls to be made instead, and ends without finalising: the interpreter would
end a thread that takes the interpreter lock during finalisation.

    python call_at_thread_exit.py

Run with the operator-new shim preloaded.
"""

from __future__ import annotations

import os
import threading

import qelt_probe as probe

from operator_new_shim import OperatorNewShim

shim = OperatorNewShim()
# The runtime's key is made with the first storage for temporaries, before the probe's.
probe.hold_temporaries([object()], lambda: None)
seen = []
called = threading.Event()


def at_exit() -> None:
    seen.append(probe.hold_temporaries([object(), object()], probe.scope_state))
    called.set()


def thread() -> None:
    probe.hold_temporaries([object() for _ in range(4)], lambda: None)
    probe.call_at_thread_exit(at_exit)


shim.hold_deleted()
worker = threading.Thread(target=thread)
worker.start()
worker.join()
called.wait(60)
print(seen, shim.release_held(), flush=True)
os._exit(0)
