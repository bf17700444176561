"""On a thread with a small stack, nests the call named without end through an argument's
__index__, one Python frame a level, and prints RecursionError when the interpreter's
recursion check stops it (test_sum_as_string.py). Imports qelt only for a call of qelt.

    python runaway_nesting.py qelt-first|qelt-second|qelt-by-keyword|math-comb STACK_KIB
"""

from __future__ import annotations

import math
import sys
import threading

call, kib = sys.argv[1], int(sys.argv[2])
if call.startswith("qelt-"):
    import qelt


class Deeper:
    def __index__(self) -> int:
        match call:
            case "qelt-first":
                qelt.sum_as_string(Deeper(), 0)
            case "qelt-second":
                qelt.sum_as_string(0, Deeper())
            case "qelt-by-keyword":
                qelt.sum_as_string(a=Deeper(), b=0)
            case "math-comb":
                math.comb(Deeper(), 0)
        return 1


def run() -> None:
    try:
        Deeper().__index__()
    except RecursionError:
        print("RecursionError")


threading.stack_size(kib * 1024)
worker = threading.Thread(target=run)
worker.start()
worker.join()
