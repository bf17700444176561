"""The calls of operator new that each refusal makes, counted by the operator-new shim: every
refusal of sum_as_string and of the binder, each made REPEATS times after a first call.

Run in a child interpreter with the shim preloaded:

    python children/refusal_allocations.py [--control]

Prints one JSON object: for each case, the calls of operator new during its first refusal and
during the repeats, and what it raised. With --control, the one case is a call that must ask
operator new for memory: one whose __index__ raises qelt's NativeFault, which qelt resumes
carrying its text natively. Imports neither qelt nor the probe when imported itself
(the test reads the cases' names from here).
"""

from __future__ import annotations

import json
import sys
from collections.abc import Callable

from helpers import Index, Raising

REPEATS = 100

# The binders of other signatures, as the binding tests build them: (function, positional
# names, keyword-only (name, required) pairs, owning class, positional-only count, required
# positional count).
SIGNATURES = {
    "f": ("f", [], [], None, 0, 0),
    "g": ("g", ["x", "y"], [], None, 0, 1),
    "h": ("h", ["x", "y", "z"], [], None, 0, 3),
    "kw": ("kw", ["a"], [("k", True)], None, 0, 1),
    "po": ("po", ["x", "y"], [], None, 1, 1),
    "K.m": ("m", ["x"], [], "K", 0, 1),
    "e": ("e", ["\u00e9"], [], None, 0, 1),
    "long_named": ("long_named", ["a_parameter_named_at_such_length_that_its_message_spills" * 8], [], None, 0, 1),
}


class Shown(str):
    """A keyword name whose str() is another text than its own."""

    def __str__(self) -> str:
        return "shown"


class Unprintable(str):
    """A keyword name whose str() fails, shown by a placeholder naming its type."""

    def __str__(self) -> str:
        raise ValueError("no text")


# (shape, call): call(function, vectorcall) makes the refused call; the shape names the
# function, sum_as_string itself or a binder of SIGNATURES.
CASES: dict[str, tuple[str, Callable]] = {
    # The binding refusals of sum_as_string.
    "missing both": ("sum_as_string", lambda fn, raw: fn()),
    "missing b": ("sum_as_string", lambda fn, raw: fn(1)),
    "missing a": ("sum_as_string", lambda fn, raw: fn(b=1)),
    "surplus": ("sum_as_string", lambda fn, raw: fn(1, 2, 3)),
    "multiple values": ("sum_as_string", lambda fn, raw: fn(1, a=2)),
    "unexpected keyword": ("sum_as_string", lambda fn, raw: fn(1, 2, c=3)),
    "unexpected keyword of a long name": ("sum_as_string", lambda fn, raw: fn(1, 2, **{"k" * 1000: 3})),
    "unexpected keyword shown by its str": ("sum_as_string", lambda fn, raw: fn(1, 2, **{Shown("c"): 3})),
    "unexpected keyword with a lone surrogate": ("sum_as_string", lambda fn, raw: fn(1, 2, **{"\ud800": 3})),
    # Six replacement characters, 18 bytes: more than a short text holds in place.
    "unexpected keyword of lone surrogates": ("sum_as_string", lambda fn, raw: fn(1, 2, **{"\ud800" * 6: 3})),
    "unexpected keyword whose str fails": ("sum_as_string", lambda fn, raw: fn(1, 2, **{Unprintable("c"): 3})),
    "keyword name not a str": ("sum_as_string", lambda fn, raw: raw(fn, (1, 2), (5,))),
    # Keywords only: a debug interpreter's own assertion stops a null vector with positionals.
    "null vector with keywords": ("sum_as_string", lambda fn, raw: raw(fn, 0, ("a",))),
    # The conversion refusals of sum_as_string.
    "float": ("sum_as_string", lambda fn, raw: fn(1.5, 2)),
    "str": ("sum_as_string", lambda fn, raw: fn(1, "2")),
    "None": ("sum_as_string", lambda fn, raw: fn(None, 2)),
    "__index__ returning non-int": ("sum_as_string", lambda fn, raw: fn(Index(2.5), 2)),
    "__index__ raising TypeError": ("sum_as_string", lambda fn, raw: fn(Raising(make=lambda: TypeError("no")), 2)),
    "__index__ raising another error": ("sum_as_string", lambda fn, raw: fn(Raising(make=lambda: KeyError("no")), 2)),
    "negative": ("sum_as_string", lambda fn, raw: fn(-1, 2)),
    "2**64": ("sum_as_string", lambda fn, raw: fn(1, 2**64)),
    "negative through __index__": ("sum_as_string", lambda fn, raw: fn(Index(-1), 2)),
    "2**64 through __index__": ("sum_as_string", lambda fn, raw: fn(1, Index(2**64))),
    # The binder's refusals in the shapes that sum_as_string does not have.
    "no positional parameters": ("f", lambda fn, raw: fn(1)),
    "a range of positional counts": ("g", lambda fn, raw: fn(1, 2, 3)),
    "three missing": ("h", lambda fn, raw: fn()),
    "keyword-only missing": ("kw", lambda fn, raw: fn(1)),
    "positional-only passed as keyword": ("po", lambda fn, raw: fn(x=1)),
    "a method's missing argument": ("K.m", lambda fn, raw: fn()),
    "non-ascii missing": ("e", lambda fn, raw: fn()),
    "a missing name that spills": ("long_named", lambda fn, raw: fn()),
}


def main(control: bool) -> None:
    import qelt
    import qelt_probe

    from helpers import qelt_native_fault, stderr_silenced, vectorcall
    from operator_new_shim import OperatorNewShim

    shim = OperatorNewShim()
    functions = {shape: qelt_probe.make_binder(*signature) for shape, signature in SIGNATURES.items()}
    functions["sum_as_string"] = qelt.sum_as_string
    cases = CASES
    if control:
        fault = qelt_native_fault()
        cases = {"resumed NativeFault": ("sum_as_string", lambda fn, raw: fn(Raising(make=lambda: fault("deep")), 2))}
    counts = {}
    with stderr_silenced():  # where a resumed NativeFault prints itself
        count_each(shim, functions, cases, vectorcall, counts)
    print(json.dumps(counts))


def count_each(shim, functions: dict, cases: dict, vectorcall: Callable, counts: dict) -> None:
    for name, (shape, call) in cases.items():
        function = functions[shape]

        def refused(function=function, call=call) -> str:
            try:
                call(function, vectorcall)
            except BaseException as refusal:  # what it raised is reported for the test to judge
                return type(refusal).__name__
            return "nothing"

        shim.arm()
        first = refused()
        at_first = shim.disarm()
        shim.arm()
        outcomes = {refused() for _ in range(REPEATS)}
        counts[name] = {"first": at_first, "repeats": shim.disarm(), "raised": sorted(outcomes | {first})}


if __name__ == "__main__":
    main("--control" in sys.argv[1:])
