"""The test objects that several test files share: arguments that index, raise or cannot be
printed, and the helpers that find qelt's NativeFault, scale the stress tests, read a Python
function's refusal as qelt words it and take the interpreter's own conversion texts and
reference counts, which differ between versions."""

from __future__ import annotations

import contextlib
import operator
import os
import re
import sys
from collections.abc import Callable, Collection, Iterator
from dataclasses import dataclass

import pytest
import qelt

U64 = 2**64
# The valgrind run scales the stress tests down: it checks every call, so that repeating one
# proves no more there, and it runs a hundred times slower.
SCALE = float(os.environ.get("QELT_STRESS_SCALE", "1"))


# The folder on sys.path that qelt was imported from: the one that holds the package qelt,
# whose __init__ is the extension. A test that imports it again looks there first.
QELT_FOLDER = os.path.dirname(os.path.dirname(qelt.__file__))


def scaled(count: int, least: int) -> int:
    return max(least, int(count * SCALE))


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
