"""The calls every implementation is measured on, and how a call is timed.

The callgrind driver imports this module under callgrind in every run, so it
imports only what timing a call needs: start-up is paid in both the N and the
2N run, and cancels out, but it takes time.
"""

import builtins
import timeit


class Case:
    __slots__ = ("call", "kind", "label")

    def __init__(self, label: str, call: str, kind: str):
        self.label = label
        self.call = call  # the call as timed: f is the function, the arguments are constants
        self.kind = kind  # "success" or "error"

    def statement(self, function) -> str:
        """The timed statement. An error is caught by the except clause of the
        exception this implementation raises, as a caller would write it."""
        if self.kind == "success":
            return self.call
        return self.caught(raised_by(function, self.call))

    def caught(self, name: str) -> str:
        """The call inside a try whose except clause names the given exception."""
        return f"try:\n    {self.call}\nexcept {name}:\n    pass"


class NoRefusal(Exception):
    """The implementation returns where the case expects it to refuse."""


def raised_by(function, call: str) -> str:
    try:
        eval(call, {"f": function})
    except Exception as error:
        name = type(error).__name__
        if getattr(builtins, name, None) is not type(error):
            raise TypeError(f"{call} raised {type(error)!r}, which no builtin name catches") from error
        return name
    raise NoRefusal(call)


def refuses(function, case: Case) -> bool:
    """Whether the implementation can be timed on the case: an error case
    needs a call that raises (the empty dispatch never does)."""
    if case.kind == "success":
        return True
    try:
        raised_by(function, case.call)
    except NoRefusal:
        return False
    return True


CASES = (
    Case("f(1, 2)", "f(1, 2)", "success"),
    Case("f(2**64 - 1, 1)", "f(18446744073709551615, 1)", "success"),
    Case("f(a=1, b=2)", "f(a=1, b=2)", "success"),
    Case("f(b=2, a=1)", "f(b=2, a=1)", "success"),
    Case("f(1, b=2)", "f(1, b=2)", "success"),
    # Results of 13 and 20 digits, which allocate their str where one digit is cached.
    Case("f(10**12, 1)", "f(1000000000000, 1)", "success"),
    Case("f(10**19, 1)", "f(10000000000000000000, 1)", "success"),
    Case("f(1.5, 2) caught", "f(1.5, 2)", "error"),
    Case("f(1) caught", "f(1)", "error"),
    Case("f(1, 2, 3) caught", "f(1, 2, 3)", "error"),
    Case("f(1, c=3) caught", "f(1, c=3)", "error"),
    Case("f(-1, 0) caught", "f(-1, 0)", "error"),
)
SUCCESSES = tuple(c for c in CASES if c.kind == "success")
ERRORS = tuple(c for c in CASES if c.kind == "error")


def timer(stmt: str, **names) -> timeit.Timer:
    """A timeit.Timer whose statement sees each given name as a local, so that
    looking it up costs the same for every implementation and value."""
    setup = "; ".join(f"{name} = _{name}" for name in names)
    return timeit.Timer(stmt, setup=setup, globals={f"_{n}": v for n, v in names.items()})


def case_timer(case: Case, function) -> timeit.Timer:
    return timer(case.statement(function), f=function)


def dispatch_timer(case: Case, function) -> timeit.Timer:
    """The case's statement for a function that need not refuse it: an error
    call stands in a try as the others' do, whose except clause it never
    reaches when the function returns. For the empty dispatch, which refuses
    nothing, that is the cost of passing those arguments alone, so that
    subtracting it leaves what a refusal costs."""
    if case.kind == "success":
        return case_timer(case, function)
    return timer(case.caught("Exception"), f=function)


def magnitude_timer(function, digits: int) -> timeit.Timer:
    """f(x, 0) with an x, and so a result, of the given number of digits."""
    return timer("f(x, 0)", f=function, x=10 ** (digits - 1))


class _Nested:
    """An argument whose __index__ calls the function again, one level down."""

    def __init__(self, function, inner):
        self.function = function
        self.inner = inner

    def __index__(self):
        self.function(self.inner, 0)
        return 1


def nesting_timer(function, depth: int) -> timeit.Timer:
    """f(x, 0) where x's __index__ calls f again, depth levels deep."""
    argument = 1
    for _ in range(depth):
        argument = _Nested(function, argument)
    return timer("f(x, 0)", f=function, x=argument)
