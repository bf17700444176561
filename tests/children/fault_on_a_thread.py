"""Raises a fault on the main thread or on another one, after printing that thread's native
id, and writes what reached Python to standard error after the fault's own report
(test_internal_faults.py).

    python fault_on_a_thread.py main-thread|other-thread
"""

from __future__ import annotations

import sys
import threading

import qelt_probe as probe

(where,) = sys.argv[1:]


def work() -> None:
    print(threading.get_native_id(), flush=True)
    try:
        probe.fault_with_text(b"reported fault")
    except BaseException as fault:
        sys.stderr.write(f"caught {fault.args!r}\n")
        sys.stderr.flush()


if where == "other-thread":
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
else:
    work()
