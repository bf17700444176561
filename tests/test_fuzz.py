"""Arbitrary calls never crash, and each ends exactly as the rules of the call predict.

The prediction comes from an oracle written here in Python: the binding rules of
sum_as_string, then a pure-Python sum_as_string(a, b) that converts like the module does.
Where the interpreter's own binding of a Python function means the same thing, that
function is asked too, so the oracle itself is checked against the interpreter.
"""

from __future__ import annotations

import contextlib
import functools
import operator
import sys
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import qelt
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers import (
    U64,
    Index,
    Raising,
    TypeErrorSubclass,
    Unprintable,
    qelt_native_fault,
    scaled,
    stderr_silenced,
    with_cause,
    without_suggestion,
)

EXAMPLES = scaled(400, least=10)
fuzz_settings = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# --- Hostile argument objects -------------------------------------------------------------


class IntSubclass(int):
    pass


class IndexOverridingInt(int):
    """An int subclass whose own __index__ is never called: an int is its own index."""

    def __index__(self) -> int:
        raise AssertionError("__index__ of an int called")


class StrSubclass(str):
    pass


class UnprintableName(str):
    """A keyword name whose str() fails."""

    def __str__(self) -> str:
        raise RuntimeError("no text for this name")


@dataclass(frozen=True)
class CallingBack:
    """__index__ calls sum_as_string itself and counts as its result."""

    args: tuple
    kwargs: dict = field(default_factory=dict)

    def __index__(self) -> int:
        return int(qelt.sum_as_string(*self.args, **self.kwargs))


# --- The oracle ---------------------------------------------------------------------------


@dataclass
class Raised:
    """An expected exception: its exact type and args. same: the very instance expected;
    cause: the expected __cause__ of a restated TypeError (checked by identity)."""

    type: type
    args: tuple
    same: BaseException | None = None
    restated: bool = False
    cause: BaseException | None = None
    resumed: bool = False


@dataclass
class Expected:
    outcome: str | Raised
    reports: int = 0  # how many times the unraisable hook is called


def lossy(text: str) -> str:
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def display(value: object, reports: list) -> str:
    try:
        return lossy(str(value))
    except Exception:  # noqa: BLE001 - whatever str() raised is reported, not raised
        reports.append(value)
        qualname = type(value).__qualname__
        return f"<unprintable {qualname} object>"


def join(names: list[str]) -> str:
    quoted = [f"'{name}'" for name in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


UNSET = object()


def bind(positional: tuple, names: tuple, values: tuple, reports: list) -> list | Raised:
    """The binding rules of sum_as_string(a, b): two slots, or the refusal."""

    def refused(message: str) -> Raised:
        return Raised(TypeError, (message,))

    given_count = len(positional)
    slots = [*positional[:2], *[UNSET] * (2 - min(given_count, 2))]
    if given_count > 2:
        return refused(f"sum_as_string() takes 2 positional arguments but {given_count} were given")
    for name, value in zip(names, values, strict=True):
        if not isinstance(name, str):
            return refused(f"'{type(name).__qualname__}' object cannot be converted to 'str'")
        text = str.__str__(name)
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            return refused(f"sum_as_string() got an unexpected keyword argument '{display(name, reports)}'")
        if text not in ("a", "b"):
            return refused(f"sum_as_string() got an unexpected keyword argument '{display(name, reports)}'")
        index = "ab".index(text)
        if slots[index] is not UNSET:
            return refused(f"sum_as_string() got multiple values for argument '{text}'")
        slots[index] = value
    missing = [name for name, slot in zip("ab", slots, strict=True) if slot is UNSET]
    if missing:
        noun = "argument" if len(missing) == 1 else "arguments"
        return refused(f"sum_as_string() missing {len(missing)} required positional {noun}: {join(missing)}")
    return slots


class Refusal(Exception):
    """Carries an expected exception out of the reference function."""

    def __init__(self, raised: Raised) -> None:
        self.raised = raised


def make_reference(fault: type[BaseException], reports: list) -> Callable[..., str]:
    """A pure-Python sum_as_string(a, b) that converts its arguments like the module does."""

    def convert(name: str, value: object) -> int:
        try:
            number = operator.index(value)
        except BaseException as error:  # noqa: BLE001 - every exception is compared
            if type(error) is fault:
                # A NativeFault stands for a fault further down; it is resumed as a new one.
                try:
                    message = lossy(str(error))
                except Exception:  # noqa: BLE001
                    message = "Unwrapped panic from Python code"
                raise Refusal(Raised(fault, (message,), resumed=True)) from None
            if type(error) is TypeError:
                text = display(error, reports)
                raise Refusal(
                    Raised(TypeError, (f"argument '{name}': {text}",), restated=True, cause=error.__cause__)
                ) from None
            raise Refusal(
                Raised(
                    type(error),
                    error.args,
                    same=error if isinstance(value, Raising) and value.instance is error else None,
                )
            ) from None
        if number < 0:
            raise Refusal(Raised(OverflowError, ("can't convert negative int to unsigned",)))
        if number >= U64:
            raise Refusal(Raised(OverflowError, ("int too big to convert",)))
        return number

    def sum_as_string(a, b):
        return str((convert("a", a) + convert("b", b)) % U64)

    return sum_as_string


def predict(fault: type[BaseException], positional: tuple, names: tuple, values: tuple) -> Expected:
    reports: list = []
    with hook_reports() as hooked:
        bound = bind(positional, names, values, reports)
        if isinstance(bound, Raised):
            return Expected(bound, len(reports) + len(hooked))
        try:
            outcome: str | Raised = make_reference(fault, reports)(*bound)
        except Refusal as refusal:
            outcome = refusal.raised
    return Expected(outcome, len(reports) + len(hooked))


# --- Observing a call ---------------------------------------------------------------------


@contextlib.contextmanager
def hook_reports() -> Iterator[list]:
    reports: list = []
    saved = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        yield reports
    finally:
        sys.unraisablehook = saved


def check(call: Callable[[], object], expected: Expected) -> None:
    with hook_reports() as reports:
        try:
            result: object = call()
        except BaseException as error:  # noqa: BLE001 - every exception is compared
            result = error
    outcome = expected.outcome
    if isinstance(outcome, str):
        assert type(result) is str, result
        assert result == outcome
    else:
        assert isinstance(result, BaseException), f"returned {result!r}, expected {outcome}"
        assert type(result) is outcome.type, (result, outcome)
        assert result.args == outcome.args
        if outcome.same is not None:
            assert result is outcome.same
        if outcome.restated:
            assert result.__cause__ is outcome.cause
            assert result.__suppress_context__ is True
        if outcome.resumed:
            assert result.__cause__ is None and result.__context__ is None
    assert len(reports) == expected.reports


FAULT = qelt_native_fault()
FaultSubclass = type("FaultSubclass", (FAULT,), {})


# --- Strategies ---------------------------------------------------------------------------

surrogates = st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF)
texts = st.text(st.one_of(st.characters(), surrogates), max_size=6)
messages = st.one_of(texts, st.builds(Unprintable))
names = st.one_of(st.sampled_from(["a", "b", "c", "", "A", "a ", "it's"]), texts)


def caused_type_error(message: object) -> Callable[[], BaseException]:
    cause = KeyError("root cause")
    return lambda: with_cause(TypeError(message), cause)


exception_makers = st.one_of(
    st.builds(lambda m: lambda: TypeError(m), messages),
    st.builds(caused_type_error, messages),
    st.builds(lambda m: lambda: TypeErrorSubclass(m), messages),
    st.builds(lambda m: lambda: ValueError(m), messages),
    st.builds(lambda m: lambda: OverflowError(m), messages),
    st.builds(lambda m: lambda: FAULT(m), messages),
    st.builds(lambda m: lambda: FaultSubclass(m), messages),
    st.just(lambda: KeyboardInterrupt()),
)
exception_instances = st.one_of(
    st.builds(TypeErrorSubclass, texts), st.builds(ValueError, texts), st.builds(FaultSubclass, texts)
)

# Where an int's representation changes: one, two and three 30-bit digits, and 2**64; a little
# either side of each, with either sign.
DIGIT_EDGES = [0, 2**30, 2**60, 2**63, 2**64, 2**90]
boundary_integers = st.builds(
    lambda edge, offset, sign: sign * (edge + offset),
    st.sampled_from(DIGIT_EDGES),
    st.integers(-2, 2),
    st.sampled_from([1, -1]),
)
integers = st.one_of(
    st.integers(),
    st.integers(0, U64 - 1),
    st.integers(2**63, U64 - 1),
    st.integers(-(2**70), -1),
    st.integers(U64, 2**130),
    boundary_integers,
)
plain_values = st.one_of(
    integers,
    integers,
    st.sampled_from([0, 1, U64 - 1, U64, -1, 2**63, True, False, IntSubclass(5)]),
    st.floats(),
    texts,
    st.none(),
    st.binary(max_size=3),
    st.builds(Unprintable),
    # Of types with no number methods at all.
    st.builds(object),
    st.lists(st.integers(), max_size=2),
)
index_results = st.one_of(
    integers, st.booleans(), st.floats(), texts, st.none(), st.builds(IntSubclass, st.integers(0, 9))
)


leaf_kinds = {
    "plain": plain_values,
    "returning": st.builds(Index, index_results),
    "raising": st.builds(Raising, make=exception_makers),
    "raising the same instance": st.builds(lambda e: Raising(instance=e), exception_instances),
}
# Drawn by kind first, so that each kind comes up as often as any other.
leaves = st.sampled_from(sorted(leaf_kinds)).flatmap(leaf_kinds.__getitem__)


def calling_back(inner: st.SearchStrategy) -> st.SearchStrategy:
    return st.one_of(
        st.builds(CallingBack, st.tuples(inner, inner)),
        st.builds(CallingBack, st.lists(inner, max_size=3).map(tuple), st.dictionaries(names, inner, max_size=2)),
    )


# Up to two levels of calls back into the module.
argument_kinds = {**leaf_kinds, "calling back": calling_back(st.one_of(leaves, calling_back(leaves)))}
arguments = st.sampled_from(sorted(argument_kinds)).flatmap(argument_kinds.__getitem__)


@contextlib.contextmanager
def deterministic_warnings() -> Iterator[None]:
    """An __index__ returning an int subclass warns; as an error it takes the same path in the
    module and in the oracle, whatever the warning registry has already seen."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        yield


# --- The properties -----------------------------------------------------------------------


def binding_shapes(a: object, b: object) -> st.SearchStrategy:
    """(positional, keywords) forms of one call that binds: most fuzzed calls should reach the
    conversion of their arguments."""
    return st.sampled_from([((a, b), {}), ((a,), {"b": b}), ((), {"a": a, "b": b}), ((), {"b": b, "a": a})])


calls = st.one_of(
    st.tuples(arguments, arguments).flatmap(lambda ab: binding_shapes(*ab)),
    st.tuples(st.lists(arguments, max_size=4).map(tuple), st.dictionaries(names, arguments, max_size=3)),
)


@fuzz_settings
@given(call=calls)
def test_any_call_returns_the_predicted_text_or_raises_the_predicted_exception(call):
    positional, keywords = call
    names_given = tuple(keywords)
    with stderr_silenced(), deterministic_warnings():
        expected = predict(FAULT, positional, names_given, tuple(keywords.values()))
        check(lambda: qelt.sum_as_string(*positional, **keywords), expected)


@fuzz_settings
@given(
    positional=st.lists(arguments, max_size=2).map(tuple),
    keywords=st.dictionaries(
        st.one_of(st.sampled_from(["a", "b", "c", "A"]), st.text(max_size=3)), arguments, max_size=3
    ),
)
def test_the_oracle_agrees_with_the_interpreter_calling_the_python_reference(positional, keywords):
    # Within this domain (at most two positional arguments, names that are str without lone
    # surrogates) the interpreter binds a Python function by the same rules, with the same
    # messages, as the module binds sum_as_string.
    with stderr_silenced(), deterministic_warnings():
        expected = predict(FAULT, positional, tuple(keywords), tuple(keywords.values()))
        reference = make_reference(FAULT, [])
        reference.__qualname__ = "sum_as_string"
        try:
            with hook_reports():
                outcome: object = reference(*positional, **keywords)
        except Refusal as refusal:
            outcome = (refusal.raised.type, refusal.raised.args)
        except TypeError as error:
            (message,) = error.args
            outcome = (type(error), (without_suggestion(message, ("a", "b")),))
    if isinstance(expected.outcome, str):
        assert outcome == expected.outcome
    else:
        assert outcome == (expected.outcome.type, expected.outcome.args)


def forms_of(value: int) -> list:
    """The same integer as an exact int, as instances of int subclasses, as an object with
    __index__, and as a bool where there is one: the exact int is read from its digits, every
    other form converted by the interpreter."""
    forms = [value, IntSubclass(value), IndexOverridingInt(value), Index(value)]
    if value in (0, 1):
        forms.append(bool(value))
    return forms


@fuzz_settings
@given(value=st.one_of(boundary_integers, integers), other=st.one_of(boundary_integers, integers), data=st.data())
def test_every_form_of_an_integer_converts_alike_at_the_edges_of_its_digits(value, other, data):
    form = data.draw(st.sampled_from(forms_of(value)))
    a, b = data.draw(st.sampled_from([(form, other), (other, form)]))
    with deterministic_warnings():
        for positional, keywords in ((a, b), {}), ((a,), {"b": b}), ((), {"b": b, "a": a}):
            expected = predict(FAULT, positional, tuple(keywords), tuple(keywords.values()))
            check(functools.partial(qelt.sum_as_string, *positional, **keywords), expected)


raw_names = st.one_of(
    names,
    st.integers(),
    st.none(),
    st.binary(max_size=2),
    st.builds(StrSubclass, st.sampled_from(["a", "b", "c", "\udc80"])),
    st.builds(UnprintableName, st.sampled_from(["a", "zz", "\ud800"])),
)


def mixed_in(positional: tuple, names: list, odd: list, at: int) -> tuple[tuple, tuple]:
    """The names of the parameters that the positional arguments leave open, with the odd
    names put in among them at a place."""
    open_names = names[len(positional) :]
    return positional, tuple(open_names[:at] + odd + open_names[at:])


raw_shapes = st.one_of(
    # Mostly the names that make the call bind, with at most one odd name among them...
    st.builds(
        mixed_in,
        st.lists(arguments, max_size=2).map(tuple),
        st.permutations(["a", "b"]),
        st.lists(raw_names, max_size=1),
        st.integers(0, 2),
    ),
    # ...or anything at all.
    st.tuples(st.lists(arguments, max_size=4).map(tuple), st.lists(raw_names, max_size=4).map(tuple)),
)


@fuzz_settings
@given(shape=raw_shapes, data=st.data())
def test_a_raw_fast_call_with_any_keyword_name_tuple_ends_as_predicted(probe, shape, data):
    positional, keyword_names = shape
    values = data.draw(st.lists(arguments, min_size=len(keyword_names), max_size=len(keyword_names)).map(tuple))
    kwnames = keyword_names if keyword_names or data.draw(st.booleans()) else None
    with stderr_silenced(), deterministic_warnings():
        expected = predict(FAULT, positional, keyword_names, values)
        check(lambda: probe.raw_call(qelt.sum_as_string, positional + values, kwnames), expected)
