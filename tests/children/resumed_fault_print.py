"""Has qelt resume a NativeFault that an argument's __index__ raises, under a sys.excepthook
that records what it is handed before printing it as the interpreter does; with str-of-the-type-reading-args, the
NativeFault type has a __str__ of its own that reads the args (test_internal_faults.py).

    python resumed_fault_print.py base-exception-str|str-of-the-type-reading-args
"""

from __future__ import annotations

import sys
import types

import qelt

(text_of,) = sys.argv[1:]

# Made by qelt's first taken exception: the ZeroDivisionError of this __index__.
try:
    qelt.sum_as_string(type("Dividing", (), {"__index__": lambda self: 1 // 0})(), 1)
except ZeroDivisionError:
    pass
(fault,) = [t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime"]
if text_of == "str-of-the-type-reading-args":
    fault.__str__ = lambda self: "own text of " + repr(self.args)  # type: ignore[method-assign]

original = fault("boom", 42)


class Faulting:
    def __index__(self) -> int:
        raise original


def hook(kind: type[BaseException], value: BaseException, traceback: types.TracebackType | None) -> None:
    print("printed", value is original, repr(value.args), repr(str(value)))
    sys.__excepthook__(kind, value, traceback)


sys.excepthook = hook
try:
    qelt.sum_as_string(Faulting(), 1)
except fault as resumed:
    print("resumed", repr(resumed.args))
print("afterwards", repr(original.args))
