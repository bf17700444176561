"""Imports qelt first in a subinterpreter, then twice in the main interpreter, then in the
subinterpreter again, and prints as JSON what each import gave (test_subinterpreters.py)."""

from __future__ import annotations

import json
import sys

import subinterpreters

IMPORT_IN_SUBINTERPRETER = """
try:
    import qelt
    report(qelt.sum_as_string({value}, 1))
except ImportError as error:
    report(str(error))
"""

sub = subinterpreters.create()
first = subinterpreters.run_in(sub, IMPORT_IN_SUBINTERPRETER.format(value=4))
main = []
for _ in range(2):
    try:
        import qelt  # noqa: F401

        main.append("imported")
    except ImportError as error:
        main.append(str(error))
later = subinterpreters.run_in(sub, IMPORT_IN_SUBINTERPRETER.format(value=6))
print(json.dumps({"first": first, "main": main, "listed": "qelt" in sys.modules, "later": later}))
