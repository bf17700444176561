"""Runs one case of one implementation a given number of times, for callgrind.

Usage: callgrind_driver.py BUILD_DIR IMPLEMENTATION CASE_INDEX CALLS
The loop is timeit's own, as in the timed table, so both figures count the
same work.
"""

import sys
from pathlib import Path

from cases import CASES, timer
from implementations import load

build_dir, name, case, calls = sys.argv[1:]
function = load([name], Path(build_dir))[name]
timer(CASES[int(case)].stmt, f=function).timeit(int(calls))
