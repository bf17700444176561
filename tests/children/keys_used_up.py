"""Takes every thread-specific key that the process has left, as a program with many libraries
may, then imports qelt; gives one key back and imports it again, then calls it on a new thread,
whose temporaries take storage of their own (test_coexistence.py). Prints each step's outcome.

    python keys_used_up.py
"""

from __future__ import annotations

import ctypes
import importlib
import sys
import threading

libc = ctypes.CDLL(None, use_errno=True)
keys = []
while True:
    key = ctypes.c_uint()
    if libc.pthread_key_create(ctypes.byref(key), None) != 0:
        break
    keys.append(key)
print("keys taken", len(keys) > 0)


def import_qelt() -> str:
    try:
        importlib.import_module("qelt")
    except BaseException as error:
        return f"raised {type(error).__module__}.{type(error).__qualname__} {error.args!r}"
    return "imported"


print("with no key left:", import_qelt())
sys.stdout.flush()
libc.pthread_key_delete(keys.pop())
print("with one key free:", import_qelt())

qelt = sys.modules["qelt"]


def on_a_new_thread() -> list[str]:
    # A restated TypeError holds the str of the original as a temporary of the call.
    found = []

    def calls() -> None:
        found.append(qelt.sum_as_string(2**64 - 1, 3))
        try:
            qelt.sum_as_string(1.5, 2)
        except TypeError as error:
            found.append(str(error))

    thread = threading.Thread(target=calls)
    thread.start()
    thread.join()
    return found


print("calls on a new thread:", on_a_new_thread())
