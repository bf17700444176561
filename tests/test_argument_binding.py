"""How a call's arguments are bound to parameters, and how calls that do not fit are refused.

Native functions refuse a call the way a Python function of the same signature refuses it, so
wherever the two agree word for word, the interpreter's own refusal of the Python function is
the expected message. The shapes where they part on purpose are listed in DIFFERENT_BY_DESIGN,
each with its reason.
"""

from __future__ import annotations

import inspect
import re
import sys

import pytest
import qelt

from helpers import LONE_LOCAL, MESSAGE_INLINE, lone_local_references, vectorcall, without_suggestion


# Python functions with the signatures under test. They live at module level so that their
# qualified names, which the interpreter's messages start with, match the native display names.
def sum_as_string(a, b): ...


def f(): ...


def g(x, y=None): ...


def h(x, y, z): ...


def w(a, b, c, d): ...


def kw(a, *, k): ...


def kw2(a, b, *, k): ...


def one(x): ...


def po(x, /, y=None): ...


def po2(x, y, /): ...


def po_z(x, y, /, z=None): ...


def e(é): ...


# A name long enough that a message naming it outgrows every buffer kept for one.
def long_named(a_parameter_named_at_such_length_that_the_message_refusing_a_call_without_it_runs_long): ...


class K:
    def m(self, x): ...

    def n(self): ...


class Name(str):
    """A keyword name of a str subclass."""


class Shown(Name):
    """A name whose str() is another text than its own."""

    def __str__(self) -> str:
        return "shown"


# Each shape: the Python function, and the signature the native binder is built from:
# (function, positional names, keyword-only (name, required) pairs, owning class,
# positional-only count, required positional count). A method's receiver is no parameter of its
# native signature. The native function of "sum_as_string" is qelt.sum_as_string itself; a probe
# binder of its signature shows the slots, which the real function keeps to itself.
SHAPES = {
    "sum_as_string": (sum_as_string, ("sum_as_string", ["a", "b"], [], None, 0, 2)),
    "K.m": (K().m, ("m", ["x"], [], "K", 0, 1)),
    "K.n": (K().n, ("n", [], [], "K", 0, 0)),
    "f": (f, ("f", [], [], None, 0, 0)),
    "g": (g, ("g", ["x", "y"], [], None, 0, 1)),
    "h": (h, ("h", ["x", "y", "z"], [], None, 0, 3)),
    "w": (w, ("w", ["a", "b", "c", "d"], [], None, 0, 4)),
    "kw": (kw, ("kw", ["a"], [("k", True)], None, 0, 1)),
    "kw2": (kw2, ("kw2", ["a", "b"], [("k", True)], None, 0, 2)),
    "one": (one, ("one", ["x"], [], None, 0, 1)),
    "po": (po, ("po", ["x", "y"], [], None, 1, 1)),
    "po2": (po2, ("po2", ["x", "y"], [], None, 2, 2)),
    "po_z": (po_z, ("po_z", ["x", "y", "z"], [], None, 2, 2)),
    "e": (e, ("e", ["\u00e9"], [], None, 0, 1)),
    "long_named": (
        long_named,
        ("long_named", [long_named.__code__.co_varnames[0]], [], None, 0, 1),
    ),
}


@pytest.fixture(scope="module")
def natives(probe):
    """The native function of each shape."""
    return {
        shape: qelt.sum_as_string if shape == "sum_as_string" else probe.make_binder(*signature)
        for shape, (_, signature) in SHAPES.items()
    }


def refusal(call, function, raw) -> str:
    """The message of the plain TypeError with which function refuses the call."""
    with pytest.raises(TypeError) as raised:
        call(function, raw)
    assert type(raised.value) is TypeError
    assert raised.value.args == (str(raised.value),)
    return str(raised.value)


def python_refusal(call, function, raw) -> str:
    """The refusal of the Python function, without the suggestion that 3.13 appends."""
    return without_suggestion(refusal(call, function, raw), inspect.signature(function).parameters)


# (shape, call, message): call(function, raw) makes the call, raw being vectorcall, a fast call
# with a hand-made vector and keyword-name tuple.
SAME_AS_PYTHON = [
    # The calls of sum_as_string that every caller may make.
    ("sum_as_string", lambda fn, raw: fn(), "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
    ("sum_as_string", lambda fn, raw: fn(1), "sum_as_string() missing 1 required positional argument: 'b'"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, 3), "sum_as_string() takes 2 positional arguments but 3 were given"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, 3, 4), "sum_as_string() takes 2 positional arguments but 4 were given"),
    ("sum_as_string", lambda fn, raw: fn(*range(10)), "sum_as_string() takes 2 positional arguments but 10 were given"),
    ("sum_as_string", lambda fn, raw: fn(*range(100)),
     "sum_as_string() takes 2 positional arguments but 100 were given"),
    ("sum_as_string", lambda fn, raw: fn(*range(1000)),
     "sum_as_string() takes 2 positional arguments but 1000 were given"),
    ("sum_as_string", lambda fn, raw: fn(1, a=2), "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, c=3), "sum_as_string() got an unexpected keyword argument 'c'"),
    ("sum_as_string", lambda fn, raw: fn(a=1), "sum_as_string() missing 1 required positional argument: 'b'"),
    ("sum_as_string", lambda fn, raw: fn(b=1), "sum_as_string() missing 1 required positional argument: 'a'"),
    # A faulty keyword is reported before missing parameters, and the first one in call order wins.
    ("sum_as_string", lambda fn, raw: fn(c=1), "sum_as_string() got an unexpected keyword argument 'c'"),
    ("sum_as_string", lambda fn, raw: fn(1, a=2, c=3), "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: fn(1, c=3, a=2), "sum_as_string() got an unexpected keyword argument 'c'"),
    # Names match exactly, case included, and stand in the message unescaped.
    ("sum_as_string", lambda fn, raw: fn(A=1, b=2), "sum_as_string() got an unexpected keyword argument 'A'"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, **{"it's": 3}),
     "sum_as_string() got an unexpected keyword argument 'it's'"),
    # A name stands in the message as its str(), even one that has no UTF-8 text of its own.
    ("sum_as_string", lambda fn, raw: fn(1, 2, **{Shown("c"): 3}),
     "sum_as_string() got an unexpected keyword argument 'shown'"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, **{Shown("\ud800"): 3}),
     "sum_as_string() got an unexpected keyword argument 'shown'"),
    ("sum_as_string", lambda fn, raw: fn(1, **{Name("c"): 2}),
     "sum_as_string() got an unexpected keyword argument 'c'"),
    # Hand-made fast calls: a null vector, an empty name tuple, a name given twice.
    ("sum_as_string", lambda fn, raw: raw(fn, None, None),
     "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, None, ()),
     "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (), ()),
     "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1,), ()), "sum_as_string() missing 1 required positional argument: 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), ()),
     "sum_as_string() takes 2 positional arguments but 3 were given"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("a", "a")),
     "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), ("b", "a", "a")),
     "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("c", 5)),
     "sum_as_string() got an unexpected keyword argument 'c'"),
    # Names in orders no caller of the interpreter makes: either name twice, a name for a value
    # given by position, the two names the other way round with one of them wrong.
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("b", "b")),
     "sum_as_string() got multiple values for argument 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), ("b", "b")),
     "sum_as_string() got multiple values for argument 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), ("b", "a", "b")),
     "sum_as_string() got multiple values for argument 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("b", Name("b"))),
     "sum_as_string() got multiple values for argument 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), (Name("a"), "a")),
     "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("a",)), "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), ("a", "b")),
     "sum_as_string() got multiple values for argument 'a'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("b", "c")),
     "sum_as_string() got an unexpected keyword argument 'c'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("c", "a")),
     "sum_as_string() got an unexpected keyword argument 'c'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), ("a", "b", "c")),
     "sum_as_string() got an unexpected keyword argument 'c'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1,), ("a",)),
     "sum_as_string() missing 1 required positional argument: 'b'"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1,), ("b",)),
     "sum_as_string() missing 1 required positional argument: 'a'"),
    # A method shows as Class.method().
    ("K.m", lambda fn, raw: fn(), "K.m() missing 1 required positional argument: 'x'"),
    ("K.m", lambda fn, raw: fn(1, c=2), "K.m() got an unexpected keyword argument 'c'"),
    ("K.m", lambda fn, raw: fn(1, x=2), "K.m() got multiple values for argument 'x'"),
    # No positional parameters; "was" for one argument given, "were" for more.
    ("f", lambda fn, raw: fn(1), "f() takes 0 positional arguments but 1 was given"),
    ("f", lambda fn, raw: fn(1, 2), "f() takes 0 positional arguments but 2 were given"),
    ("f", lambda fn, raw: fn(c=1), "f() got an unexpected keyword argument 'c'"),
    # One of two positional parameters required: a range, and only the required one is missing.
    ("g", lambda fn, raw: fn(1, 2, 3), "g() takes from 1 to 2 positional arguments but 3 were given"),
    ("g", lambda fn, raw: fn(), "g() missing 1 required positional argument: 'x'"),
    ("g", lambda fn, raw: fn(y=2), "g() missing 1 required positional argument: 'x'"),
    # Missing names are listed in declaration order and joined as a sentence.
    ("h", lambda fn, raw: fn(), "h() missing 3 required positional arguments: 'x', 'y', and 'z'"),
    ("h", lambda fn, raw: fn(y=1), "h() missing 2 required positional arguments: 'x' and 'z'"),
    ("h", lambda fn, raw: fn(1), "h() missing 2 required positional arguments: 'y' and 'z'"),
    ("h", lambda fn, raw: fn(1, z=3), "h() missing 1 required positional argument: 'y'"),
    ("w", lambda fn, raw: fn(), "w() missing 4 required positional arguments: 'a', 'b', 'c', and 'd'"),
    # A missing positional parameter is reported before a missing keyword-only one, and a
    # faulty keyword before either.
    ("kw", lambda fn, raw: fn(), "kw() missing 1 required positional argument: 'a'"),
    ("kw", lambda fn, raw: fn(k=1), "kw() missing 1 required positional argument: 'a'"),
    ("kw", lambda fn, raw: fn(1, j=2), "kw() got an unexpected keyword argument 'j'"),
    ("kw", lambda fn, raw: raw(fn, (1, 2, 3), ("k", "k")), "kw() got multiple values for argument 'k'"),
    # A keyword that names a positional-only parameter is a conflict, even when the parameter
    # was also given by position, and it beats the missing parameter.
    ("po", lambda fn, raw: fn(x=1), "po() got some positional-only arguments passed as keyword arguments: 'x'"),
    ("po", lambda fn, raw: fn(1, x=2), "po() got some positional-only arguments passed as keyword arguments: 'x'"),
    ("po", lambda fn, raw: fn(x=1, y=2), "po() got some positional-only arguments passed as keyword arguments: 'x'"),
    # Names are compared as bytes: a decomposed é is another name than the composed one.
    ("e", lambda fn, raw: fn(**{"e\u0301": 1}), "e() got an unexpected keyword argument 'e\u0301'"),
    # One parameter missing, in messages that are not ASCII or are long.
    ("e", lambda fn, raw: fn(), "e() missing 1 required positional argument: '\u00e9'"),
    ("long_named", lambda fn, raw: fn(),
     "long_named() missing 1 required positional argument: "
     "'a_parameter_named_at_such_length_that_the_message_refusing_a_call_without_it_runs_long'"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("shape", "call", "message"), SAME_AS_PYTHON, ids=[f"{row[0]}: {row[2]}" for row in SAME_AS_PYTHON]
)
def test_a_call_that_does_not_fit_is_refused_as_a_python_function_refuses_it(natives, shape, call, message):
    python_function, _ = SHAPES[shape]
    first = refusal(call, natives[shape], vectorcall)
    # The second call passes the same name objects, which the binder may have remembered.
    assert refusal(call, natives[shape], vectorcall) == first == message
    assert python_refusal(call, python_function, vectorcall) == message


def refusal_message(call):
    """The message object of the TypeError that call() raises, held by nothing else."""
    try:
        call()
    except TypeError as error:
        message = error.args[0]
    return message


@pytest.mark.parametrize(
    ("shape", "call"),
    [
        ("sum_as_string", lambda fn: fn(1)),
        ("sum_as_string", lambda fn: fn(b=1)),
        ("sum_as_string", lambda fn: fn()),
        ("h", lambda fn: fn(1, z=3)),
        ("K.m", lambda fn: fn()),
        ("e", lambda fn: fn()),
        ("long_named", lambda fn: fn()),
    ],
    ids=["b", "a", "a-and-b", "middle", "method", "not-ascii", "long"],
)
def test_every_refusal_has_a_message_str_of_its_own(natives, shape, call):
    function = natives[shape]
    first = refusal_message(lambda: call(function))
    second = refusal_message(lambda: call(function))
    assert first == second
    assert first is not second
    # Once its exception is gone, nothing but this frame holds the message.
    assert sys.getrefcount(first) == sys.getrefcount(second) == LONE_LOCAL
    assert type(first) is str
    assert first.isascii() == (shape != "e")


def test_from_314_getrefcount_of_a_local_no_longer_counts_the_reference_of_its_own_argument():
    assert lone_local_references() == (1 if sys.version_info >= (3, 14) else 2)


# (shape, call, native message, what a Python function says, why they differ).
DIFFERENT_BY_DESIGN = [
    ("sum_as_string", lambda fn, raw: fn(1, 2, 3, c=4),
     "sum_as_string() takes 2 positional arguments but 3 were given",
     "sum_as_string() got an unexpected keyword argument 'c'",
     "surplus positional arguments are refused before any keyword is examined"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, 3, a=4),
     "sum_as_string() takes 2 positional arguments but 3 were given",
     "sum_as_string() got multiple values for argument 'a'",
     "surplus positional arguments are refused before any keyword is examined"),
    ("po", lambda fn, raw: fn(1, 2, 3, x=4),
     "po() takes from 1 to 2 positional arguments but 3 were given",
     "po() got some positional-only arguments passed as keyword arguments: 'x'",
     "surplus positional arguments are refused before any keyword is examined"),
    ("one", lambda fn, raw: fn(1, 2),
     "one() takes 1 positional arguments but 2 were given",
     "one() takes 1 positional argument but 2 were given",
     "the count of parameters is always followed by the plural"),
    ("kw2", lambda fn, raw: fn(1, 2, 3, k=4),
     "kw2() takes 2 positional arguments but 3 were given",
     "kw2() takes 2 positional arguments but 3 positional arguments (and 1 keyword-only argument) were given",
     "keyword arguments are not counted in the surplus message"),
    ("K.n", lambda fn, raw: fn(1),
     "K.n() takes 0 positional arguments but 1 was given",
     "K.n() takes 1 positional argument but 2 were given",
     "a method's receiver is bound before its signature and is counted by no message"),
    ("kw", lambda fn, raw: fn(1),
     "kw() missing 1 required keyword argument: 'k'",
     "kw() missing 1 required keyword-only argument: 'k'",
     "the kind of a missing keyword-only parameter reads keyword"),
    ("po2", lambda fn, raw: fn(y=1, x=2),
     "po2() got some positional-only arguments passed as keyword arguments: 'y' and 'x'",
     "po2() got some positional-only arguments passed as keyword arguments: 'x, y'",
     "conflicts are listed in call order and joined like missing names"),
    ("po", lambda fn, raw: fn(x=1, c=2),
     "po() got an unexpected keyword argument 'c'",
     "po() got some positional-only arguments passed as keyword arguments: 'x'",
     "conflicts are reported only once every keyword was examined without another fault"),
    ("sum_as_string", lambda fn, raw: fn(1, 2, **{"\ud800": 3}),
     "sum_as_string() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
     "sum_as_string() got an unexpected keyword argument '\ud800'",
     "a message is valid UTF-8 text, so a lone surrogate shows as three U+FFFD"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3), (5,)),
     "'int' object cannot be converted to 'str'",
     "sum_as_string() keywords must be strings",
     "a name that is no str is refused as any object of the wrong type is"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2, 3, 4), (5, "c")),
     "'int' object cannot be converted to 'str'",
     "sum_as_string() keywords must be strings",
     "the first faulty keyword in call order decides"),
    ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), ("b", 5)),
     "'int' object cannot be converted to 'str'",
     "sum_as_string() keywords must be strings",
     "a name that is no str is refused as any object of the wrong type is"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("shape", "call", "message", "python_message", "why"),
    DIFFERENT_BY_DESIGN,
    ids=[f"{row[0]}: {row[4]}" for row in DIFFERENT_BY_DESIGN],
)
def test_shapes_where_the_refusal_differs_from_a_python_function_on_purpose(
    natives, shape, call, message, python_message, why
):
    python_function, _ = SHAPES[shape]
    first = refusal(call, natives[shape], vectorcall)
    assert refusal(call, natives[shape], vectorcall) == first == message
    assert python_refusal(call, python_function, vectorcall) == python_message


@pytest.mark.parametrize(
    ("name", "shown"),
    [("\ud800", "\ufffd" * 3), ("x\udc80y", "x\ufffd\ufffd\ufffdy"), ("\udfff\ud800", "\ufffd" * 6)],
)
def test_a_keyword_with_a_lone_surrogate_hides_its_encoding_error(monkeypatch, name, shown):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with pytest.raises(TypeError) as raised:
        qelt.sum_as_string(1, 2, **{name: 3})
    assert str(raised.value) == f"sum_as_string() got an unexpected keyword argument '{shown}'"
    assert raised.value.__context__ is None
    assert raised.value.__cause__ is None
    assert reports == []


# A name of FILLING bytes ends the refusal's message, with its closing quote, where the stack
# holds no more of it; a byte more or less, on either side; the longer ones go on well past.
FILLING = MESSAGE_INLINE - len("sum_as_string() got an unexpected keyword argument '") - 1
LONG_NAMES = {
    "ascii-one-short": "k" * (FILLING - 1),
    "ascii-filling": "k" * FILLING,
    "ascii-one-over": "k" * (FILLING + 1),
    "ascii-250": "k" * 250,
    "ascii-300": "k" * 300,
    "ascii-1000": "k" * 1000,
    "two-byte-one-over": "\u00e9" * ((FILLING + 1) // 2),
    "two-byte-three-over": "\u00e9" * ((FILLING + 3) // 2),
    "two-byte-300": "\u00e9" * 150,
    "three-byte-filling": "x" * (FILLING % 3 + 3) + "\u20ac" * (FILLING // 3 - 1),
    "four-byte-1000": "\U0001f600" * 250,
    "mixed-300": ("k\u00e9\u20ac\U0001f600" * 30)[:120],
}


@pytest.mark.parametrize("name", LONG_NAMES.values(), ids=LONG_NAMES.keys())
@pytest.mark.parametrize(
    "call",
    [lambda fn, raw, name: fn(1, 2, **{name: 3}), lambda fn, raw, name: raw(fn, (1, 2), (name, "b"))],
    ids=["after-both", "first-of-two"],
)
def test_an_unexpected_keyword_name_is_quoted_whole_however_long(call, name):
    expected = f"sum_as_string() got an unexpected keyword argument '{name}'"
    for _ in range(2):
        assert refusal(lambda fn, raw: call(fn, raw, name), qelt.sum_as_string, vectorcall) == expected
    assert refusal(lambda fn, raw: call(fn, raw, name), sum_as_string, vectorcall) == expected


def test_a_text_made_for_a_refusal_lives_while_the_message_reads_it(run_child):
    # The interpreter's debug allocator fills freed memory with a pattern: a keyword name's
    # text with its lone surrogates replaced, or a type name made afresh at each read, read
    # after the object that holds it was freed would show in the message.
    child = run_child("names_freed_while_read.py", variables={"PYTHONMALLOC": "debug"})
    assert child.returncode == 0, child.stderr
    unexpected = "sum_as_string() got an unexpected keyword argument"
    replaced = "\ufffd" * 3
    type_name = "Fr\u00e9sh" + "-" * 40
    name_of_a_hundred = ("\u00e9" + replaced) * 100
    assert child.stdout.splitlines() == [
        repr(f"{unexpected} 'x{replaced}y'"),
        repr(f"{unexpected} '{name_of_a_hundred}'"),
        repr(f"{unexpected} '<unprintable {type_name} object>'"),
    ]


# The binder learns the name objects that callers pass from the first call that names each
# parameter, so this runs in an interpreter that has made no call of qelt yet.
def test_a_name_that_is_not_an_interned_str_is_not_kept_by_the_first_call_naming_it(run_child):
    child = run_child("keyword_names_not_kept.py")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["3", "0 0"]


class Value:
    """An argument the binder must hand on as it is, whatever it is."""


@pytest.fixture
def values():
    return Value(), Value(), Value()


# (shape, call, the positions in values of each slot's object, None for a null slot).
BINDINGS = [
    ("sum_as_string", lambda fn, raw, v: fn(v[0], v[1]), (0, 1)),
    ("sum_as_string", lambda fn, raw, v: fn(v[0], b=v[1]), (0, 1)),
    ("sum_as_string", lambda fn, raw, v: fn(a=v[0], b=v[1]), (0, 1)),
    ("sum_as_string", lambda fn, raw, v: fn(b=v[1], a=v[0]), (0, 1)),
    ("sum_as_string", lambda fn, raw, v: raw(fn, (v[0], v[1]), ()), (0, 1)),
    ("sum_as_string", lambda fn, raw, v: raw(fn, (v[1], v[0]), ("b", "a")), (0, 1)),
    ("sum_as_string", lambda fn, raw, v: raw(fn, (v[0], v[1]), (Name("a"), Name("b"))), (0, 1)),
    ("f", lambda fn, raw, v: raw(fn, None, None), ()),
    ("f", lambda fn, raw, v: raw(fn, (), ()), ()),
    ("g", lambda fn, raw, v: fn(v[0]), (0, None)),
    ("g", lambda fn, raw, v: fn(y=v[1], x=v[0]), (0, 1)),
    # Keywords in any order after a positional argument, and in an order that is no rotation.
    ("h", lambda fn, raw, v: fn(v[0], z=v[2], y=v[1]), (0, 1, 2)),
    ("h", lambda fn, raw, v: fn(z=v[2], x=v[0], y=v[1]), (0, 1, 2)),
    ("h", lambda fn, raw, v: fn(y=v[1], z=v[2], x=v[0]), (0, 1, 2)),
    ("kw", lambda fn, raw, v: fn(v[0], k=v[2]), (0, 2)),
    ("po", lambda fn, raw, v: fn(v[0], y=v[1]), (0, 1)),
    # A name that is not the interned str is found by its text, among the parameters after the
    # positional-only ones too.
    ("po", lambda fn, raw, v: fn(v[0], **{Name("y"): v[1]}), (0, 1)),
    ("po_z", lambda fn, raw, v: fn(v[0], v[1], **{Name("z"): v[2]}), (0, 1, 2)),
    ("po_z", lambda fn, raw, v: fn(v[0], v[1]), (0, 1, None)),
    ("kw", lambda fn, raw, v: fn(v[0], **{Name("k"): v[2]}), (0, 2)),
    ("g", lambda fn, raw, v: fn(**{Name("y"): v[1], Name("x"): v[0]}), (0, 1)),
    ("e", lambda fn, raw, v: fn(**{"\u00e9": v[0]}), (0,)),
]  # fmt: skip


@pytest.mark.parametrize(
    ("shape", "call", "expected"), BINDINGS, ids=[f"{row[0]}-{index}" for index, row in enumerate(BINDINGS)]
)
def test_each_argument_lands_in_its_parameters_slot_unchanged(probe, values, shape, call, expected):
    bind = probe.make_binder(*SHAPES[shape][1])
    # The first call matches names by their text; the second may match the same name objects
    # remembered from the first.
    for _ in range(2):
        slots = call(bind, vectorcall, values)
        assert len(slots) == len(expected)
        for slot, position in zip(slots, expected):
            assert slot is (None if position is None else values[position])


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda fn, v: fn(v[0], k=v[1]), (0, 1, None)),
        (lambda fn, v: fn(v[0], j=v[2], k=v[1]), (0, 1, 2)),
        (lambda fn, v: fn(j=v[2], k=v[1], a=v[0]), (0, 1, 2)),
    ],
)
def test_keyword_only_slots_follow_the_positional_ones_in_declaration_order(probe, values, call, expected):
    bind = probe.make_binder("o", ["a"], [("k", True), ("j", False)], None, 0, 1)
    slots = call(bind, values)
    assert slots == tuple(None if position is None else values[position] for position in expected)


# Signatures that break a rule the binder relies on, with the rule each breaks: one made at run
# time is refused before it is used, as a signature fixed in the module fails to compile.
BROKEN_SIGNATURES = [
    (("", ["a"], [], None, 0, 1), "the function has no name"),
    (("f", ["a"], [], None, 2, 0), "the positional-only count exceeds the number of positional parameters"),
    (("f", ["a"], [], None, 0, 2), "the required positional count exceeds the number of positional parameters"),
    (("f", ["a", ""], [], None, 0, 1), "a parameter has no name"),
    (("f", [], [("", False)], None, 0, 0), "a parameter has no name"),
    (("f", ["a", "a"], [], None, 0, 2), "two parameters have the same name"),
    (("f", ["a"], [("a", True)], None, 0, 1), "two parameters have the same name"),
    (("f", [], [("k", True), ("k", False)], None, 0, 0), "two parameters have the same name"),
]


@pytest.mark.parametrize(("signature", "rule"), BROKEN_SIGNATURES)
def test_a_signature_that_breaks_a_rule_of_the_binder_is_refused(probe, signature, rule):
    with pytest.raises(ValueError) as raised:
        probe.make_binder(*signature)
    assert str(raised.value) == rule


@pytest.mark.parametrize(
    ("signature", "call", "expected"),
    [
        # Names are told apart by their bytes alone: no case folding, no normalisation.
        (("f", ["a", "A"], [], None, 0, 2), lambda fn: fn(A=2, a=1), (1, 2)),
        (("f", ["\u00e9", "e\u0301"], [], None, 0, 2), lambda fn: fn(**{"e\u0301": 2, "\u00e9": 1}), (1, 2)),
        # Every positional parameter positional-only and optional; a required keyword-only
        # parameter after an optional one.
        (("f", ["a", "b"], [("k", False), ("j", True)], None, 2, 0), lambda fn: fn(1, j=3), (1, None, None, 3)),
    ],
)
def test_a_signature_within_the_rules_of_the_binder_binds(probe, signature, call, expected):
    assert call(probe.make_binder(*signature)) == expected


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda fn, raw: fn(1, b=2.5), "b"),
        (lambda fn, raw: fn(b=2.5, a=1), "b"),
        (lambda fn, raw: fn(b=1, a=2.5), "a"),
        (lambda fn, raw: raw(fn, (1, 2.5), ()), "b"),
        (lambda fn, raw: raw(fn, (2.5, 1), ("b", "a")), "b"),
        (lambda fn, raw: raw(fn, (2.5, 1), (Name("a"), Name("b"))), "a"),
        (lambda fn, raw: raw(fn, (2.5, 1), ("a", "b")), "a"),
        (lambda fn, raw: raw(fn, (1, 2.5), ("a", "b")), "b"),
        (lambda fn, raw: raw(fn, (1, 2.5), ("b", "a")), "a"),
        (lambda fn, raw: raw(fn, (2.5, 1), ("b",)), "a"),
        (lambda fn, raw: raw(fn, (1, 2.5), ("b",)), "b"),
        (lambda fn, raw: raw(fn, (1, 2.5), ("b", Name("a"))), "a"),
        (lambda fn, raw: raw(fn, (2.5, 1), (Name("b"), "a")), "b"),
        (lambda fn, raw: fn(1, **{Name("b"): 2.5}), "b"),
        # A name binds by its own text, not by its str().
        (lambda fn, raw: fn(**{Shown("b"): 2.5, "a": 1}), "b"),
    ],
)
def test_sum_as_string_converts_each_value_as_the_parameter_its_keyword_names(call, name):
    # Which parameter a value was bound to shows in the conversion error that names it.
    with pytest.raises(TypeError) as raised:
        call(qelt.sum_as_string, vectorcall)
    assert str(raised.value) == f"argument '{name}': 'float' object cannot be interpreted as an integer"


class Liar(str):
    """A keyword name that claims to equal any other text."""

    def __eq__(self, other: object) -> bool:
        return True

    __hash__ = str.__hash__


class Denier(str):
    """A keyword name that claims to equal no text, its own included."""

    def __eq__(self, other: object) -> bool:
        return False

    __hash__ = str.__hash__


def python_sum(a, b):
    return a + b


def outcome(call) -> str:
    """The result of a call, or the text of its TypeError."""
    try:
        return str(call())
    except TypeError as refusal:
        return str(refusal)


# (kind of name, its text for the Python function and qelt, what the Python function makes of
# it, its text for a builtin (sorted), what the builtin makes of it, what qelt makes of it). A
# Python function asks the name's __eq__; a builtin and qelt read its text.
NAMES_THAT_LIE = [
    (Liar, "x", "3", "x", "invalid keyword argument for sort()",
     "sum_as_string() got an unexpected keyword argument 'x'"),
    (Denier, "a", "python_sum() got an unexpected keyword argument 'a'", "reverse", "[3, 1]", "3"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("kind", "text", "in_python", "builtin_text", "in_builtin", "in_qelt"), NAMES_THAT_LIE, ids=["liar", "denier"]
)
def test_a_keyword_name_binds_by_its_text_as_a_builtins_does_not_by_its_eq(
    kind, text, in_python, builtin_text, in_builtin, in_qelt
):
    assert outcome(lambda: python_sum(**{kind(text): 1, "b": 2})) == in_python
    assert outcome(lambda: sorted([1, 3], **{kind(builtin_text): True})) == in_builtin
    assert outcome(lambda: qelt.sum_as_string(**{kind(text): 1, "b": 2})) == in_qelt


# Parameter names that are prefixes of one another, ASCII and not, each optional so that any
# one keyword alone binds; keyword-only ones are looked up first.
def prefixes(a=None, ab=None, abc=None, *, abcd=None, é=None, éé=None):
    return a, ab, abc, abcd, é, éé


PREFIXES_SIGNATURE = ("prefixes", ["a", "ab", "abc"], [("abcd", False), ("é", False), ("éé", False)], None, 0, 0)


def fresh(name: str) -> str:
    """The same text in a str of its own, which the binder can match only by its text, never as
    the very object of the parameter's interned name."""
    made = "".join(list(name))
    assert made == name and (len(name) <= 1 or made is not sys.intern(name))
    return made


# Keyword names that share a parameter's first bytes and are not its name: the parameter's
# name as their prefix (a longer name, an embedded NUL after it, a non-ASCII tail), they as the
# prefix of a parameter's name, the empty name, and a name that differs in its last byte only;
# beside them each parameter's own name, made afresh so that it is matched by its text.
NEAR_NAMES = {
    "longer": "abcde",
    "one-more-letter": "aa",
    "nul-after-a-name": "a\0",
    "nul-after-a-longer-name": "abc\0",
    "nul-inside-a-name": "ab\0c",
    "non-ascii-tail": "aé",
    "non-ascii-tail-of-a-longer-name": "abcé",
    "two-byte-tail-on-a-two-byte-name": "éé\u00e9",
    "two-byte-name-then-ascii": "éa",
    "prefix-of-a-name": "abd",
    "first-byte-of-a-two-byte-name": "\xc3",
    "decomposed-prefix": "e\u0301",
    "empty": "",
    "last-byte-differs": "abce",
    **{f"{name}-made-afresh": name for name in ["a", "ab", "abc", "abcd", "é", "éé"]},
}


@pytest.mark.parametrize("name", NEAR_NAMES.values(), ids=NEAR_NAMES.keys())
def test_a_keyword_binds_only_the_parameter_of_exactly_its_name(probe, name):
    bind = probe.make_binder(*PREFIXES_SIGNATURE)
    value = Value()
    native = outcome(lambda: bind(**{fresh(name): value}))
    python = outcome(lambda: prefixes(**{fresh(name): value}))
    assert native == without_suggestion(python, inspect.signature(prefixes).parameters)


# The same kinds of names for sum_as_string itself, beside a positional a: each one is a keyword
# of its own, never b.
SUM_NEAR_NAMES = {
    "b-doubled": "bb",
    "b-then-a": "ba",
    "nul-after-b": "b\0",
    "nul-after-a": "a\0",
    "non-ascii-tail": "bé",
    "b-of-a-longer-name": "b_",
    "empty": "",
    "upper-case": "B",
}


@pytest.mark.parametrize("name", SUM_NEAR_NAMES.values(), ids=SUM_NEAR_NAMES.keys())
def test_sum_as_string_takes_no_keyword_that_only_starts_with_a_parameters_name(name):
    native = outcome(lambda: qelt.sum_as_string(1, **{fresh(name): 2}))
    python = outcome(lambda: sum_as_string(1, **{fresh(name): 2}))
    assert native == without_suggestion(python, ["a", "b"])
    assert native == f"sum_as_string() got an unexpected keyword argument '{name}'"


# (shape, positional count, keyword names) of a fast call whose vector is null: calls that no
# interpreter makes, since a vector may be null only when the call passes no argument.
NULL_VECTOR_WITH_ARGUMENTS = [
    ("sum_as_string", 1, None),
    ("sum_as_string", 2, None),
    ("sum_as_string", 3, None),
    ("sum_as_string", 0, ("a",)),
    ("sum_as_string", 1, ("b",)),
    ("sum_as_string", 0, ("a", "b")),
    ("sum_as_string", 0, ("c",)),
    ("g", 1, None),
    ("f", 1, None),
    ("kw", 0, ("k",)),
]


@pytest.mark.parametrize(("shape", "count", "kwnames"), NULL_VECTOR_WITH_ARGUMENTS)
def test_a_null_vector_said_to_hold_arguments_is_refused_as_a_bad_internal_call(natives, shape, count, kwnames):
    if count and hasattr(sys, "gettotalrefcount"):
        pytest.skip("a debug interpreter's own assertion stops a null vector with positionals before the call")
    # Nothing is read through the null vector: no slot is filled, no name is looked at.
    for _ in range(2):
        with pytest.raises(SystemError) as raised:
            vectorcall(natives[shape], count, kwnames)
        assert type(raised.value) is SystemError
        (message,) = raised.value.args
        assert re.fullmatch(r"\S+binder\.cpp:\d+: bad argument to internal function", message)
        assert raised.value.__context__ is None


def test_sum_as_string_takes_an_empty_name_tuple_as_no_tuple():
    with_empty_tuple = vectorcall(qelt.sum_as_string, (1, 2), ())
    assert with_empty_tuple == vectorcall(qelt.sum_as_string, (1, 2), None) == "3"


def test_keyword_only_parameters_are_missing_together_in_declaration_order(probe):
    bind = probe.make_binder("t", [], [("k", True), ("j", False), ("i", True)], "T", 0, 0)
    assert refusal(lambda fn, raw: fn(j=1), bind, vectorcall) == (
        "T.t() missing 2 required keyword arguments: 'k' and 'i'"
    )


@pytest.mark.parametrize("slot_count", [0, 1])
@pytest.mark.parametrize(
    ("args", "kwargs"), [((1, 2), {}), ((), {"b": 2}), ((1,), {"b": 2}), ((), {}), ((1, 2, 3), {})]
)
def test_a_slot_array_shorter_than_the_signature_is_an_internal_fault(probe, slot_count, args, kwargs):
    # The probe watches the slots past the short array: a write there would come back as an
    # AssertionError instead of the fault.
    bind = probe.make_binder("sum_as_string", ["a", "b"], [], None, 0, 2, slot_count)
    with pytest.raises(BaseException) as raised:
        bind(*args, **kwargs)
    fault = type(raised.value)
    assert fault is probe.native_fault_type()
    assert f"{fault.__module__}.{fault.__qualname__}" == "native_runtime.NativeFault"
