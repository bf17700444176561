"""No kind of call leaks: neither Python memory nor references to the objects it was given.

Each kind of call is made many times in a row, in a few rounds after a warm-up. On a debug
interpreter (one with sys.gettotalrefcount) the interpreter's total of references is counted
exactly, as its own developers hunt reference leaks: a call that leaks grows the total in every
round, so growth in each round fails. Only where the interpreter's own exception display or
import system runs in each call, which keep a few references a round however many calls it
holds, may the total grow by less than one reference per call. A release interpreter keeps no
such total; there the allocated blocks are counted instead, within a small fixed tolerance for
the interpreter's own caches. On both, every argument object keeps the reference count it had.
A call that leaked one object or one reference would show a growth of the full call count.

Under PYTHONMALLOC=malloc (the sanitizer and valgrind runs) a release interpreter counts no
blocks; there the reference counts still hold, and the memory checker itself watches the rest.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import importlib
import re
import sys
from collections.abc import Callable

import pytest
import qelt

from helpers import (
    QELT_FOLDER,
    Index,
    Raising,
    TypeErrorSubclass,
    Unprintable,
    qelt_native_fault,
    scaled,
    stderr_silenced,
    with_cause,
)

CALLS = scaled(100_000, least=100)
WARM_UP = 100
ROUNDS = 3
U64_MAX = 2**64 - 1

# What a round counts, and by how much it may grow without a leak: a debug interpreter's total
# of references, exactly; else the allocated blocks, of which the interpreter's own caches (free
# lists, method caches) may settle a few.
if hasattr(sys, "gettotalrefcount"):
    COUNTED, TOLERANCE, counted = "references", 0, sys.gettotalrefcount
else:
    COUNTED, TOLERANCE, counted = "blocks", 64, sys.getallocatedblocks


def repeat(call: Callable[[], object], outcome: type[BaseException] | None, calls: int) -> None:
    """Makes the call `calls` times; each must end with the outcome (an exception type, or None
    for a result)."""
    if outcome is None:
        for _ in range(calls):
            call()
    else:
        for _ in range(calls):
            try:
                call()
            except outcome:
                pass
            else:
                pytest.fail("the call did not raise")


def round_growth(call: Callable[[], object], outcome: type[BaseException] | None, calls: int) -> int:
    """How much a round of the calls grows the count, what the measuring itself holds (the
    count taken before, say) included."""
    gc.collect()
    before = counted()
    repeat(call, outcome, calls)
    gc.collect()
    return counted() - before


def assert_no_growth(
    call: Callable[[], object], outcome: type[BaseException] | None, *arguments: object, settling: bool = False
) -> None:
    """Fails when the count grows in every round. With settling, for a call through which the
    interpreter's own exception display or import system runs, a total of references may grow
    by less than one per call: those keep a few references in a round (2 to 60 on 3.14's debug
    interpreter, at 1,000 calls a round as at 10,000), while a leak of the call itself grows the
    total by at least one reference at each call."""
    tolerance = CALLS - 1 if settling and COUNTED == "references" else TOLERANCE
    # Warm up first, so that one-time caches (interned names, the traceback printer's source
    # lines) are filled before the count starts.
    for _ in range(WARM_UP):
        with contextlib.suppress(BaseException):
            call()
    # A round of no calls measures what the measuring holds, so that an exact count can be
    # exact.
    measuring = round_growth(call, outcome, 0)
    # A cache of the interpreter's that grows once during a round (a dict resized, a free list
    # refilled by whatever else the process is doing) can exceed the tolerance in that round
    # alone; a leak grows the count in every round, so the least growth decides.
    growths = []
    for _ in range(ROUNDS):
        references = [sys.getrefcount(argument) for argument in arguments]
        growths.append(round_growth(call, outcome, CALLS) - measuring)
        assert [sys.getrefcount(argument) for argument in arguments] == references
        if growths[-1] <= tolerance:
            return
    pytest.fail(f"{min(growths)} {COUNTED} more after {CALLS} calls at the least, in each of {ROUNDS} rounds")


# Heap objects (not the interpreter's immortal small ints or one-letter strings), so that a
# leaked reference to them shows in their counts.
BIG_A = 10**12 + 1
BIG_B = 10**13 + 3
FLOAT = 1.5
TEXT = "".join(["twenty", "two"])
NEGATIVE = -(10**12)
TOO_BIG = 2**64
INDEX = Index(BIG_A)
ODD_INDEX = Index(2.5)
SURROGATE_NAME = "".join(["\ud800", "x"])
CAUSED = Raising(lambda: with_cause(TypeError("caused"), KeyError("root")))
SUBCLASSED = Raising(lambda: TypeErrorSubclass("subclass"))
VALUE_ERROR = Raising(lambda: ValueError("other"))
SURROGATE_ERROR = Raising(lambda: TypeError("bad \udc80 text"))


CASES = {
    "success by position": (lambda: qelt.sum_as_string(BIG_A, BIG_B), None, (BIG_A, BIG_B)),
    "success by keyword": (lambda: qelt.sum_as_string(b=BIG_B, a=BIG_A), None, (BIG_A, BIG_B)),
    "success through __index__": (lambda: qelt.sum_as_string(INDEX, U64_MAX), None, (INDEX, BIG_A)),
    "missing both": (lambda: qelt.sum_as_string(), TypeError, ()),
    "missing one": (lambda: qelt.sum_as_string(BIG_A), TypeError, (BIG_A,)),
    "surplus positional": (lambda: qelt.sum_as_string(BIG_A, BIG_B, TEXT), TypeError, (BIG_A, BIG_B, TEXT)),
    "multiple values": (lambda: qelt.sum_as_string(BIG_A, a=BIG_B), TypeError, (BIG_A, BIG_B)),
    "unexpected keyword": (lambda: qelt.sum_as_string(BIG_A, BIG_B, c=TEXT), TypeError, (BIG_A, TEXT)),
    "keyword with lone surrogate": (
        lambda: qelt.sum_as_string(BIG_A, BIG_B, **{SURROGATE_NAME: TEXT}),
        TypeError,
        (BIG_A, TEXT, SURROGATE_NAME),
    ),
    "float": (lambda: qelt.sum_as_string(FLOAT, BIG_B), TypeError, (FLOAT, BIG_B)),
    "str": (lambda: qelt.sum_as_string(BIG_A, TEXT), TypeError, (BIG_A, TEXT)),
    "None": (lambda: qelt.sum_as_string(None, BIG_B), TypeError, (BIG_B,)),
    "__index__ returning a float": (lambda: qelt.sum_as_string(ODD_INDEX, BIG_B), TypeError, (ODD_INDEX, BIG_B)),
    "__index__ raising TypeError with a cause": (
        lambda: qelt.sum_as_string(CAUSED, BIG_B),
        TypeError,
        (CAUSED, BIG_B),
    ),
    "__index__ raising a TypeError subclass": (
        lambda: qelt.sum_as_string(BIG_A, SUBCLASSED),
        TypeErrorSubclass,
        (BIG_A, SUBCLASSED),
    ),
    "__index__ raising ValueError": (lambda: qelt.sum_as_string(VALUE_ERROR, BIG_B), ValueError, (VALUE_ERROR,)),
    "__index__ raising TypeError with lone surrogates": (
        lambda: qelt.sum_as_string(SURROGATE_ERROR, BIG_B),
        TypeError,
        (SURROGATE_ERROR,),
    ),
    "negative": (lambda: qelt.sum_as_string(NEGATIVE, BIG_B), OverflowError, (NEGATIVE, BIG_B)),
    "2**64": (lambda: qelt.sum_as_string(BIG_A, TOO_BIG), OverflowError, (BIG_A, TOO_BIG)),
}


@pytest.mark.parametrize("kind", CASES)
def test_repeated_calls_of_each_kind_leak_nothing(kind):
    call, outcome, arguments = CASES[kind]
    assert_no_growth(call, outcome, *arguments)


@pytest.mark.parametrize(
    ("vector", "kwnames"),
    [((BIG_A, BIG_B, TEXT), (BIG_A,)), ((BIG_A, BIG_B), ("a", "a")), ((BIG_A, TEXT), (TEXT,))],
    ids=["name that is no str", "name given twice", "unknown name"],
)
def test_raw_calls_with_odd_keyword_name_tuples_leak_nothing(probe, vector, kwnames):
    raw_call = probe.raw_call
    function = qelt.sum_as_string
    assert_no_growth(lambda: raw_call(function, vector, kwnames), TypeError, *vector, *kwnames)


def test_a_type_error_that_cannot_be_printed_leaks_nothing(monkeypatch):
    reports = [0]

    def count(report) -> None:
        reports[0] += 1

    monkeypatch.setattr(sys, "unraisablehook", count)
    unprintable = Raising(lambda: TypeError(Unprintable()))
    assert_no_growth(lambda: qelt.sum_as_string(unprintable, BIG_B), TypeError, unprintable, BIG_B)
    # Each call reported once, in however many rounds the check took.
    assert reports[0] > WARM_UP and (reports[0] - WARM_UP) % CALLS == 0


def test_a_resumed_native_fault_leaks_nothing():
    fault = qelt_native_fault()
    faulting = Raising(lambda: fault("deep trouble"))
    with stderr_silenced():
        assert_no_growth(lambda: qelt.sum_as_string(faulting, BIG_B), fault, faulting, BIG_B, settling=True)


def test_importing_again_after_removal_from_sys_modules_leaks_nothing(monkeypatch):
    # The probes' build folder, also on sys.path, holds a qelt of its own: look where this
    # one came from first.
    monkeypatch.syspath_prepend(QELT_FOLDER)

    def reimport() -> None:
        del sys.modules["qelt"]
        assert importlib.import_module("qelt") is qelt

    try:
        assert_no_growth(reimport, None, qelt, qelt.sum_as_string, settling=True)
    finally:
        sys.modules["qelt"] = qelt


def test_calling_the_module_init_entry_again_leaks_nothing():
    entry = ctypes.PyDLL(qelt.__file__).PyInit_qelt
    entry.argtypes, entry.restype = [], ctypes.c_void_p
    release = ctypes.pythonapi.Py_DecRef
    release.argtypes, release.restype = [ctypes.c_void_p], None

    def initialise() -> None:
        module = entry()
        # The entry hands out a new reference; give it back as its caller must.
        assert module == id(qelt)
        release(module)

    assert_no_growth(initialise, None, qelt, qelt.sum_as_string)
    assert qelt.__all__ == ["sum_as_string"]


# The check itself, against leaks planted in the probe: one of either kind per call fails it.
HELD = object()


@pytest.mark.parametrize(
    ("leak", "arguments", "caught_here"),
    [
        # A reference to an object that lives on takes no memory: only a total of references
        # shows it.
        ("leak_reference", (HELD,), COUNTED == "references"),
        # Without pymalloc a release interpreter counts no blocks.
        ("leak_object", (), COUNTED == "references" or sys.getallocatedblocks() > 0),
    ],
    ids=["one reference per call", "one new object per call"],
)
@pytest.mark.parametrize("settling", [False, True], ids=["exact", "settling"])
def test_the_check_fails_on_a_leak_of_one_per_call(probe, leak, arguments, caught_here, settling):
    if not caught_here:
        pytest.skip(f"counting {COUNTED}, this interpreter cannot see the leak")
    leaking = getattr(probe, leak)
    with pytest.raises(pytest.fail.Exception) as failed:
        assert_no_growth(lambda: leaking(*arguments), None, settling=settling)
    reported = re.fullmatch(
        rf"(\d+) {COUNTED} more after {CALLS} calls at the least, in each of {ROUNDS} rounds", str(failed.value)
    )
    assert reported is not None, failed.value
    # The full call count, but for the caches' own settling.
    assert int(reported[1]) >= CALLS - TOLERANCE
