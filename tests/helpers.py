"""The test objects that several test files share: arguments that index, raise or cannot be
printed, and the helpers that find qelt's NativeFault, scale the stress tests, read a Python
function's refusal as qelt words it, take the interpreter's own conversion texts and
reference counts, which differ between versions, and import a child program's constants."""

from __future__ import annotations

import contextlib
import ctypes
import importlib.util
import operator
import os
import re
import sys
import types
from collections.abc import Callable, Collection, Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
import qelt

U64 = 2**64
# The valgrind run scales the stress tests down: it checks every call, so that repeating one
# proves no more there, and it runs a hundred times slower.
SCALE = float(os.environ.get("QELT_STRESS_SCALE", "1"))


# The bytes of a message that the runtime holds on the stack before it takes memory of its own,
# and those of a message kept once composed.
MESSAGE_INLINE = 256
KEPT_MESSAGE = 120


# The folder on sys.path that qelt was imported from: the one that holds the package qelt,
# whose __init__ is the extension. A test that imports it again looks there first.
QELT_FOLDER = os.path.dirname(os.path.dirname(qelt.__file__))


def scaled(count: int, least: int) -> int:
    return max(least, int(count * SCALE))


# The programs that tests run in child interpreters.
CHILDREN = Path(__file__).resolve().parent / "children"


def child_program(name: str) -> types.ModuleType:
    """The program children/NAME.py imported as a module, for the values a test shares with it;
    a program that the tests also import imports nothing of qelt's when imported itself."""
    if name not in sys.modules:
        module_spec = importlib.util.spec_from_file_location(name, CHILDREN / f"{name}.py")
        assert module_spec is not None and module_spec.loader is not None
        module = importlib.util.module_from_spec(module_spec)
        # Its dataclasses look their module up by name while they are made.
        sys.modules[name] = module
        module_spec.loader.exec_module(module)
    return sys.modules[name]


# From 3.13 on, the interpreter follows a Python function's unexpected-keyword message with a
# guess at the parameter meant ("... argument 'A'. Did you mean 'a'?"); qelt does not guess.
SUGGESTION = re.compile(r"\. Did you mean '([^']*)'\?\Z")


def without_suggestion(message: str, parameters: Collection[str]) -> str:
    """A Python function's refusal without the suggestion that 3.13 appends to it, which must
    follow an unexpected keyword and name one of the function's parameters."""
    suggestion = SUGGESTION.search(message)
    if suggestion is None:
        return message
    assert sys.version_info >= (3, 13), message
    assert " got an unexpected keyword argument '" in message
    assert suggestion[1] in parameters
    return message[: suggestion.start()]


def conversion_refusal(value: object) -> str:
    """What the interpreter itself says when value cannot be used as an integer."""
    with pytest.raises(TypeError) as refusal:
        operator.index(value)
    return str(refusal.value)


def lone_local_references() -> int:
    """What sys.getrefcount says of an object that one local variable alone holds: 2 before
    3.14, which counted the reference of getrefcount's own argument, and 1 from 3.14 on, which
    passes a local to a call without taking one."""
    held = object()
    return sys.getrefcount(held)


LONE_LOCAL = lone_local_references()


# The interpreter's PyObject_Vectorcall, under a prototype of its own so that no other user of
# ctypes.pythonapi is affected. Called through ctypes.pythonapi, it holds the interpreter lock
# and raises the exception of a call that fails.
_PyObject_Vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p
)(("PyObject_Vectorcall", ctypes.pythonapi))


def vectorcall(function, vector, kwnames):
    """The fast call of function with the items of vector, the last len(kwnames) of them named
    by kwnames, passed exactly as given (None for no tuple). A vector of None passes a null
    vector with a positional count of zero, and a vector that is a count passes a null vector
    with that positional count: broken calls unless both the count and kwnames are empty."""
    names = None if kwnames is None else id(kwnames)
    if vector is None or isinstance(vector, int):
        return _PyObject_Vectorcall(function, None, vector or 0, names)
    # The array holds a reference to each item for as long as the call runs.
    items = (ctypes.py_object * len(vector))(*vector)
    positional = len(vector) - (0 if kwnames is None else len(kwnames))
    return _PyObject_Vectorcall(function, ctypes.addressof(items), positional, names)


class Index:
    """An object that counts as an integer through __index__ alone; it counts its calls."""

    def __init__(self, value: object) -> None:
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value!r})"


@dataclass(frozen=True)
class Raising:
    """An argument whose __index__ raises: a fresh exception from make() on every call, or
    the very same instance each time."""

    make: Callable[[], BaseException] | None = None
    instance: BaseException | None = None

    def __index__(self):
        raise self.make() if self.make is not None else self.instance


class Unprintable:
    """Stands in an exception's arguments so that the exception's str() fails."""

    def __str__(self) -> str:
        raise RuntimeError("no text for you")

    def __repr__(self) -> str:
        return "Unprintable()"


class TypeErrorSubclass(TypeError):
    pass


def with_cause(exception: BaseException, cause: BaseException) -> BaseException:
    exception.__cause__ = cause
    return exception


@contextlib.contextmanager
def stderr_silenced() -> Iterator[None]:
    """A resumed NativeFault writes to file descriptor 2 and through sys.stderr each time."""
    saved_fd = os.dup(2)
    saved_stream = sys.stderr
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
        sys.stderr = devnull
        try:
            yield
        finally:
            sys.stderr = saved_stream
            os.dup2(saved_fd, 2)
            os.close(saved_fd)


def qelt_native_fault(module=qelt) -> type[BaseException]:
    """qelt's own NativeFault, which qelt makes when it first takes an exception, as the type of
    a fault caught from qelt. The probe has a type of the same name, but only qelt's is resumed,
    that is raised anew, when an __index__ raises it during a call of qelt. Each copy of qelt
    loaded has its own; module names the copy."""
    with contextlib.suppress(LookupError):
        module.sum_as_string(Raising(make=lambda: LookupError("taken")), 0)
    candidates = [t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime"]
    for candidate in candidates:
        raised = candidate("which one")
        with stderr_silenced():
            try:
                module.sum_as_string(Raising(instance=raised), 0)
            except candidate as caught:
                if caught is not raised:
                    return type(caught)
    pytest.fail(f"none of {candidates} is the NativeFault of {module}")


def shim_sees_probe_allocations(shim, probe) -> bool:
    """A control for a count of zero: whether the armed operator-new shim counts what the probe
    allocates, the text of one of its own refusals being a std::string."""
    shim.arm()
    try:
        probe.hold_temporaries()
    except TypeError:
        pass
    return shim.disarm() > 0
