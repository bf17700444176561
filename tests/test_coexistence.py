"""qelt beside other native code in one process, from several threads at once: an extension on
the shared C++ runtime that throws and catches exceptions of its own, a second copy of qelt
loaded from a file of its own, and the probe, a third build of qelt's runtime; and that
extension's exception thrown through qelt, which ends the process naming it as foreign. Also
qelt in a process whose other code has taken every thread-specific key.

Each extension of qelt carries its own copy of the C++ runtime's language support, with its
own record of the exceptions that a thread is handling, and all of them share one unwinder. A
call of one, made while another is inside a call or handling an exception, must give the very
outcome it gives alone: a mix-up between the copies would show as a wrong result, a lost or
wrong exception, or the end of the process.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import operator
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import pytest
import qelt

from helpers import CHILDREN, Raising, qelt_native_fault, scaled, stderr_silenced

THREADS = 4
ROUNDS = scaled(200, least=20)
NEIGHBOURS_WHAT = "thrown by the shared runtime"
# The neighbour's exception, std::runtime_error, by its mangled name.
NEIGHBOURS_TYPE = "St13runtime_error"


@pytest.fixture(scope="module")
def qelt_copy(tmp_path_factory: pytest.TempPathFactory):
    """A second qelt: the installed library copied to a folder of its own and loaded from there,
    with its own runtime, state and NativeFault type, and sys.modules left with the first."""
    library = tmp_path_factory.mktemp("copy") / Path(qelt.__file__).name
    shutil.copyfile(qelt.__file__, library)
    loader = importlib.machinery.ExtensionFileLoader("qelt", str(library))
    module_spec = importlib.util.spec_from_file_location("qelt", library, loader=loader)
    copy = importlib.util.module_from_spec(module_spec)
    loader.exec_module(copy)
    sys.modules["qelt"] = qelt
    assert copy.sum_as_string is not qelt.sum_as_string
    return copy


def outcome(call: Callable[[], object]) -> tuple:
    """What a call gives, comparable between copies: its result, or its exception's type name,
    text and cause's type name."""
    try:
        return ("returned", call())
    except BaseException as error:  # noqa: BLE001 - a NativeFault is a BaseException
        cause = type(error.__cause__).__name__ if error.__cause__ is not None else None
        return ("raised", type(error).__name__, str(error), cause)


class CallingBack:
    """An __index__ that makes another call first (of another module, say), lets the other
    threads run, and then counts as value."""

    def __init__(self, call: Callable[[], object], value: int = 1) -> None:
        self.call = call
        self.value = value

    def __index__(self) -> int:
        self.call()
        time.sleep(0)
        return self.value


def each_copys_calls(module, probe, neighbour) -> dict[str, Callable[[], object]]:
    """Calls of one copy of qelt that take each path of its runtime: a result, a refusal, a
    NativeFault that it resumes (an internal fault thrown and caught in its own copy of the C++
    runtime), and calls nested in and around the other native code."""
    native_fault = qelt_native_fault(module)

    def refusal() -> None:
        try:
            qelt.sum_as_string(-1, 0)
        except OverflowError:
            pass

    return {
        "a result": lambda: module.sum_as_string(2**63, 2**63 - 1),
        "a refusal": lambda: module.sum_as_string(1),
        "a conversion's refusal": lambda: module.sum_as_string(-1, 0),
        "a resumed NativeFault": lambda: module.sum_as_string(Raising(make=lambda: native_fault("resumed")), 0),
        "an exception that __index__ raised": lambda: module.sum_as_string(Raising(make=lambda: KeyError("k")), 0),
        "the probe faulting inside __index__": lambda: module.sum_as_string(
            CallingBack(lambda: outcome(lambda: probe.fault("static"))), 0
        ),
        "the first qelt refusing inside __index__": lambda: module.sum_as_string(CallingBack(refusal), 2),
        "the neighbour handling its exception inside __index__": lambda: module.sum_as_string(
            CallingBack(lambda: neighbour.handling(lambda: module.sum_as_string(1, 2))), 3
        ),
    }


def on_threads(rounds: Callable[[], list]) -> list:
    """What rounds() gives on each of THREADS threads started together, in their order."""
    start = threading.Barrier(THREADS)
    found: list = [None] * THREADS

    def run(index: int) -> None:
        start.wait()
        found[index] = rounds()

    threads = [threading.Thread(target=run, args=(index,)) for index in range(THREADS)]
    with stderr_silenced():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return found


@pytest.mark.parametrize("which", ["qelt", "the copy", "the probe"])
def test_a_call_inside_the_shared_runtimes_exception_handler_is_right_on_every_thread(
    which, neighbour, qelt_copy, probe
):
    # Each thread's neighbour call is inside its catch clause, with the shared runtime's record
    # of its exception live, while it calls back into qelt, whose faults its own runtime throws
    # and catches; the other threads run meanwhile. Both must see their own exceptions only.
    if which == "the probe":
        calls = {
            "a fault": lambda: probe.fault("static"),
            "a foreign payload": lambda: probe.fault("value"),
        }
    else:
        calls = each_copys_calls(qelt if which == "qelt" else qelt_copy, probe, neighbour)
    with stderr_silenced():
        alone = {name: outcome(call) for name, call in calls.items()}

    def inside_the_handler(call: Callable[[], object]) -> Callable[[], object]:
        def callback() -> tuple:
            time.sleep(0)
            return outcome(call)

        return lambda: neighbour.handling(callback)

    def rounds() -> list:
        return [(name, inside_the_handler(call)()) for _ in range(ROUNDS) for name, call in calls.items()]

    for found in on_threads(rounds):
        assert found == [
            (name, (alone[name], NEIGHBOURS_WHAT, NEIGHBOURS_TYPE)) for _ in range(ROUNDS) for name in calls
        ]


def test_two_copies_of_qelt_give_the_same_outcomes_side_by_side_on_every_thread(qelt_copy, probe, neighbour):
    copies = {"qelt": qelt, "the copy": qelt_copy}
    calls = {name: each_copys_calls(module, probe, neighbour) for name, module in copies.items()}
    with stderr_silenced():
        alone = {name: {label: outcome(call) for label, call in table.items()} for name, table in calls.items()}
    # The same outcome from both, each with a NativeFault type of its own of the same name.
    assert alone["qelt"] == alone["the copy"]
    assert qelt_native_fault(qelt) is not qelt_native_fault(qelt_copy)

    def rounds() -> list:
        # The copies take turns call by call, so that each runs while the other is mid-way on
        # some other thread.
        return [
            (name, label, outcome(call))
            for _ in range(ROUNDS)
            for label in alone["qelt"]
            for name, call in ((name, calls[name][label]) for name in copies)
        ]

    expected = [(name, label, alone[name][label]) for _ in range(ROUNDS) for label in alone["qelt"] for name in copies]
    for found in on_threads(rounds):
        assert found == expected


@pytest.mark.parametrize(
    ("outer", "inner"), [("qelt", "the copy"), ("the copy", "qelt")], ids=["copy inside qelt", "qelt inside copy"]
)
def test_a_copy_of_qelt_resumes_only_its_own_native_fault_raised_through_the_other(outer, inner, qelt_copy):
    # A NativeFault of the inner copy, raised by an __index__ during its call, is its own fault
    # resumed; the outer copy, whose __index__ that call was made in, takes it as any exception
    # and refuses with it as the cause of nothing of its own.
    copies = {"qelt": qelt, "the copy": qelt_copy}
    inner_fault = qelt_native_fault(copies[inner])

    def inner_call() -> None:
        copies[inner].sum_as_string(Raising(make=lambda: inner_fault("from inside")), 0)

    with stderr_silenced():
        try:
            copies[outer].sum_as_string(CallingBack(inner_call), 0)
        except BaseException as error:  # noqa: BLE001 - a NativeFault is a BaseException
            caught = error

    assert type(caught) is inner_fault
    assert type(caught) is not qelt_native_fault(copies[outer])
    assert caught.args == ("from inside",)


# The neighbour's std::runtime_error thrown out of an argument's __index__ reaches qelt where it
# converts the argument, outside the fault trap, and out of a __str__ where the trap runs, as
# qelt restates the TypeError whose text that is. Both must say what it is, not report a fault
# of qelt's own.
@pytest.mark.parametrize("where", ["conversion", "restated-message"])
def test_the_shared_runtimes_exception_thrown_through_qelt_ends_the_process_named_as_foreign(
    run_child, neighbour, where
):
    child = run_child("thrown_through_qelt.py", where)
    assert child.returncode == -signal.SIGABRT, (child.returncode, child.stdout, child.stderr)
    assert child.stdout == ""
    assert child.stderr == (
        "qelt: fatal runtime error: a foreign C++ exception (std::runtime_error) reached a native entry; foreign "
        "exceptions cannot be caught there, aborting\n"
    )


KEYS_USED_UP = (
    "the process has no thread-specific key left (pthread_key_create: EAGAIN); qelt needs one to free a thread's "
    "storage when the thread exits"
)


# Keys are few (1,024 on glibc), and the libraries of a program may take them all before qelt
# is imported. The import that finds none fails as a call does, saying so, and the process goes
# on; once a key is free, the next import makes it, and calls on a new thread, which take
# storage of their own, work as anywhere.
def test_an_import_that_finds_no_thread_specific_key_left_raises_and_a_later_one_works(run_child):
    child = run_child("keys_used_up.py")
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr)
    lines = child.stdout.splitlines()
    assert lines[:3] == [
        "keys taken True",
        f"with no key left: raised native_runtime.NativeFault {(KEYS_USED_UP,)!r}",
        "with one key free: imported",
    ]
    calls = ["2", "argument 'a': " + float_refusal()]
    assert lines[3:] == [f"calls on a new thread: {calls!r}"]
    # The fault report, once, and nothing else.
    assert re.fullmatch(
        rf"qelt: internal fault in thread '[^'\n]*' \(id \d+\) at src/scope/call_scope\.cpp:\d+:\d+:\n"
        rf"{re.escape(KEYS_USED_UP)}\n",
        child.stderr,
    ), child.stderr


def float_refusal() -> str:
    try:
        operator.index(1.5)
    except TypeError as error:
        return str(error)
    raise AssertionError("a float indexed")


# --- Beside a program's own operator new or delete ---


@pytest.mark.parametrize("replaced", ["new", "delete"])
def test_a_program_that_replaces_only_operator_new_or_only_delete_keeps_qelts_memory_on_malloc(
    probe_dir, preloading_environment, replaced
):
    # Where the program brings one of the two and nothing brings the other, a block would
    # otherwise go back to an allocator that never gave it: qelt takes both from malloc then.
    library = probe_dir / f"libqelt_{replaced}_only.so"
    env = preloading_environment(library)
    if "libstdc++" in env["LD_PRELOAD"]:
        pytest.skip("the C++ runtime preloaded here brings the other one")
    child = subprocess.run(
        [sys.executable, str(CHILDREN / "half_replaced_operator_new.py"), str(library)],
        capture_output=True, text=True, env=env, timeout=60,
    )  # fmt: skip
    assert child.returncode == 0, child.stderr
    assert child.stdout == "['resumed 0', 'resumed 1', 'resumed 2'] 42 0\n"
