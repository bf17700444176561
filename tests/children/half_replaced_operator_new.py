"""Makes the calls of qelt that take memory of operator new (its first import, which makes
the function's method record, and resumed NativeFaults, which carry their text natively) in
an interpreter into which a program's replacement of only one of operator new and operator
delete is preloaded; prints the calls' outcomes and how often the replacement was called
(test_coexistence.py).

    python half_replaced_operator_new.py LIBRARY
"""

from __future__ import annotations

import ctypes
import os
import sys

(library_path,) = sys.argv[1:]
# Preloaded already; what this process runs (an editable install's rebuild) does not get it.
del os.environ["LD_PRELOAD"]
replacement = ctypes.CDLL(library_path)
replacement.qelt_half_replacement_calls.restype = ctypes.c_size_t

import qelt  # noqa: E402

from helpers import Raising, qelt_native_fault, stderr_silenced  # noqa: E402

fault = qelt_native_fault()
messages = []
with stderr_silenced():
    for round in range(3):
        try:
            qelt.sum_as_string(Raising(make=lambda text=f"resumed {round}": fault(text)), 1)
        except fault as resumed:
            messages.append(resumed.args[0])
print(messages, qelt.sum_as_string(40, 2), replacement.qelt_half_replacement_calls())
