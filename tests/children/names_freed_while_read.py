"""Makes the refusals whose messages show a text that qelt reads from an object made for the
refusal alone: a keyword name's lone surrogates replaced, and a type name that the type's
metaclass makes afresh on each read; prints each message as its repr (test_argument_binding.py).
Run under PYTHONMALLOC=debug, which fills memory with a pattern once it is freed, so that a text
read after its object was freed shows.

    python names_freed_while_read.py
"""

from __future__ import annotations

import sys

import qelt


class Fresh(type):
    """Its classes' __qualname__ is a new str at each read, held by nobody but the reader."""

    def __getattribute__(cls, name: str) -> object:
        if name == "__qualname__":
            return "".join(["Fr\u00e9sh", "-" * 40])
        return super().__getattribute__(name)


class Name(str):
    """A keyword name whose str() fails, so that a message names it by its type."""

    def __str__(self) -> str:
        raise RuntimeError("no text")


class FreshName(Name, metaclass=Fresh):
    pass


sys.unraisablehook = lambda report: None
calls = [
    lambda: qelt.sum_as_string(1, 2, **{"x\udc80y": 3}),
    lambda: qelt.sum_as_string(1, 2, **{"\u00e9\udcff" * 100: 3}),
    lambda: qelt.sum_as_string(1, 2, **{FreshName("c"): 3}),
]
for call in calls:
    try:
        call()
    except TypeError as refusal:
        print(repr(str(refusal)))
