"""PendingError, the Python exception held by native code: its described, created and empty
states, raising and materialising it, taking it from the interpreter, and dropping it."""

from __future__ import annotations

import gc
import re
import sys

import pytest

from helpers import Unprintable

NOTHING_PENDING = "attempted to fetch exception but none was set"
NOT_AN_EXCEPTION_CLASS = "exceptions must derive from BaseException"


class ProbeError(Exception):
    """An exception class whose reference count the interpreter does not pin."""


# --- Raising ---


@pytest.mark.parametrize(
    ("exception_type", "value", "args"),
    [
        (ValueError, "a message", ("a message",)),
        (ValueError, ("two", 2), ("two", 2)),
        (LookupError, (), ()),
        (LookupError, None, ()),
        (ProbeError, 3.5, (3.5,)),
    ],
)
def test_a_described_error_is_raised_as_its_type_made_from_its_value(probe, exception_type, value, args):
    with pytest.raises(BaseException) as raised:
        probe.raise_described(exception_type, value)
    assert type(raised.value) is exception_type
    assert raised.value.args == args


@pytest.mark.parametrize("not_a_class", [int, object, ValueError("an instance"), "ValueError", None], ids=repr)
def test_a_described_error_whose_type_is_no_exception_class_raises_type_error(probe, not_a_class):
    with pytest.raises(BaseException) as raised:
        probe.raise_described(not_a_class, "value")
    assert type(raised.value) is TypeError
    assert raised.value.args == (NOT_AN_EXCEPTION_CLASS,)


def test_raising_a_described_error_releases_its_type_and_value(probe):
    value = object()
    # Earlier tests' exceptions may still sit in reference cycles that hold the class.
    gc.collect()
    before = sys.getrefcount(ProbeError), sys.getrefcount(value)
    for _ in range(100):
        with pytest.raises(ProbeError):
            probe.raise_described(ProbeError, value)
    gc.collect()
    assert (sys.getrefcount(ProbeError), sys.getrefcount(value)) == before


# --- Materialising ---


def test_materialising_a_described_error_creates_its_exception_once(probe):
    before, exception, after, again = probe.materialise_described(ValueError, ("made", 1))
    assert (before, after) == ("described", "created")
    assert type(exception) is ValueError and exception.args == ("made", 1)
    assert again is exception


def test_materialising_a_described_error_of_no_exception_class_creates_the_type_error(probe):
    _, exception, after, again = probe.materialise_described(int, "value")
    assert after == "created"
    assert type(exception) is TypeError and exception.args == (NOT_AN_EXCEPTION_CLASS,)
    assert again is exception


def test_materialising_a_created_error_returns_its_own_exception(probe):
    exception = KeyError("held")
    state, materialised = probe.materialise_created(exception)
    assert state == "created"
    assert materialised is exception


@pytest.mark.parametrize(
    ("operation", "message"),
    [
        ("raise", "an error's state may be empty only while the error is being materialised"),
        ("materialise", "an error cannot be materialised while it is already being materialised"),
    ],
)
def test_an_error_used_while_it_is_being_materialised_is_a_fault(probe, native_fault, operation, message):
    with pytest.raises(native_fault) as raised:
        probe.reenter_while_materialising(operation)
    assert raised.value.args == (message,)


# --- Taking and fetching ---


def test_take_with_nothing_pending_finds_nothing(probe):
    assert probe.take(None) is None


def test_fetch_with_nothing_pending_is_a_system_error(probe):
    with pytest.raises(BaseException) as raised:
        probe.fetch(None)
    assert type(raised.value) is SystemError
    assert raised.value.args == (NOTHING_PENDING,)


@pytest.mark.parametrize(
    "exception", [ValueError("plain"), KeyboardInterrupt(), ProbeError("mine")], ids=lambda e: type(e).__name__
)
def test_take_and_fetch_hand_on_the_pending_exception_itself(probe, exception):
    references = sys.getrefcount(exception)
    assert probe.take(exception) is exception
    with pytest.raises(BaseException) as raised:
        probe.fetch(exception)
    assert raised.value is exception
    del raised
    assert sys.getrefcount(exception) == references


def test_a_subclass_of_native_fault_is_handed_on_unchanged(probe, native_fault, capfd):
    subclass = type("LocalFault", (native_fault,), {})
    exception = subclass("from a subclass")
    assert probe.take(exception) is exception
    with pytest.raises(subclass) as raised:
        probe.fetch(exception)
    assert raised.value is exception
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("deep trouble",), "deep trouble"),
        (("",), ""),
        (("naïve ✓",), "naïve ✓"),
        (("lone \udc80 surrogate",), "lone \ufffd\ufffd\ufffd surrogate"),
        (("two", 2), "('two', 2)"),
        ((Unprintable(),), "Unwrapped panic from Python code"),
    ],
    ids=["text", "empty", "non-ascii", "lone-surrogate", "several-args", "unprintable"],
)
def test_taking_a_native_fault_resumes_it_as_a_new_one_with_its_text(probe, native_fault, args, message):
    old = native_fault(*args)
    old.__cause__ = KeyError("the old cause")
    references = sys.getrefcount(old)
    for operation in (probe.take, probe.fetch):
        with pytest.raises(BaseException) as raised:
            operation(old)
        new = raised.value
        assert type(new) is native_fault and new is not old
        assert new.args == (message,)
        # Neither the old instance nor its cause travels with the new one.
        assert new.__cause__ is None and new.__context__ is None
        # The old one is printed with its text in place of its arguments, then given them back.
        assert old.args == args
        assert sys.getrefcount(old) == references
        del new, raised


def test_taking_a_native_fault_prints_a_banner_and_the_interpreters_trace(run_child):
    child = run_child("taken_fault_print.py")
    assert child.returncode == 0, child.stderr
    outcome, last_exception_recorded, *trace = child.stdout.splitlines()
    assert outcome == "True False ('first fault',)"
    assert last_exception_recorded == "False"
    reported, taken = child.stderr.split("== taking ==\n")
    assert "first fault" in reported
    # Resuming writes no fault report of its own: only the banner and the interpreter's print.
    banner, stack_line, *printed = taken.splitlines()
    assert re.fullmatch(r"---.*NativeFault.*---", banner)
    assert stack_line == "Python stack trace below:"
    assert printed == trace
    assert printed[0] == "Traceback (most recent call last):"
    assert printed[-1] == "native_runtime.NativeFault: first fault"


def test_a_resumed_fault_is_printed_as_raised_after_its_text_is_taken_once_for_its_message(run_child):
    # The message takes the fault's text once; the print then shows the exception as it was
    # raised, so its own __str__ runs again. A __str__ that itself resumes a fault therefore
    # runs twice as often at each level as at the one above: that is the program's own recursion.
    child = run_child("nested_resumes.py")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["('level 0',)", str([2, 4, 8])]
    assert child.stderr.count("Python stack trace below:") == 1 + 2 + 4
    # The interpreter writes the type's name before it asks for the text, so a nested print
    # stands between the two.
    assert child.stderr.count("native_runtime.NativeFault") == 7
    assert [child.stderr.count(f": level {level}\n") for level in range(3)] == [1, 2, 4]


# --- Dropping ---


def test_dropping_a_described_error_never_runs_its_constructor_and_frees_what_it_holds(probe):
    calls = []

    def constructor_side_effect() -> None:
        calls.append("ran")

    before = sys.getrefcount(constructor_side_effect)
    for _ in range(100):
        assert probe.drop_unraised("described", constructor_side_effect) is None
    assert calls == []
    assert sys.getrefcount(constructor_side_effect) == before


def test_dropping_a_created_error_releases_its_exception(probe):
    exception = ProbeError("dropped")
    before = sys.getrefcount(exception)
    for _ in range(100):
        assert probe.drop_unraised("created", exception) is None
    assert sys.getrefcount(exception) == before
