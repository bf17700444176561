"""Shows that qelt has one NativeFault type from its first taken exception on: in a fresh
interpreter that imports nothing else, a call whose argument's __index__ raises is such a take
(test_sum_as_string.py)."""

from __future__ import annotations

import qelt


def fault_types() -> list[type[BaseException]]:
    return [t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime"]


class Raising:
    def __init__(self, exception: BaseException) -> None:
        self.exception = exception

    def __index__(self) -> int:
        raise self.exception


try:
    qelt.sum_as_string(Raising(LookupError("taken")), 0)
except LookupError:
    pass
(fault_type,) = fault_types()
print(fault_type.__qualname__, issubclass(fault_type, Exception))
raised = fault_type("resumed")
try:
    qelt.sum_as_string(Raising(raised), 0)
except BaseException as caught:
    print("resumed as a new one of the same type", caught is not raised and type(caught) is fault_type)
for refused in (Raising(KeyError("again")), -1, 1.5):
    try:
        qelt.sum_as_string(refused, 0)  # type: ignore[arg-type]
    except (KeyError, OverflowError, TypeError):
        pass
print("still the one type", fault_types() == [fault_type])
