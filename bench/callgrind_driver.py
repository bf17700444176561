"""Runs one measured call of one implementation a given number of times, for
callgrind.

Usage: callgrind_driver.py BUILD_DIR IMPLEMENTATION KIND VALUE CALLS
KIND is "case" (VALUE indexes the table's calls), "dispatch" (the same calls,
for a function that may return where the others refuse: cases.dispatch_timer),
"digits" or "depth", as in the scaling figures. The loop is timeit's own, as in
the timed figures, so both count the same work.
"""

import sys

from cases import CASES, case_timer, dispatch_timer, magnitude_timer, nesting_timer
from implementations import load

TIMERS = {
    "case": lambda f, index: case_timer(CASES[index], f),
    "dispatch": lambda f, index: dispatch_timer(CASES[index], f),
    "digits": magnitude_timer,
    "depth": nesting_timer,
}

build_dir, name, kind, value, calls = sys.argv[1:]
function = load([name], build_dir)[name]
TIMERS[kind](function, int(value)).timeit(int(calls))
