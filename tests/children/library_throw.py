"""Has the C++ library's own checks throw inside an entry, which must end the process before
anything reaches Python (test_internal_faults.py).

    python library_throw.py length_error|logic_error|out_of_range|bad_alloc|bad_array_new_length
"""

from __future__ import annotations

import sys

import qelt_library_probe

(kind,) = sys.argv[1:]
try:
    qelt_library_probe.throw_from_library(kind)
except BaseException as error:
    print("reached python", repr(error))
print("went on")
