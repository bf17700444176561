"""Whether a peer behaves as qelt does, call for call: the benchmark times
the hand-tuned version as the limit of qelt's own behaviour, so it refuses to
time one that disagrees with qelt on any of these calls.

Each call is compared on its outcome: the result (the very object, for the
cached one-character strs), or the exception's type, arguments, cause,
context and __suppress_context__; the order of the __index__ calls it made;
and what reached the unraisable-exception hook.
"""

import sys


class _Index:
    """An argument whose __index__ logs its call, then returns a value or
    raises what a factory makes (a new exception on every call)."""

    def __init__(self, log: list, tag: str, value=None, raises=None):
        self.log, self.tag, self.value, self.raises = log, tag, value, raises

    def __index__(self):
        self.log.append(self.tag)
        if self.raises is not None:
            raise self.raises()
        return self.value


class _IntSub(int):
    pass


class _StrSub(str):
    pass


class _Unprintable(str):
    def __str__(self):
        raise ValueError("no text")


class _TypeErrorSub(TypeError):
    pass


class _UnprintableTypeError(TypeError):
    def __str__(self):
        raise RuntimeError("no text either")


def _chained():
    try:
        raise KeyError("the cause")
    except KeyError as cause:
        error = TypeError("chained")
        error.__cause__ = cause
        return error


def _surrogate_error():
    return TypeError("bad \udc80 text")


def _unprintable_type_error():
    error = TypeError("never shown")
    error.__class__ = _UnprintableTypeError
    return error


# (label, call): call(f, log) makes one call of f.
CALLS = [
    *[
        (f"f({a!r}, {b!r})", lambda f, log, a=a, b=b: f(a, b))
        for a, b in [
            (1, 2),
            (0, 0),
            (0, 9),
            (5, 5),
            (99, 1),
            (2**30 - 1, 1),
            (2**30, 0),
            (2**60 - 1, 0),
            (2**60, 0),
            (2**63, 0),
            (2**64 - 1, 0),
            (2**64 - 1, 1),
            (2**64 - 1, 2**64 - 1),
            (True, True),
            (False, 0),
            (10**12, 1),
            (10**19, 1),
            (123456789, 987654321),
        ]
    ],
    *[(f"f(10**{k}, 0)", lambda f, log, k=k: f(10**k, 0)) for k in range(20)],
    *[(f"f(10**{k} - 1, 0)", lambda f, log, k=k: f(10**k - 1, 0)) for k in range(1, 21)],
    ("f(int subclass, 1)", lambda f, log: f(_IntSub(41), 1)),
    ("f(__index__ 7, __index__ 2**64 - 1)", lambda f, log: f(_Index(log, "a", 7), _Index(log, "b", 2**64 - 1))),
    ("f(__index__ True, 0)", lambda f, log: f(_Index(log, "a", True), 0)),
    # Refused arguments.
    *[
        (f"f({a!r}, {b!r})", lambda f, log, a=a, b=b: f(a, b))
        for a, b in [
            (1.5, 2),
            (1, 1.5),
            ("1", 2),
            (None, None),
            (-1, 0),
            (0, -1),
            (-(2**30), 0),
            (-(2**62), 0),
            (2**64, 0),
            (0, 2**64),
            (2**90, 0),
            (-(2**90), 0),
        ]
    ],
    ("f(-1, __index__)", lambda f, log: f(-1, _Index(log, "b", 1))),
    ("f(1.5, __index__)", lambda f, log: f(1.5, _Index(log, "b", 1))),
    ("f(__index__ 1.5, 0)", lambda f, log: f(_Index(log, "a", 1.5), 0)),
    ("f(__index__ -5, 0)", lambda f, log: f(_Index(log, "a", -5), 0)),
    ("f(__index__ raises TypeError with a cause, 0)", lambda f, log: f(_Index(log, "a", raises=_chained), 0)),
    (
        "f(0, __index__ raises TypeError subclass)",
        lambda f, log: f(0, _Index(log, "b", raises=lambda: _TypeErrorSub("sub"))),
    ),
    (
        "f(__index__ raises ValueError, __index__)",
        lambda f, log: f(_Index(log, "a", raises=lambda: ValueError("v")), _Index(log, "b", 1)),
    ),
    (
        "f(__index__ raises TypeError with a lone surrogate, 0)",
        lambda f, log: f(_Index(log, "a", raises=_surrogate_error), 0),
    ),
    (
        "f(__index__ raises an unprintable TypeError, 0)",
        lambda f, log: f(_Index(log, "a", raises=_unprintable_type_error), 0),
    ),
    # Binding.
    ("f(a=1, b=2)", lambda f, log: f(a=1, b=2)),
    ("f(b=2, a=1)", lambda f, log: f(b=2, a=1)),
    ("f(1, b=2)", lambda f, log: f(1, b=2)),
    ("f()", lambda f, log: f()),
    ("f(1)", lambda f, log: f(1)),
    ("f(a=1)", lambda f, log: f(a=1)),
    ("f(b=1)", lambda f, log: f(b=1)),
    ("f(1, 2, 3)", lambda f, log: f(1, 2, 3)),
    ("f(1, 2, 3, 4)", lambda f, log: f(1, 2, 3, 4)),
    ("f(1, 2, 3, c=4)", lambda f, log: f(1, 2, 3, c=4)),
    ("f(1, a=2)", lambda f, log: f(1, a=2)),
    ("f(1, c=3)", lambda f, log: f(1, c=3)),
    ("f(1, 2, c=3)", lambda f, log: f(1, 2, c=3)),
    ("f(c=1)", lambda f, log: f(c=1)),
    ("f(1, a=2, c=3)", lambda f, log: f(1, a=2, c=3)),
    ("f(1, c=3, a=2)", lambda f, log: f(1, c=3, a=2)),
    ("f(A=1, b=2)", lambda f, log: f(A=1, b=2)),
    ("f(b=__index__, a=__index__)", lambda f, log: f(b=_Index(log, "b", 2), a=_Index(log, "a", 1))),
    ('f(1, 2, **{"it\'s": 3})', lambda f, log: f(1, 2, **{"it's": 3})),
    ("f(1, 2, **{lone surrogate: 3})", lambda f, log: f(1, 2, **{"\udc80": 3})),
    ("f(1, 2, **{non-ASCII: 3})", lambda f, log: f(1, 2, **{"é": 3})),
    ("f(**{str subclass 'a': 1}, b=2)", lambda f, log: f(**{_StrSub("a"): 1}, b=2)),
    ("f(1, **{str subclass 'c': 2})", lambda f, log: f(1, **{_StrSub("c"): 2})),
    ("f(1, **{unprintable name: 2})", lambda f, log: f(1, **{_Unprintable("z"): 2})),
    ("f(**{'a': 1, built 'b': 2})", lambda f, log: f(**{"a": 1, "".join(["b"]): 2})),
]


def _described(error):
    return None if error is None else (type(error), error.args)


def _outcome(function, call):
    """What one call did, as a comparable value."""
    log, unraisable = [], []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append((_described(report.exc_value), type(report.object).__name__))
    try:
        result = call(function, log)
    except Exception as error:  # noqa: BLE001 - the exception is the outcome compared
        outcome = (
            "raised",
            _described(error),
            _described(error.__cause__),
            _described(error.__context__),
            error.__suppress_context__,
        )
    else:
        outcome = ("returned", type(result), result, id(result) if len(result) == 1 else None)
    finally:
        sys.unraisablehook = hook
    return outcome, log, unraisable


def _handled(function, call):
    """The same call while an exception is being handled: it becomes the
    context of what the call raises."""
    try:
        raise LookupError("being handled")
    except LookupError:
        return _outcome(function, call)


def disagreements(reference, candidate) -> list:
    """Every call on which the candidate does not behave as the reference."""
    found = []
    for label, call in CALLS:
        for way in (_outcome, _handled):
            expected, got = way(reference, call), way(candidate, call)
            if expected != got:
                found.append(f"{label}: expected {expected!r}, got {got!r}")
                break
    return found
