"""Has qelt resume a NativeFault that an argument's __index__ raises, with the text given as
its argument or with an argument that cannot be printed, and prints what was raised in its
place (test_sum_as_string.py).

    python resumed_by_index.py text TEXT
    python resumed_by_index.py unprintable
"""

from __future__ import annotations

import sys

import qelt

argument_kind, *text = sys.argv[1:]


class Unprintable:
    def __str__(self) -> str:
        raise ValueError("no text")


class Faulting:
    def __index__(self) -> int:
        raise fault(text[0] if argument_kind == "text" else Unprintable())


# Made by qelt's first taken exception: the ZeroDivisionError of this __index__.
try:
    qelt.sum_as_string(type("Dividing", (), {"__index__": lambda self: 1 // 0})(), 1)
except ZeroDivisionError:
    pass
(fault,) = [t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime"]

try:
    qelt.sum_as_string(Faulting(), 1)
except fault as raised:
    print("type", type(raised) is fault)
    print("args", raised.args)
    print("context", raised.__context__, raised.__cause__)
