"""Takes a NativeFault whose argument's __str__ itself takes a NativeFault one level deeper,
three levels in all, and prints the args of what was raised and how often each level's
__str__ ran (test_pending_error.py)."""

from __future__ import annotations

import qelt_probe as probe

fault = probe.native_fault_type()
DEPTH = 3
calls = [0] * DEPTH


# A fault's argument whose text is had by resuming a fault one level deeper.
class Nested:
    def __init__(self, level: int) -> None:
        self.level = level

    def __str__(self) -> str:
        calls[self.level] += 1
        if self.level + 1 < DEPTH:
            try:
                probe.take(fault(Nested(self.level + 1)))
            except BaseException:
                pass
        return f"level {self.level}"


try:
    probe.take(fault(Nested(0)))
except BaseException as resumed:
    print(resumed.args)
print(calls)
