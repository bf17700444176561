"""Shows what first makes the runtime's NativeFault type: loads qelt_probe_bare alone, which
shares the probe's runtime but is made without it, checks that loading it and a take that
finds nothing pending make no type, then makes it by the first action named, and prints what
it saw as JSON (test_internal_faults.py).

    python native_fault_type_made.py take|fault
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import sys
import types

(first,) = sys.argv[1:]


def fault_types() -> list[type[BaseException]]:
    return [t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime"]


def load_bare() -> types.ModuleType:
    module_spec = importlib.util.find_spec("qelt_probe")
    assert module_spec is not None and module_spec.origin is not None
    loader = importlib.machinery.ExtensionFileLoader("qelt_probe_bare", module_spec.origin)
    bare_spec = importlib.util.spec_from_loader("qelt_probe_bare", loader)
    assert bare_spec is not None
    module = importlib.util.module_from_spec(bare_spec)
    loader.exec_module(module)
    return module


def take() -> None:
    error = ValueError("pending")
    assert bare.take(error) is error


def fault() -> None:
    try:
        bare.fault_with_text(b"a fault")
    except BaseException as caught:
        faults.append(type(caught))


faults: list[type[BaseException]] = []
seen: dict[str, int | bool] = {"before": len(fault_types())}
bare = load_bare()
seen["loaded"] = len(fault_types())
assert bare.take(None) is None
seen["nothing taken"] = len(fault_types())
{"take": take, "fault": fault}[first]()
made = fault_types()
seen["made"] = len(made)
take()
fault()
take()
seen["the same afterwards"] = fault_types() == made
seen["every fault of that type"] = faults != [] and all(kind is made[0] for kind in faults)
# The whole extension and qelt only once the bare module has shown what makes the type.
import qelt_probe  # noqa: E402

seen["the whole extension's"] = qelt_probe.native_fault_type() is made[0]
import qelt  # noqa: E402

try:
    qelt.sum_as_string(type("Dividing", (), {"__index__": lambda self: 1 // 0})(), 0)
except ZeroDivisionError:
    pass
seen["another extension's is its own"] = [t for t in fault_types() if t is not made[0]] != []
print(json.dumps(seen))
