"""Sets the thread's lock count to a negative one, first around a plain callable and then
around one that opens an entry, which must end the process (test_internal_faults.py).

    python negative_lock_count.py COUNT
"""

from __future__ import annotations

import sys

import qelt_probe as probe

count = int(sys.argv[1])
# The count alone changes nothing until an entry opens its scope.
print(probe.with_lock_count(count, lambda: "no entry opened"), flush=True)
try:
    probe.with_lock_count(count, probe.native_fault_type)
except BaseException as error:
    print("reached python", repr(error))
print("went on")
