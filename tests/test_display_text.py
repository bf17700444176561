"""How objects appear inside messages: the text of an object's str, with its lone surrogates
replaced (display_text, lossy_text), the placeholder of an object that cannot be printed, and the
type name that a conversion error gives."""

from __future__ import annotations

import ctypes
import sys
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import Unprintable

REPLACEMENT = "\ufffd"
NO_TYPE_NAME = "<failed to extract type name>"


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


class Outer:
    class Inner(Unprintable):
        pass


class NotText:
    def __str__(self):
        return 5  # noqa: PLE0307 - the wrong type is the point


class SurrogateText:
    def __str__(self) -> str:
        return "x\udc80y"


def with_qualname(qualname: object) -> type:
    """An Unprintable subclass whose type answers __qualname__ with qualname, or raises an
    instance of it when it is an exception class."""

    class Meta(type):
        def __getattribute__(cls, name: str):
            if name != "__qualname__":
                return super().__getattribute__(name)
            if isinstance(qualname, type) and issubclass(qualname, BaseException):
                raise qualname("__qualname__ refused")
            return qualname

    return Meta("Odd", (Unprintable,), {})


def renamed(qualname: str) -> type:
    """An Unprintable subclass whose __qualname__ has been set to qualname."""
    cls = type("Renamed", (Unprintable,), {})
    cls.__qualname__ = qualname
    return cls


# --- display_text ---


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (42, "42"),
        ("", ""),
        ("naïve ✓", "naïve ✓"),
        (SurrogateText(), f"x{REPLACEMENT * 3}y"),
        (ValueError("a", 1), "('a', 1)"),
    ],
    ids=["int", "empty", "non-ascii", "lone-surrogate", "exception"],
)
def test_display_text_is_the_text_of_the_objects_str(probe, unraisable, value, text):
    assert probe.display_text(value) == text
    assert unraisable == []


@pytest.mark.parametrize(
    ("cls", "error_type", "text"),
    [
        (Unprintable, RuntimeError, "<unprintable Unprintable object>"),
        (Outer.Inner, RuntimeError, "<unprintable Outer.Inner object>"),
        (NotText, TypeError, "<unprintable NotText object>"),
        (renamed('it\'s "odd"\n' + "x" * 5000), RuntimeError, '<unprintable it\'s "odd"\n' + "x" * 5000 + " object>"),
    ],
    ids=["plain", "nested", "str-not-text", "inserted-unchanged"],
)
def test_an_object_whose_str_fails_is_named_by_its_type_and_reported_once(probe, unraisable, cls, error_type, text):
    value = cls()
    assert probe.display_text(value) == text
    (report,) = unraisable
    assert report.object is value
    assert type(report.exc_value) is error_type


# Types whose __qualname__ cannot stand in a message: it raises, is no str, or has no UTF-8.
UNREADABLE_QUALNAMES = pytest.mark.parametrize(
    "cls",
    [
        with_qualname(AttributeError),
        with_qualname(KeyError),
        with_qualname(5),
        renamed("lone \udc80"),
    ],
    ids=["unreadable", "raises-other", "not-a-str", "no-utf8"],
)


@UNREADABLE_QUALNAMES
def test_an_unprintable_object_whose_type_has_no_usable_qualname_is_an_unprintable_object(probe, unraisable, cls):
    value = cls()
    assert probe.display_text(value) == "<unprintable object>"
    # Only the failure of str() is reported; that of __qualname__ is discarded.
    (report,) = unraisable
    assert report.object is value and type(report.exc_value) is RuntimeError


@pytest.mark.parametrize("name", ["Unprintable", "x" * 5000], ids=["on-the-stack", "spilled"])
def test_a_placeholder_that_cannot_be_made_is_an_unprintable_object(probe, monkeypatch, native_fault, name):
    # Each allocation of the interpreter's failing in turn: the placeholder, or its memory when
    # it spills, failing loses the type's name and nothing else; only the probe's own result
    # str, which cannot fail to be made, faults. The reports of str()'s failure are dropped, so
    # that keeping them allocates nothing between the trials.
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    value = renamed(name)()
    _, _, count = probe.call_failing(probe.display_text, (value,), None, None, None)
    outcomes = []
    for number in range(count):
        text, error, _ = probe.call_failing(probe.display_text, (value,), None, number, number + 1)
        outcomes.append(text if error is None else (type(error), error.args))
    assert "<unprintable object>" in outcomes, outcomes
    assert set(outcomes) <= {
        f"<unprintable {name} object>",
        "<unprintable object>",
        (native_fault, ("Python API call failed",)),
    }, outcomes


# --- lossy_text ---


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", ""),
        ("plain ascii", "plain ascii"),
        ("naïve € 😀", "naïve € 😀"),
        ("\ud800", REPLACEMENT * 3),
        ("a\udfffb", f"a{REPLACEMENT * 3}b"),
        # Two halves of a pair in a str are still two lone surrogates.
        ("\ud83d\ude00", REPLACEMENT * 6),
        ("é\udc80€\ud800😀\udbff", f"é{REPLACEMENT * 3}€{REPLACEMENT * 3}😀{REPLACEMENT * 3}"),
    ],
    ids=["empty", "ascii", "non-ascii", "lone", "inside", "halves-of-a-pair", "mixed"],
)
def test_lossy_text_replaces_each_lone_surrogate_with_three_replacement_characters(probe, text, expected):
    assert probe.lossy_text(text) == expected.encode()


surrogates = st.integers(0xD800, 0xDFFF).map(chr)


@given(st.text(st.one_of(st.characters(exclude_categories=()), surrogates)))
def test_lossy_text_agrees_with_decoding_the_surrogate_escaped_bytes_with_replacement(probe, text):
    expected = text.encode("utf-8", "surrogatepass").decode("utf-8", "replace").encode()
    assert probe.lossy_text(text) == expected


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # The example the Unicode standard gives for maximal subparts.
        (b"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd"),
        (b"\xc0\xaf", REPLACEMENT * 2),
        (b"\xe0\x80\xaf", REPLACEMENT * 3),
        (b"\xed\xa0\x80", REPLACEMENT * 3),
        (b"\xf4\x90\x80\x80", REPLACEMENT * 4),
        (b"\xf5\x80", REPLACEMENT * 2),
        (b"\xe2\x82", REPLACEMENT),
        (b"\xf0\x9f\x98x", f"{REPLACEMENT}x"),
        (b"\xff\xfe", REPLACEMENT * 2),
        (b"\xf4\x8f\xbf\xbf", "\U0010ffff"),
    ],
    ids=["unicode-example", "overlong-2", "overlong-3", "surrogate", "beyond-max", "bad-lead",
         "truncated-3", "truncated-4", "never-valid", "largest"],
)  # fmt: skip
def test_ill_formed_utf8_is_replaced_by_maximal_subparts(probe, data, expected):
    assert probe.replace_ill_formed(data) == expected.encode()


@given(st.binary(max_size=64))
def test_replacing_ill_formed_utf8_agrees_with_the_interpreters_decoder(probe, data):
    assert probe.replace_ill_formed(data) == data.decode("utf-8", "replace").encode()


def interpreters_cut(data: bytes, precision: int) -> str:
    """The interpreter's own "%.{precision}s" of data, as a message holds it."""
    format_text = ctypes.pythonapi.PyUnicode_FromFormat
    format_text.argtypes, format_text.restype = [ctypes.c_char_p, ctypes.c_char_p], ctypes.py_object
    return format_text(f"%.{precision}s".encode(), data)


# A text's end, cut just after it or not at all: characters cut short, whole, ill-formed.
@pytest.mark.parametrize(
    "end",
    [b"ab\xc3", b"abc\xe2\x82", b"ab\xe2", b"a\xf0\x9f\x98", b"ab\xc0", b"ab\xed\xa0", b"ab\xe0\x80",
     b"ab\xf4\x90", b"ab\xf4\x8f", b"a\x80\x80", b"ab\xc3\xa9", b"abc\xc3\xa9\x80", b"\xe2\x82\xac\x80", b"\xf0"],
)  # fmt: skip
@pytest.mark.parametrize("after", [b"", b"zz"], ids=["at-its-end", "before-more"])
@pytest.mark.parametrize("beyond", [0, 1], ids=["at-the-precision", "short-of-it"])
def test_a_cut_text_is_what_the_interpreters_own_format_puts_in_a_message(probe, end, after, beyond):
    data, precision = end + after, len(end) + beyond
    cut = probe.formatted_cut(data, precision)
    assert cut.decode("utf-8", "replace") == interpreters_cut(data, precision)


@given(st.binary(max_size=24), st.integers(min_value=0, max_value=24))
def test_any_cut_text_agrees_with_the_interpreters_own_format(probe, data, precision):
    cut = probe.formatted_cut(data, precision)
    assert cut.decode("utf-8", "replace") == interpreters_cut(data, precision)


# --- conversion_error ---


def raise_conversion_error(probe, make_object, target, before_raise=None) -> TypeError:
    with pytest.raises(BaseException) as raised:
        probe.conversion_error(make_object, target, before_raise)
    assert type(raised.value) is TypeError
    return raised.value


@pytest.mark.parametrize(
    ("make_object", "target", "message"),
    [
        (lambda: 1.5, "str", "'float' object cannot be converted to 'str'"),
        (dict, "list", "'dict' object cannot be converted to 'list'"),
        (lambda: "text", "list", "'str' object cannot be converted to 'list'"),
        (Outer.Inner, "str", "'Outer.Inner' object cannot be converted to 'str'"),
        (renamed("odd 'name'"), "str", "'odd 'name'' object cannot be converted to 'str'"),
    ],
    ids=["float-to-str", "dict-to-list", "str-to-list", "nested-class", "inserted-unchanged"],
)
def test_conversion_error_names_the_objects_type_and_the_required_one(probe, make_object, target, message):
    assert raise_conversion_error(probe, make_object, target).args == (message,)


@UNREADABLE_QUALNAMES
@pytest.mark.parametrize("target", ["str", "list"])
def test_conversion_error_without_a_usable_type_name_says_so(probe, unraisable, cls, target):
    error = raise_conversion_error(probe, cls, target)
    assert error.args == (f"'{NO_TYPE_NAME}' object cannot be converted to '{target}'",)
    assert unraisable == []


def test_conversion_error_reads_the_type_name_when_it_is_raised(probe):
    cls = renamed("NameWhenMade")

    def rename() -> None:
        cls.__qualname__ = "NameWhenRaised"

    error = raise_conversion_error(probe, cls, "str", before_raise=rename)
    assert error.args == ("'NameWhenRaised' object cannot be converted to 'str'",)


def test_reading_a_type_name_for_a_message_leaves_its_reference_count_as_it_was(probe, unraisable):
    # Built at run time: an interned name would be immortal and show no count at all.
    cls = renamed(" ".join(["Counted", "type"]))
    name = cls.__qualname__
    references = sys.getrefcount(name)
    for _ in range(100):
        assert probe.display_text(cls()) == "<unprintable Counted type object>"
        raise_conversion_error(probe, cls, "str")
    assert sys.getrefcount(name) == references


def test_conversion_error_keeps_the_objects_type_but_not_the_object(probe):
    cls = type("Kept", (), {})
    made = []

    def make_object():
        instance = cls()
        made.append(weakref.ref(instance))
        return instance

    references = sys.getrefcount(cls)
    while_held = []

    def before_raise() -> None:
        while_held.append((made[0]() is None, sys.getrefcount(cls) - references))

    raise_conversion_error(probe, make_object, "list", before_raise)
    assert while_held == [(True, 1)]
    assert sys.getrefcount(cls) == references
