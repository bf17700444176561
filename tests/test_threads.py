"""Calls from many threads at once: each gets its own right answer, and a thread that ends
gives back the storage it held for its calls.

The per-thread state (the count of open call scopes and the list of temporary references)
is the only state a call touches; with the interpreter switching threads often, a mix-up
between threads would show as a wrong result, a wrong message or a crash.
"""

from __future__ import annotations

import ctypes
import itertools
import os
import sys
import threading
import time
from collections.abc import Iterator

import pytest
import qelt

from helpers import (
    U64,
    Index,
    Raising,
    TypeErrorSubclass,
    Unprintable,
    conversion_refusal,
    qelt_native_fault,
    scaled,
    stderr_silenced,
    with_cause,
)

THREADS = 16
CALLS = scaled(100_000, least=100)


class CallingBack:
    """An __index__ that is itself a call of sum_as_string, so calls nest on the thread."""

    def __init__(self, *args: object, **kwargs: object) -> None:
        self.args, self.kwargs = args, kwargs

    def __index__(self) -> int:
        return int(qelt.sum_as_string(*self.args, **self.kwargs))


def mixed_calls(fault: type[BaseException]) -> list[tuple[tuple, dict, object]]:
    """(args, kwargs, outcome): the outcome is the result text, or (exception type, args)."""
    missing_b = "sum_as_string() missing 1 required positional argument: 'b'"
    return [
        ((1, 2), {}, "3"),
        ((U64 - 1, 1), {}, "0"),
        ((), {"b": 2, "a": 40}, "42"),
        ((True, Index(2**63)), {}, str(2**63 + 1)),
        ((CallingBack(2**40, 2**40), CallingBack(b=1, a=CallingBack(3, 4))), {}, str(2**41 + 8)),
        ((), {}, (TypeError, ("sum_as_string() missing 2 required positional arguments: 'a' and 'b'",))),
        ((1,), {}, (TypeError, (missing_b,))),
        ((1, 2, 3), {}, (TypeError, ("sum_as_string() takes 2 positional arguments but 3 were given",))),
        ((1,), {"a": 2}, (TypeError, ("sum_as_string() got multiple values for argument 'a'",))),
        ((1, 2), {"c": 3}, (TypeError, ("sum_as_string() got an unexpected keyword argument 'c'",))),
        (
            (1, 2),
            {"\udc80": 3},
            (TypeError, ("sum_as_string() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",)),
        ),
        ((1.5, 2), {}, (TypeError, ("argument 'a': 'float' object cannot be interpreted as an integer",))),
        ((1, "2"), {}, (TypeError, ("argument 'b': 'str' object cannot be interpreted as an integer",))),
        ((Index(None), 1), {}, (TypeError, (f"argument 'a': {conversion_refusal(Index(None))}",))),
        ((CallingBack(1), 1), {}, (TypeError, (f"argument 'a': {missing_b}",))),
        (
            (1, Raising(lambda: with_cause(TypeError("caused"), KeyError("root")))),
            {},
            (TypeError, ("argument 'b': caused",)),
        ),
        (
            (Raising(lambda: TypeError(Unprintable())), 1),
            {},
            (TypeError, ("argument 'a': <unprintable TypeError object>",)),
        ),
        ((Raising(lambda: TypeErrorSubclass("sub")), 1), {}, (TypeErrorSubclass, ("sub",))),
        ((Raising(lambda: ValueError("other")), 1), {}, (ValueError, ("other",))),
        ((Raising(lambda: fault("deep trouble")), 1), {}, (fault, ("deep trouble",))),
        ((-1, 0), {}, (OverflowError, ("can't convert negative int to unsigned",))),
        ((0, U64), {}, (OverflowError, ("int too big to convert",))),
    ]


def outcome_of(args: tuple, kwargs: dict) -> object:
    try:
        return qelt.sum_as_string(*args, **kwargs)
    except BaseException as raised:  # noqa: BLE001 - NativeFault is what is being checked
        return (type(raised), raised.args)


@pytest.fixture
def frequent_switches() -> Iterator[None]:
    """Makes the interpreter hand its lock from thread to thread far more often than usual."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(interval)


def test_sixteen_threads_of_mixed_calls_each_get_their_own_right_outcome(monkeypatch, frequent_switches):
    fault = qelt_native_fault()
    cases = mixed_calls(fault)
    unprintable = next(i for i, (_, _, outcome) in enumerate(cases) if "<unprintable" in str(outcome))
    unraisable = threading.local()
    monkeypatch.setattr(sys, "unraisablehook", lambda report: setattr(unraisable, "count", unraisable.count + 1))
    start = threading.Barrier(THREADS)
    finished: dict[int, tuple[int, int, list]] = {}

    def work(thread: int) -> None:
        # Each thread starts at a different case, so that different calls overlap.
        offset = thread % len(cases)
        unraisable.count = 0
        wrong = []
        calls = 0
        start.wait()
        for args, kwargs, expected in itertools.islice(itertools.cycle(cases[offset:] + cases[:offset]), CALLS):
            got = outcome_of(args, kwargs)
            calls += 1
            if got != expected and len(wrong) < 10:
                wrong.append((args, kwargs, expected, got))
        # One more success, with values of this thread's own.
        a, b = thread * 2**59, U64 - 1 - thread
        if (got := outcome_of((a, b), {})) != str((a + b) % U64):
            wrong.append(((a, b), {}, str((a + b) % U64), got))
        finished[thread] = (calls, unraisable.count, wrong)

    began = time.perf_counter()
    with stderr_silenced():
        threads = [threading.Thread(target=work, args=(thread,)) for thread in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    print(f"{THREADS} threads x {CALLS} calls: {time.perf_counter() - began:.1f} s")

    assert sorted(finished) == list(range(THREADS))
    for thread, (calls, reports, wrong) in finished.items():
        assert wrong == []
        assert calls == CALLS
        # Each call with the unprintable TypeError reported its failed conversion once, on
        # the thread that made it.
        offset = thread % len(cases)
        assert reports == sum(1 for i in range(CALLS) if (offset + i) % len(cases) == unprintable)


def heap_in_use() -> int:
    """Bytes of native heap in use: the sanitizer's own count when it replaced malloc, else
    the C library's."""
    libc = ctypes.CDLL(None)
    if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
        current = libc.__sanitizer_get_current_allocated_bytes
        current.restype = ctypes.c_size_t
        return current()

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]  # fmt: skip

    mallinfo2 = libc.mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def wait_until_gone(native_ids: list[int | None]) -> None:
    """join() returns once the thread's Python state is gone, a moment before the system
    thread ends and runs its thread-exit hooks; wait for the end itself."""
    deadline = time.monotonic() + 30
    while set(native_ids) & {int(task) for task in os.listdir("/proc/self/task")}:
        assert time.monotonic() < deadline, "the threads did not end"
        time.sleep(0.001)


# 2**17 references grow a thread's temporary list to 1 MiB, which it keeps, emptied, for its
# next call: big enough to stand out from whatever else a thread allocates.
HELD = 2**17
LIST_BYTES = HELD * ctypes.sizeof(ctypes.c_void_p)


@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""),
                    reason="valgrind replaces malloc, and the C library's count reads zero under it")  # fmt: skip
def test_a_thread_that_ends_frees_its_temporary_storage(probe):
    held = [None] * HELD
    alive = threading.Barrier(THREADS + 1)
    done = threading.Barrier(THREADS + 1)

    def work() -> None:
        probe.hold_temporaries(held, lambda: None)
        assert probe.scope_state() == (1, 0)
        alive.wait()
        done.wait()

    before = heap_in_use()
    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    alive.wait()
    while_alive = heap_in_use()
    done.wait()
    for thread in threads:
        thread.join()
    wait_until_gone([thread.native_id for thread in threads])
    after = heap_in_use()

    # Each live thread keeps its list's storage between calls...
    assert while_alive - before >= THREADS * LIST_BYTES
    # ...and gives it back when it ends.
    assert after - before < LIST_BYTES
