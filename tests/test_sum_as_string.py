"""sum_as_string(a, b) as Python code sees it: values, metadata and conversion errors."""

from __future__ import annotations

import ctypes
import inspect
import operator
import os
import signal
import sys

import pytest
import qelt
from hypothesis import given
from hypothesis import strategies as st

from helpers import Index, Raising, TypeErrorSubclass, Unprintable, conversion_refusal, qelt_native_fault

U64_MAX = 2**64 - 1


class BigInt(int):
    pass


def overflow_refusal(value: int) -> str:
    """What the interpreter's unsigned 64-bit conversion says about value."""
    convert = ctypes.pythonapi.PyLong_AsUnsignedLongLong
    convert.argtypes, convert.restype = [ctypes.py_object], ctypes.c_ulonglong
    with pytest.raises(OverflowError) as refusal:
        convert(value)
    return str(refusal.value)


@pytest.mark.parametrize(
    ("a", "b", "text"),
    [
        (1, 2, "3"),
        (0, 0, "0"),
        (U64_MAX, 0, "18446744073709551615"),
        (U64_MAX, 1, "0"),
        (U64_MAX, U64_MAX, "18446744073709551614"),
        (2**63, 2**63, "0"),
        # Around the interpreter's own small ints, which its tag marks from 3.14 on (to 256 on
        # 3.14, to 1024 on 3.15), the largest int of one digit and one of three.
        (256, 0, "256"),
        (257, 0, "257"),
        (1024, 0, "1024"),
        (1025, 0, "1025"),
        (2**30 - 1, 0, "1073741823"),
        (2**62, 0, "4611686018427387904"),
        (True, True, "2"),
        (False, 5, "5"),
        (Index(7), 1, "8"),
        (BigInt(40), BigInt(2), "42"),
    ],
)
def test_returns_the_decimal_text_of_the_sum_modulo_2_64(a, b, text):
    result = qelt.sum_as_string(a, b)
    assert result == text
    assert type(result) is str


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((1, 2), {}), ((1,), {"b": 2}), ((), {"a": 1, "b": 2}), ((), {"b": 2, "a": 1})],
)
def test_arguments_may_come_by_position_or_keyword_in_any_order(args, kwargs):
    assert qelt.sum_as_string(*args, **kwargs) == "3"


@given(st.integers(0, U64_MAX), st.integers(0, U64_MAX))
def test_agrees_with_python_arithmetic_over_the_whole_range(a, b):
    assert qelt.sum_as_string(a, b) == str((a + b) % 2**64)


# Results where the count of decimal digits grows, and where an int takes another 30-bit digit.
DECIMAL_EDGES = [value for k in range(1, 20) for value in (10**k - 1, 10**k)]
DIGIT_EDGES = [2**30 - 1, 2**30, 2**60 - 1, 2**60, 2**63 - 1, 2**63, U64_MAX]


def ways_to_reach(total: int) -> list[tuple[int, int]]:
    """Pairs whose sum modulo 2**64 is total: with zero either side, split in halves, and wrapped."""
    pairs = [(total, 0), (0, total), (total // 2, total - total // 2)]
    if total < U64_MAX:
        pairs.append((U64_MAX, total + 1))
    return pairs


# Exact ints are read from their digits; every other form is converted by the interpreter.
FORMS = [int, BigInt, Index]
CALL_SHAPES = [
    lambda a, b: qelt.sum_as_string(a, b),
    lambda a, b: qelt.sum_as_string(a, b=b),
    lambda a, b: qelt.sum_as_string(a=a, b=b),
    lambda a, b: qelt.sum_as_string(b=b, a=a),
]


@pytest.mark.parametrize("total", DECIMAL_EDGES + DIGIT_EDGES, ids=str)
def test_a_result_at_an_edge_of_its_digits_is_written_whole(total):
    for a, b in ways_to_reach(total):
        for form in FORMS:
            for shape, call in enumerate(CALL_SHAPES):
                result = call(form(a), form(b))
                assert (result, type(result)) == (str(total), str), (a, b, form, shape)


def interpreters_str(text: str) -> str:
    """What PyUnicode_FromStringAndSize makes of the ASCII text."""
    make = ctypes.pythonapi.PyUnicode_FromStringAndSize
    make.argtypes, make.restype = [ctypes.c_char_p, ctypes.c_ssize_t], ctypes.py_object
    return make(text.encode(), len(text))


@pytest.mark.parametrize(("a", "b"), [(0, 0), (1, 2), (4, 5), (U64_MAX, 1), (2**62, 9 - 2**62 + 2**64)])
def test_a_one_digit_result_is_the_interpreters_own_cached_str(a, b):
    result = qelt.sum_as_string(a, b)
    assert result is interpreters_str(result)
    assert result is qelt.sum_as_string(b, a)


@pytest.mark.parametrize("digits", [2, 10, 13, 19, 20])
def test_a_longer_result_is_a_new_str_like_the_interpreters(digits):
    value = 10 ** (digits - 1) + 7
    first, second = qelt.sum_as_string(value, 0), qelt.sum_as_string(value, 0)
    reference = interpreters_str(str(value))
    assert first == second == reference
    assert first is not second
    assert type(first) is str
    # The same compact ASCII representation, so the same size.
    assert sys.getsizeof(first) == sys.getsizeof(reference)


def test_describes_itself_like_a_builtin_with_a_signature():
    function = qelt.sum_as_string
    assert function.__name__ == "sum_as_string"
    assert function.__text_signature__ == "(a, b)"
    assert function.__doc__ == "Formats the sum of two numbers as string."
    assert str(inspect.signature(function)) == "(a, b)"
    assert function.__self__ is qelt
    assert function.__module__ == "qelt"


PLAIN_OBJECT = object()


@pytest.mark.parametrize(
    ("args", "name", "bad"),
    [
        ((1.5, 2), "a", 1.5),
        ((1, "2"), "b", "2"),
        ((None, 1), "a", None),
        ((1, Index(2.0)), "b", 2.0),
        # Types with no number methods at all, which a class made in Python always has.
        ((PLAIN_OBJECT, 1), "a", PLAIN_OBJECT),
        ((1, []), "b", []),
    ],
    ids=["float-a", "str-b", "none-a", "index-returns-float", "object-a", "list-b"],
)
def test_a_value_that_is_no_integer_is_refused_naming_its_parameter(args, name, bad):
    with pytest.raises(TypeError) as refusal:
        qelt.sum_as_string(*args)
    if isinstance(args[1], Index):
        expected = conversion_refusal(args[1])
    else:
        expected = conversion_refusal(bad)
    assert type(refusal.value) is TypeError
    assert str(refusal.value) == f"argument '{name}': {expected}"
    assert refusal.value.args == (f"argument '{name}': {expected}",)


def named_type(name: str) -> object:
    return type(name, (), {})()


# Type names are cut at 200 bytes as the interpreter cuts them, mid-character included: into
# U+FFFD before 3.14, dropped from 3.14 on
# (test_from_314_the_interpreters_cut_of_a_type_name_drops_the_character_it_ends_inside).
@pytest.mark.parametrize(
    "value",
    [named_type("T" * 300), named_type("é" * 150), named_type("x" + "é" * 150), named_type("x" + "€" * 70),
     named_type("xx" + "€" * 70), named_type("x" + "\U0001F600" * 60), named_type("xyz" + "\U0001F600" * 60)],
    ids=["ascii", "two-byte", "two-byte-cut", "three-byte-cut-1", "three-byte-cut-2", "four-byte-cut-1",
         "four-byte-cut-3"],
)  # fmt: skip
def test_a_type_without_index_is_refused_with_the_interpreters_own_text(value):
    with pytest.raises(TypeError) as refusal:
        qelt.sum_as_string(value, 1)
    assert refusal.value.args == (f"argument 'a': {conversion_refusal(value)}",)


def test_from_314_the_interpreters_cut_of_a_type_name_drops_the_character_it_ends_inside():
    cut = conversion_refusal(named_type("x" + "é" * 150)).split("'")[1]
    assert cut == "x" + "é" * 99 + ("" if sys.version_info >= (3, 14) else "\ufffd")


@pytest.mark.parametrize("bad", [1.5, Index(2.0)], ids=["without-index", "index-returns-float"])
def test_a_refused_argument_is_chained_to_what_was_being_handled_as_a_restated_error_is(bad):
    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        with pytest.raises(TypeError) as refusal:
            qelt.sum_as_string(1, bad)
    refused = refusal.value
    assert refused.__cause__ is None
    assert refused.__suppress_context__ is True
    assert refused.__context__ is handled
    # Raised where the call was made, and caught in the same frame.
    assert refused.__traceback__.tb_next is None


class Plain:
    """What an argument becomes once its __index__ has made it an object without one."""


def self_effacing(how: str, outcome: object) -> object:
    """An argument whose __index__ takes __index__ away from it, turning it into a Plain or
    deleting the method from its class (each object has a class of its own), then raises
    outcome if it is an exception and returns it otherwise."""

    class SelfEffacing:
        def __index__(self):
            if how == "becomes-plain":
                self.__class__ = Plain
            else:
                del SelfEffacing.__index__
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome

    return SelfEffacing()


def outcome_of(call) -> object:
    try:
        return call()
    except BaseException as error:  # noqa: BLE001 - the exception is the outcome compared
        return error


@pytest.mark.parametrize("how", ["becomes-plain", "deletes-its-method"])
@pytest.mark.parametrize(
    "outcome",
    [ValueError("from __index__"), TypeError("from __index__"), -1, 2**64, 5],
    ids=["raises-value-error", "raises-type-error", "returns-minus-one", "returns-too-big", "returns-five"],
)
@pytest.mark.parametrize("name", ["a", "b"])
def test_an_index_that_takes_itself_away_ends_the_call_as_if_it_had_stayed(how, outcome, name):
    # What __index__ raised or returned decides, not what the object has become since.
    def call(argument):
        args = (argument, 1) if name == "a" else (1, argument)
        return outcome_of(lambda: qelt.sum_as_string(*args))

    if isinstance(outcome, BaseException):
        assert outcome_of(lambda: operator.index(self_effacing(how, outcome))) is outcome
        staying = Raising(instance=outcome)
    else:
        assert operator.index(self_effacing(how, outcome)) == outcome
        staying = Index(outcome)
    expected = call(staying)
    result = call(self_effacing(how, outcome))
    assert type(result) is type(expected)
    if isinstance(expected, BaseException):
        assert result.args == expected.args
        if type(outcome) is ValueError:
            assert result is outcome
    else:
        assert result == expected == "6"


def test_only_the_first_bad_argument_is_reported_and_b_is_never_converted():
    b = Index(3)
    with pytest.raises(TypeError, match=r"^argument 'a': "):
        qelt.sum_as_string(1.5, b)
    assert b.calls == 0


@pytest.mark.parametrize("value", [-1, -5, -6, -(2**70), 2**64, 2**200])
def test_out_of_range_values_raise_the_interpreters_overflow_error_unchanged(value):
    for args in ((value, 0), (0, value)):
        with pytest.raises(OverflowError) as refusal:
            qelt.sum_as_string(*args)
        assert type(refusal.value) is OverflowError
        assert str(refusal.value) == overflow_refusal(value)
        assert "argument" not in str(refusal.value)


@pytest.mark.parametrize(
    "exception",
    [TypeErrorSubclass("subclass"), ValueError("other"), OverflowError("custom"), KeyboardInterrupt()],
    ids=lambda e: type(e).__name__,
)
def test_any_exception_but_an_exact_type_error_passes_through_as_the_same_object(exception):
    with pytest.raises(BaseException) as raised:
        qelt.sum_as_string(Raising(instance=exception), 1)
    assert raised.value is exception


def test_an_exact_type_error_from_index_is_restated_keeping_only_its_cause():
    cause = KeyError("root cause")
    original = TypeError("not today")
    original.__cause__ = cause
    with pytest.raises(TypeError) as refusal:
        qelt.sum_as_string(Raising(instance=original), 1)
    restated = refusal.value
    assert restated is not original
    assert type(restated) is TypeError
    assert restated.args == ("argument 'a': not today",)
    assert restated.__cause__ is cause
    assert restated.__suppress_context__ is True
    assert restated.__context__ is not original


class IndexRaisingWhileHandling:
    """Raises its TypeError inside an except block of __index__, so that the original carries
    a context and a traceback through __index__ that the restated error must not take over."""

    def __init__(self, exception: TypeError) -> None:
        self.exception = exception

    def __index__(self):  # noqa: PLE0305 - the wrong type is the point
        try:
            raise KeyError("handled inside __index__")
        except KeyError:
            raise self.exception from self.exception.__cause__


def restated_in_python(original: TypeError) -> TypeError:
    """What a Python function restating the error would raise at the call site."""
    try:
        raise TypeError(f"argument 'a': {original}") from original.__cause__
    except TypeError as restated:
        return restated


@pytest.mark.parametrize("while_handling", [False, True], ids=["nothing-handled", "while-handling"])
def test_a_restated_type_error_takes_neither_the_originals_context_nor_its_traceback(while_handling):
    original = TypeError("from inside")
    original.__cause__ = KeyError("root cause")
    handled = OSError("handled by the caller")

    def call():
        with pytest.raises(TypeError) as refusal:
            qelt.sum_as_string(IndexRaisingWhileHandling(original), 1)
        return refusal.value, restated_in_python(original)

    if while_handling:
        try:
            raise handled
        except OSError:
            restated, expected = call()
    else:
        restated, expected = call()
    assert type(original.__context__) is KeyError
    assert restated.args == expected.args
    assert restated.__cause__ is expected.__cause__ is original.__cause__
    assert restated.__suppress_context__ is expected.__suppress_context__ is True
    assert restated.__context__ is expected.__context__ is (handled if while_handling else None)
    frames = []
    traceback = restated.__traceback__
    while traceback is not None:
        frames.append(traceback.tb_frame.f_code)
        traceback = traceback.tb_next
    assert IndexRaisingWhileHandling.__index__.__code__ not in frames
    assert frames == [call.__code__]


def test_a_type_error_without_cause_is_restated_without_one():
    with pytest.raises(TypeError) as refusal:
        qelt.sum_as_string(0, Raising(instance=TypeError("plain")))
    assert str(refusal.value) == "argument 'b': plain"
    assert refusal.value.__cause__ is None
    assert refusal.value.__suppress_context__ is True


def test_an_unprintable_type_error_is_named_by_its_type_and_reported_once(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    unprintable = TypeError(Unprintable())
    with pytest.raises(TypeError) as refusal:
        qelt.sum_as_string(Raising(instance=unprintable), 1)
    assert str(refusal.value) == "argument 'a': <unprintable TypeError object>"
    assert len(reports) == 1
    assert reports[0].object is unprintable
    assert type(reports[0].exc_value) is RuntimeError


def test_lone_surrogates_in_a_message_become_replacement_characters():
    with pytest.raises(TypeError) as refusal:
        qelt.sum_as_string(Raising(instance=TypeError("bad \ud800 and \udfff!")), 1)
    assert str(refusal.value) == "argument 'a': bad \ufffd\ufffd\ufffd and \ufffd\ufffd\ufffd!"


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), ((1,), {}), ((1, 2, 3), {}), ((1,), {"a": 2}), ((1, 2), {"c": 3})],
)
def test_a_call_that_does_not_bind_converts_nothing(args, kwargs):
    watched = [Index(1) for _ in args]
    watched_kwargs = {name: Index(1) for name in kwargs}
    with pytest.raises(TypeError, match=r"^sum_as_string\(\) "):
        qelt.sum_as_string(*watched, **watched_kwargs)
    assert all(value.calls == 0 for value in [*watched, *watched_kwargs.values()])


def test_index_may_call_back_into_the_module():
    class Nested:
        def __init__(self, depth: int) -> None:
            self.depth = depth

        def __index__(self) -> int:
            if self.depth == 0:
                return 1
            return int(qelt.sum_as_string(Nested(self.depth - 1), Nested(self.depth - 1)))

    assert qelt.sum_as_string(Nested(5), 0) == str(2**5)


# A thread stack on which the interpreter's own recursion check ends nesting through a builtin.
# 3.13 lets C calls nest far deeper than 3.12 does, and stops such nesting only at the Python
# recursion limit, for which 512 KiB are not enough even without qelt
# (test_on_313_a_builtin_nested_through_index_overruns_a_512_kib_thread_stack_without_qelt).
# From 3.14 on, the check measures the C stack against the thread's own, whatever its size
# (test_from_314_a_builtin_nested_through_index_is_stopped_in_time_on_a_256_kib_thread_stack).
SMALL_STACK_KIB = {(3, 12): 512, (3, 13): 1024}.get(sys.version_info[:2], 256)

under_sanitizer_or_valgrind = pytest.mark.skipif(
    any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("libasan", "vgpreload", "coverage_preload")),
    reason="the sanitizer, valgrind and coverage builds' frames are not the release build's",
)


@under_sanitizer_or_valgrind
@pytest.mark.parametrize(
    "call",
    [
        "qelt-first",  # qelt.sum_as_string(Deeper(), 0)
        "qelt-second",  # qelt.sum_as_string(0, Deeper())
        "qelt-by-keyword",  # qelt.sum_as_string(a=Deeper(), b=0)
        "math-comb",  # math.comb(Deeper(), 0), the builtin that the stack is chosen for
    ],
)
def test_runaway_nesting_on_a_small_thread_stack_ends_in_recursion_error(run_child, call):
    # Each level costs the C stack no more than a builtin's, so the interpreter's own recursion
    # check stops it before the thread's stack runs out.
    child = run_child("runaway_nesting.py", call, SMALL_STACK_KIB)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "RecursionError\n"


@under_sanitizer_or_valgrind
@pytest.mark.skipif(
    sys.version_info[:2] != (3, 13), reason="the recursion check of 3.12 and of 3.14 on stops it in time"
)
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"), reason="a debug interpreter's lower limit on C nesting stops it in time"
)
def test_on_313_a_builtin_nested_through_index_overruns_a_512_kib_thread_stack_without_qelt(run_child):
    child = run_child("runaway_nesting.py", "math-comb", 512)
    assert child.returncode == -signal.SIGSEGV, child.stderr
    assert child.stdout == ""


@under_sanitizer_or_valgrind
@pytest.mark.skipif(sys.version_info < (3, 14), reason="before 3.14 the recursion check does not measure the stack")
def test_from_314_a_builtin_nested_through_index_is_stopped_in_time_on_a_256_kib_thread_stack(run_child):
    child = run_child("runaway_nesting.py", "math-comb", 256)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "RecursionError\n"


# qelt makes its NativeFault when it first takes a pending exception (or first faults), and
# the type is one object from then on. In a fresh interpreter that imports nothing else, a call
# whose argument's __index__ raises is such a take.
def test_qelt_has_one_native_fault_type_from_its_first_taken_exception_on(run_child):
    child = run_child("qelt_fault_type.py")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "NativeFault False",
        "resumed as a new one of the same type True",
        "still the one type True",
    ]


def test_a_subclass_of_native_fault_passes_through_unchanged(capfd):
    subclass = type("LocalFault", (qelt_native_fault(),), {})
    exception = subclass("from a subclass")
    capfd.readouterr()
    with pytest.raises(subclass) as raised:
        qelt.sum_as_string(Raising(instance=exception), 1)
    assert raised.value is exception
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    ("payload", "message"),
    [("deep trouble", "deep trouble"), ("lone \udc80", "lone \ufffd\ufffd\ufffd")],
)
def test_a_native_fault_raised_by_index_is_resumed_as_a_new_one(run_child, payload, message):
    child = run_child("resumed_by_index.py", "text", payload)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["type True", f"args {(message,)!r}", "context None None"]
    banner, trace_line, *printed = child.stderr.splitlines()
    assert banner.startswith("---") and banner.endswith("---") and "NativeFault" in banner
    assert trace_line == "Python stack trace below:"
    assert printed[0] == "Traceback (most recent call last):"
    # The interpreter's own print of the old exception, escaped the way its stderr escapes.
    assert printed[-1] == "native_runtime.NativeFault: " + payload.encode("utf-8", "backslashreplace").decode()


def test_a_native_fault_without_text_is_resumed_with_a_fixed_message(run_child):
    child = run_child("resumed_by_index.py", "unprintable")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[1] == "args ('Unwrapped panic from Python code',)"
    assert "Python stack trace below:" in child.stderr
