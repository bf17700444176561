"""Internal faults of native code: how they reach Python as NativeFault, what they write to
standard error, and the cases in which they end the process instead of reaching Python."""

from __future__ import annotations

import gc
import json
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

PROBE_SOURCE = Path(__file__).parent / "probe" / "boundary_probe.cpp"
ABORTED = -signal.SIGABRT
BOUNDARY_PANIC = "uncaught panic at ffi boundary"
# A report takes two lines: who faulted where, then the message.
FAULT_REPORT = re.compile(
    r"^[^\n]*internal fault in thread '(?P<thread>[^'\n]*)' \(id (?P<id>\d+)\) at (?P<where>[^\n]*):\n"
    r"(?P<message>[^\n]*)\n",
    re.MULTILINE,
)


def fault_messages(stderr: str) -> list[str]:
    """The message of each fault report on standard error, in the order they were written."""
    return [report["message"] for report in FAULT_REPORT.finditer(stderr)]


def assert_aborted(child: subprocess.CompletedProcess[str]) -> None:
    assert child.returncode == ABORTED, (child.returncode, child.stdout, child.stderr)


# --- Faults inside an entry ---


@pytest.mark.parametrize(
    ("raise_it", "message"),
    [
        pytest.param(lambda p: p.fault_with_text(b"an owned text"), "an owned text", id="owned-text"),
        pytest.param(lambda p: p.fault_with_text("naïve → ✓".encode()), "naïve → ✓", id="owned-non-ascii"),
        pytest.param(lambda p: p.fault_with_text(b"nul \0 inside"), "nul \0 inside", id="owned-with-nul"),
        pytest.param(lambda p: p.fault_with_text(b""), "", id="owned-empty"),
        pytest.param(lambda p: p.fault("static"), "a static fault text", id="static-text"),
        pytest.param(lambda p: p.fault("value"), "native code faulted with a payload that is not text", id="not-text"),
    ],
)
def test_a_fault_reaches_python_as_native_fault_whose_only_argument_is_its_text(probe, native_fault, raise_it, message):
    with pytest.raises(BaseException) as raised:
        raise_it(probe)
    assert type(raised.value) is native_fault
    assert raised.value.args == (message,)
    assert type(raised.value.args[0]) is str
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "raise_it",
    [lambda p: p.fault_with_text(b"owned"), lambda p: p.fault("static"), lambda p: p.fault("value")],
    ids=["owned-text", "static-text", "not-text"],
)
def test_a_fault_leaves_no_python_object_behind(probe, native_fault, raise_it):
    def faults(count: int) -> None:
        for _ in range(count):
            try:
                raise_it(probe)
            except native_fault:
                pass

    faults(100)
    gc.collect()
    blocks = sys.getallocatedblocks()
    faults(2000)
    gc.collect()
    # A leaked message or argument tuple per fault would show as thousands of blocks.
    assert sys.getallocatedblocks() - blocks < 64


def test_a_handler_for_exception_does_not_catch_a_native_fault(probe, native_fault):
    def guarded() -> str:
        try:
            probe.fault("static")
        except Exception:  # noqa: BLE001 - whether it catches is the point
            return "caught"
        return "not raised"

    with pytest.raises(native_fault):
        guarded()


@pytest.mark.parametrize("where", ["main-thread", "other-thread"])
def test_a_raised_fault_is_reported_with_thread_location_and_message_before_it_unwinds(run_child, where):
    child = run_child("fault_on_a_thread.py", where)
    assert child.returncode == 0, child.stderr
    (report,) = FAULT_REPORT.finditer(child.stderr)
    assert report["id"] == child.stdout.strip()
    fault_line = next(
        number
        for number, line in enumerate(PROBE_SOURCE.read_text().splitlines(), start=1)
        if "raise_fault(std::string(*text));" in line
    )
    assert report["where"].startswith(f"tests/probe/boundary_probe.cpp:{fault_line}:")
    assert report["message"] == "reported fault"
    # Written before the fault unwound into the handler, and nothing else on the stream.
    assert child.stderr[report.end() :] == "caught ('reported fault',)\n"


def test_a_fault_report_that_cannot_be_allocated_anywhere_in_it_is_written_in_one_line(run_child):
    # Each call of operator new from the fault on failing in turn: while the report is made
    # (its text, the thread's name and id) it is written without them, and the fault still
    # reaches Python; once it is written, a failure is the fault's own, raised or not.
    full = run_child("fault_report_without_memory.py", new_shim=True)
    assert full.returncode == 0, full.stderr
    count = int(full.stdout.split()[0])
    assert full.stdout == f"{count} ('boom',)\n"
    assert fault_messages(full.stderr) == ["boom"], full.stderr
    one_line = []
    for number in range(count):
        child = run_child("fault_report_without_memory.py", number, new_shim=True)
        # Searched for, not matched whole: an emulator's loader may write of the preload first.
        if "qelt: internal fault: boom\n" in child.stderr and not fault_messages(child.stderr):
            assert child.stdout.endswith(" ('boom',)\n"), child.stdout
            one_line.append(number)
        else:
            assert fault_messages(child.stderr)[0] == "boom", (number, child.stderr)
    assert one_line and one_line == list(range(len(one_line))), one_line


# --- Faults that end the process ---


@pytest.mark.parametrize(
    ("kind", "what"),
    [
        ("foreign", "a foreign C++ exception (std::runtime_error)"),
        ("foreign_value", "a foreign C++ exception (int)"),
        # The library headers' length error, which qelt's runtime throws as a type of its own.
        ("library_error", "a foreign C++ exception (std::length_error)"),
        # Raised by another language's runtime: it has no C++ type to name.
        ("not_cpp", "a foreign exception that is not a C++ one"),
    ],
)
# In the work, the fault trap meets it; while the outcome is raised, as in an argument's
# conversion, the abort guard does. Both name it for what it is.
@pytest.mark.parametrize("where", ["work", "settling"])
def test_a_foreign_exception_in_an_entry_ends_the_process(run_child, kind, what, where):
    child = run_child("foreign_exception.py", kind, where)
    assert_aborted(child)
    assert child.stdout == ""
    assert child.stderr == (
        f"qelt: fatal runtime error: {what} reached a native entry; foreign exceptions cannot be caught there, "
        "aborting\n"
    )


@pytest.mark.parametrize("kind", ["length_error", "logic_error", "out_of_range", "bad_alloc", "bad_array_new_length"])
def test_an_error_the_cxx_library_throws_in_an_entry_ends_the_process_named_by_its_type(run_child, kind):
    # Thrown by the library's own checks, in an extension that takes of the library only what
    # qelt takes: through the runtime's own definitions of its throws.
    child = run_child("library_throw.py", kind)
    assert_aborted(child)
    assert child.stdout == ""
    assert child.stderr == (
        f"qelt: fatal runtime error: a foreign C++ exception (std::{kind}) reached a native entry; foreign exceptions "
        "cannot be caught there, aborting\n"
    )


@pytest.mark.parametrize(
    ("count", "message"),
    [
        (-1, "Access to the GIL is prohibited while a __traverse__ implmentation is running."),
        (-2, "Access to the GIL is currently prohibited."),
        (-9, "Access to the GIL is currently prohibited."),
    ],
)
def test_an_entry_opened_while_the_lock_count_is_negative_ends_the_process(run_child, count, message):
    child = run_child("negative_lock_count.py", count)
    assert_aborted(child)
    assert child.stdout == "no entry opened\n"
    assert fault_messages(child.stderr) == [message, BOUNDARY_PANIC]


def test_a_fault_while_the_outcome_is_raised_ends_the_process_after_both_reports(run_child):
    child = run_child("fault_while_settling.py")
    assert_aborted(child)
    assert child.stdout == ""
    assert fault_messages(child.stderr) == ["the constructor of the error faulted", BOUNDARY_PANIC]


# --- The NativeFault type ---


def test_native_fault_is_named_native_runtime_native_fault(native_fault):
    assert native_fault.__module__ == "native_runtime"
    assert native_fault.__qualname__ == "NativeFault"
    assert native_fault.__name__ == "NativeFault"
    assert repr(native_fault) == "<class 'native_runtime.NativeFault'>"


def test_native_fault_derives_directly_from_base_exception_and_not_from_exception(native_fault):
    assert native_fault.__bases__ == (BaseException,)
    assert not issubclass(native_fault, Exception)
    assert native_fault in BaseException.__subclasses__()


def test_native_fault_docstring_has_two_paragraphs_framed_by_line_feeds(native_fault):
    doc = native_fault.__doc__
    assert doc.startswith("\n") and not doc.startswith("\n\n")
    assert doc.endswith("\n") and not doc.endswith("\n\n")
    what_it_is, why_base_exception = doc[1:-1].split("\n\n")
    assert "native code" in what_it_is and "internal fault" in what_it_is
    assert "SystemExit" in why_base_exception and "BaseException" in why_base_exception
    assert "exit" in why_base_exception.replace("SystemExit", "")


def test_native_fault_cannot_be_imported_nor_read_from_the_module(probe):
    with pytest.raises(ModuleNotFoundError):
        __import__("native_runtime")
    assert not hasattr(probe, "NativeFault")


def test_every_fault_is_raised_as_the_one_native_fault_type(probe, native_fault):
    raised = []
    for raise_it in (lambda: probe.fault("static"), lambda: probe.fault_with_text(b"x")):
        with pytest.raises(BaseException) as fault:
            raise_it()
        raised.append(type(fault.value))
    assert raised == [native_fault, native_fault]
    assert probe.native_fault_type() is native_fault


# qelt_probe_bare lives in the probe's library, so it shares the probe's runtime and with it
# the cell of its NativeFault type, but it is made without the runtime: loaded alone in a fresh
# interpreter, it takes nothing while it is imported, and shows what makes the type. That is the
# first of the first take that finds an exception pending and the first fault raised.
@pytest.mark.parametrize("first", ["take", "fault"])
def test_the_native_fault_type_is_made_by_the_first_take_of_a_pending_exception_or_fault(run_child, first):
    child = run_child("native_fault_type_made.py", first)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {
        "before": 0,
        "loaded": 0,
        "nothing taken": 0,
        "made": 1,
        "the same afterwards": True,
        "every fault of that type": True,
        "the whole extension's": True,
        "another extension's is its own": True,
    }


# --- Making exception types ---


def test_new_exception_type_makes_a_base_exception_subclass_from_name_and_doc(probe):
    made = probe.new_exception_type(b"probe_space.ProbeError", "Doc with ü.\n".encode())
    assert (made.__module__, made.__qualname__) == ("probe_space", "ProbeError")
    assert made.__doc__ == "Doc with ü.\n"
    assert made.__bases__ == (BaseException,)


@pytest.mark.parametrize(
    ("name", "doc", "message"),
    [
        (b"probe_space.Bad\0Name", b"doc", "Failed to initialize nul terminated exception name"),
        (b"probe_space.Name", b"bad\0doc", "Failed to initialize nul terminated docstring"),
        (b"probe_space.\0", b"\0", "Failed to initialize nul terminated exception name"),
    ],
)
def test_a_nul_in_an_exception_types_name_or_doc_is_a_fault(probe, native_fault, name, doc, message):
    with pytest.raises(native_fault) as raised:
        probe.new_exception_type(name, doc)
    assert raised.value.args == (message,)


def test_a_refused_exception_type_is_a_fault_showing_the_interpreters_error(probe, native_fault):
    with pytest.raises(native_fault) as raised:
        probe.new_exception_type(b"no_dot_in_this_name", b"doc")
    (message,) = raised.value.args
    prefix = "Failed to initialize new exception type.: "
    assert message.startswith(prefix)
    # The interpreter's error in full: its repr, its type and its traceback, which is None as
    # the error never passed through a Python frame.
    assert message.removeprefix(prefix) == (
        "SystemError('PyErr_NewException: name must be module.class') [type <class 'SystemError'>; traceback None]"
    )


# --- Interpreter calls that were not expected to fail ---


@pytest.mark.parametrize("pending", ["exception-pending", "nothing-pending"])
def test_a_failed_call_that_could_not_fail_prints_the_pending_exception_then_faults(run_child, pending):
    child = run_child("api_call_failed.py", pending)
    assert child.returncode == 0, child.stderr
    fault, last = child.stdout.splitlines()
    assert fault == "NativeFault ('Python API call failed',)"
    (report,) = FAULT_REPORT.finditer(child.stderr)
    assert report["message"] == "Python API call failed"
    printed = child.stderr[: report.start()]
    if pending == "exception-pending":
        assert last == "ValueError ('pending before',)"
        assert printed.rstrip().endswith("ValueError: pending before")
    else:
        assert last == "NoneType ()"
        assert printed == ""


# --- A NativeFault that qelt resumes ---


# qelt resumes a NativeFault raised by an argument's __index__: it prints it, then raises a new
# one. The print runs the program's own sys.excepthook, here one that records what it sees and
# then prints as the interpreter does.
@pytest.mark.parametrize(
    ("text_of", "text"),
    [
        ("base-exception-str", repr(("boom", 42))),
        ("str-of-the-type-reading-args", f"own text of {('boom', 42)!r}"),
    ],
    ids=["base-exception-str", "str-of-the-type-reading-args"],
)
def test_a_resumed_native_fault_is_printed_as_it_was_raised_with_its_own_args(run_child, text_of, text):
    child = run_child("resumed_fault_print.py", text_of)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        f"printed True {('boom', 42)!r} {text!r}",
        f"resumed {(text,)!r}",
        f"afterwards {('boom', 42)!r}",
    ]
    assert child.stderr.splitlines()[-1] == f"native_runtime.NativeFault: {text}"
