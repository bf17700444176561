"""Calls sum_as_string once, by keywords whose names are equal to its parameters' interned names
but other objects, and prints the result and how much the first call naming each parameter
changed each name's reference count. Run in an interpreter that has made no call of qelt yet
(test_argument_binding.py)."""

from __future__ import annotations

import sys

import qelt


class Name(str):
    pass


# Equal to the interned names but other objects, that no other code holds.
fresh_a = "A".lower()
subclass_b = Name("b")
assert fresh_a == "a" and fresh_a is not sys.intern("a")
before = [sys.getrefcount(fresh_a), sys.getrefcount(subclass_b)]
# Mortal objects, whose counts a kept reference would change.
assert max(before) < 100
print(qelt.sum_as_string(**{fresh_a: 1, subclass_b: 2}))
print(sys.getrefcount(fresh_a) - before[0], sys.getrefcount(subclass_b) - before[1])
