"""A successful call allocates nothing but its result str, and a refusal asks C++ for no memory.

A success's allocations are counted with allocator hooks over many calls made from native
code, so that nothing of a Python loop is counted with them; a refusal's calls of operator new
by the operator-new shim, in a child interpreter (children/refusal_allocations.py).
"""

from __future__ import annotations

import ctypes
import json
import subprocess
import sys

import pytest
import qelt

from helpers import child_program

refusals = child_program("refusal_allocations")

CALLS = 10_000
U64_MAX = 2**64 - 1


class Seven:
    def __index__(self) -> int:
        return 7


@pytest.fixture(scope="module")
def count_allocations(probe):
    return probe.count_allocations


def not_interned(text: str) -> str:
    """A fresh str equal to an ASCII text. Python code cannot make one of a single character:
    every operation hands back the interpreter's interned singleton, so it is built natively."""
    new = ctypes.pythonapi.PyUnicode_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_ssize_t, ctypes.c_uint32]
    # A compact ASCII str keeps its UTF-8 form in its own character data.
    data = ctypes.pythonapi.PyUnicode_AsUTF8
    data.restype, data.argtypes = ctypes.c_void_p, [ctypes.py_object]
    made = new(len(text), 127)
    ctypes.memmove(data(made), text.encode("ascii"), len(text))
    return made


@pytest.mark.parametrize(
    ("values", "kwnames", "result"),
    [
        ((1, 2), None, "3"),
        ((40, 2), None, "42"),
        ((U64_MAX, 1), None, "0"),
        ((U64_MAX, 0), None, str(U64_MAX)),
        ((2**40, 2**50), None, str(2**40 + 2**50)),
        ((1, 41), ("b",), "42"),
        ((40, 2), ("a", "b"), "42"),
        ((2, 40), ("b", "a"), "42"),
        ((True, True), None, "2"),
    ],
    ids=[
        "one-digit",
        "two-digits",
        "wraps-to-zero",
        "all-ones",
        "large",
        "b-by-keyword",
        "keywords",
        "keywords-reversed",
        "bools",
    ],
)
def test_a_successful_call_allocates_only_its_result(count_allocations, values, kwnames, result):
    function = qelt.sum_as_string
    assert function(*values[: len(values) - len(kwnames or ())],
                    **dict(zip(kwnames or (), values[len(values) - len(kwnames or ()):]))) == result  # fmt: skip
    # One-character results are the interpreter's cached strs, so they cost nothing at all.
    expected_per_call = 0 if len(result) == 1 else 1
    assert count_allocations(function, values, kwnames, CALLS) == expected_per_call * CALLS


def test_keyword_names_that_are_not_interned_allocate_nothing_either(count_allocations):
    names = (not_interned("a"), not_interned("b"))
    assert names == ("a", "b")
    assert all(sys.intern(name) is not name for name in names)
    assert qelt.sum_as_string(**{names[0]: 40, names[1]: 2}) == "42"
    assert count_allocations(qelt.sum_as_string, (40, 2), names, CALLS) == CALLS


def test_an_index_method_allocates_only_what_its_own_code_does(count_allocations):
    # __index__ returning a small int runs Python code, whose frame the interpreter keeps in a
    # preallocated stack; the call itself adds nothing to it.
    assert count_allocations(qelt.sum_as_string, (Seven(), 35), None, CALLS) == CALLS


def test_the_counter_sees_allocations_where_there_are_some(count_allocations):
    # A control, so that the counts above cannot read low by accident: each object() is one
    # new block (no free list keeps them), while str() of a str hands back the same one.
    assert count_allocations(object, (), None, CALLS) == CALLS
    assert count_allocations(str, ("x" * 100,), None, CALLS) == 0


# What each refusal raises: a TypeError unless named here.
RAISES = {
    "null vector with keywords": "SystemError",
    "__index__ raising another error": "KeyError",
    **dict.fromkeys(["negative", "2**64", "negative through __index__", "2**64 through __index__"], "OverflowError"),
}


@pytest.fixture(scope="module")
def operator_new_calls(new_shim_environment):
    """What the child counted of each case: one child for all of them."""
    completed = subprocess.run(
        [sys.executable, refusals.__file__], capture_output=True, text=True, env=new_shim_environment, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


@pytest.mark.parametrize("case", refusals.CASES)
def test_a_refusal_asks_cxx_for_no_memory(operator_new_calls, case):
    counted = operator_new_calls[case]
    assert counted["raised"] == [RAISES.get(case, "TypeError")]
    # The first refusal of a kind in the process, which may compose a message and keep it, and
    # each one after it.
    assert (counted["first"], counted["repeats"]) == (0, 0)


def test_the_shim_counts_the_calls_of_operator_new_a_native_fault_makes(run_child):
    # A control, so that the zeros above cannot come of a shim that counts nothing: a resumed
    # NativeFault carries its text natively, in memory of operator new.
    completed = run_child("refusal_allocations.py", "--control", new_shim=True)
    assert completed.returncode == 0, completed.stderr
    counted = json.loads(completed.stdout)["resumed NativeFault"]
    assert counted == {"first": 1, "repeats": refusals.REPEATS, "raised": ["NativeFault"]}
