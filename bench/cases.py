"""The calls every implementation is measured on, and how a call is timed."""

import timeit
from dataclasses import dataclass


@dataclass(frozen=True)
class Case:
    label: str
    stmt: str
    kind: str  # "positional", "keyword" or "error": each kind has its own target


def _caught(call: str) -> str:
    return f"try:\n    {call}\nexcept TypeError:\n    pass"


CASES = (
    Case("f(1, 2)", "f(1, 2)", "positional"),
    Case("f(2**64 - 1, 1)", "f(18446744073709551615, 1)", "positional"),
    Case("f(a=1, b=2)", "f(a=1, b=2)", "keyword"),
    Case("f(b=2, a=1)", "f(b=2, a=1)", "keyword"),
    Case("f(1.5, 2) caught", _caught("f(1.5, 2)"), "error"),
    Case("f(1) caught", _caught("f(1)"), "error"),
)


def timer(stmt: str, **names) -> timeit.Timer:
    """A timeit.Timer whose statement sees each given name as a local, so that
    looking it up costs the same for every implementation and value."""
    setup = "; ".join(f"{name} = _{name}" for name in names)
    return timeit.Timer(stmt, setup=setup, globals={f"_{n}": v for n, v in names.items()})
