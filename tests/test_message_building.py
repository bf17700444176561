"""How the runtime builds the text of a message: appended part by part, on the stack while it
fits the bytes kept there (INLINE) and in memory of its own once it outgrows them; and how a
message that a refusal always gives the same is kept once composed, when it is ASCII of at most
the bytes a kept message holds (KEPT), so that each later refusal only copies it."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import KEPT_MESSAGE as KEPT
from helpers import MESSAGE_INLINE as INLINE


def encoded(parts: list[str | int]) -> list[bytes | int]:
    """The parts as the probe takes them: the UTF-8 of a text, an int as it is."""
    return [part.encode() if isinstance(part, str) else part for part in parts]


def joined(parts: list[str | int]) -> str:
    """The message that appending the parts in turn must give."""
    return "".join(map(str, parts))


# --- A message's text ---

SPILLS = {
    "empty": [],
    "fills-the-stack-buffer": ["a" * INLINE],
    "fills-it-in-parts": ["a" * (INLINE - 56), "b" * 55, "c"],
    "one-byte-over": ["a" * INLINE, "b"],
    "one-byte-over-in-one-part": ["a" * (INLINE + 1)],
    "crosses-from-inside": ["a" * (INLINE - 6), "b" * 10],
    "an-empty-part-when-full": ["a" * INLINE, ""],
    "appends-after-spilling": ["a" * (INLINE - 6), "b" * 10, "c", "d" * 300, "", "e", "f" * 40],
    "a-number-crosses": ["a" * (INLINE - 1), 42],
    "a-digit-after-spilling": ["a" * INLINE, 7],
    "numbers-after-spilling": ["a" * (INLINE + 44), 7, " and ", 2**63 - 1, "."],
    "non-ascii-after-spilling": ["a" * (INLINE + 44), "naïve → ✓ 😀", "z"],
    "a-character-of-two-bytes-crosses": ["a" * (INLINE - 1), "é"],
    "non-ascii-fills-then-spills": ["é" * (INLINE // 2), "€"],
}


@pytest.mark.parametrize("parts", SPILLS.values(), ids=SPILLS.keys())
def test_a_message_is_its_parts_joined_whether_it_fits_the_stack_or_outgrows_it(probe, parts):
    assert probe.message_text(*encoded(parts)) == joined(parts)


message_parts = st.lists(
    st.one_of(
        st.text(st.characters(exclude_categories=["Cs"]), max_size=150),
        st.integers(0, 2**63 - 1),
    ),
    max_size=32,
)


@given(message_parts)
def test_any_parts_make_the_message_of_their_joined_text(probe, parts):
    assert probe.message_text(*encoded(parts)) == joined(parts)


@pytest.mark.parametrize("length", [INLINE - 1, INLINE])
def test_a_message_that_fits_the_stack_buffer_takes_no_memory_but_its_str(probe, length):
    # Each call makes the message's str and nothing else: no memory of the message's own.
    calls = 100
    text = b"a" * length
    assert probe.count_allocations(probe.message_text, (text,), None, calls) == calls
    assert probe.count_allocations(probe.message_text, (text[:-1], b"b"), None, calls) == calls


def test_a_message_that_outgrows_the_stack_buffer_takes_memory_of_its_own(probe):
    # A control for the counts above: one byte more, and the message spills.
    calls = 100
    assert probe.count_allocations(probe.message_text, (b"a" * (INLINE + 1),), None, calls) == 2 * calls


# --- Whether a text is ASCII ---

# Bytes of no ASCII character, around the text and in it.
HIGH = bytes(range(0x80, 0x100))


@pytest.mark.parametrize("length", range(41))
def test_a_text_is_ascii_by_its_own_bytes_whatever_lies_around_it(probe, length):
    # The text is read in words of eight bytes: none may reach past either end.
    for before in range(9):
        data = HIGH[:before] + b"a" * length + HIGH[before : before + 9]
        assert probe.ascii_within(data, before, before + length), (before, length)


@pytest.mark.parametrize("length", range(1, 41))
def test_a_text_with_any_byte_of_no_ascii_character_is_not_ascii(probe, length):
    for position in range(length):
        for high in (0x80, 0xC3, 0xFF):
            data = b"a" * position + bytes([high]) + b"a" * (length - position - 1)
            assert not probe.ascii_within(b"a" * 9 + data + b"a" * 9, 9, 9 + length), (position, high)


# --- A kept message ---

KEEPS = {
    "one-byte": (["a"], True),
    "one-byte-short": (["a" * (KEPT - 1)], True),
    "exactly-the-limit": (["a" * KEPT], True),
    "the-limit-in-parts": (["a" * (KEPT - 20), "b" * 17, 42, "."], True),
    "one-byte-over": (["a" * (KEPT + 1)], False),
    "one-digit-over": (["a" * KEPT, 1], False),
    "spilled": (["a" * (INLINE + 1)], False),
    "every-byte-of-ascii-up-to-the-limit": ([bytes(range(KEPT)).decode()], True),
    "the-highest-ascii-byte": (["a" * 10, "\x7f"], True),
    "non-ascii-short": (["é"], False),
    "non-ascii-at-the-start": (["é", "a" * 100], False),
    "non-ascii-in-the-middle": (["a" * 50, "\x80", "a" * 50], False),
    "non-ascii-at-the-end": (["a" * 100, "€"], False),
    "non-ascii-of-the-limits-size": (["a" * (KEPT - 2), "é"], False),
}


@pytest.mark.parametrize(("parts", "kept"), KEEPS.values(), ids=KEEPS.keys())
def test_a_message_is_kept_byte_for_byte_only_when_it_is_ascii_that_fits_a_kept_message(probe, parts, kept):
    assert probe.kept_message(*encoded(parts)) == (joined(parts) if kept else None)


# --- Through a refusal that keeps its message ---


def missing_a(function: str) -> str:
    """The refusal of f(a) called without a, for a function named function."""
    return f"{function}() missing 1 required positional argument: 'a'"


def named_for(length: int, last: str = "") -> str:
    """A function name that makes the refusal missing_a gives length bytes long."""
    return "f" * (length - len(missing_a("")) - len(last.encode())) + last


def refusal(function) -> str:
    with pytest.raises(TypeError) as raised:
        function()
    (message,) = raised.value.args
    return message


@pytest.mark.parametrize(
    "function",
    [
        named_for(KEPT - 1),
        named_for(KEPT),
        named_for(KEPT + 1),
        named_for(INLINE),
        named_for(INLINE + 1),
        named_for(1000),
        "é",
        named_for(KEPT, last="é"),
        "é" * INLINE,
    ],
    ids=["one-byte-short-of-kept", "kept-bytes", "one-byte-over-kept", "inline-bytes", "one-byte-over-inline",
         "1000-bytes", "non-ascii", "non-ascii-of-kept-bytes", "non-ascii-spilled"],
)  # fmt: skip
def test_the_refusal_of_a_missing_argument_gives_the_same_text_at_every_call(probe, function):
    # The first refusal composes the message and keeps it if it can; the later ones copy what
    # was kept, or compose it again.
    bind = probe.make_binder(function, ["a"], [], None, 0, 1)
    assert [refusal(bind) for _ in range(3)] == [missing_a(function)] * 3
