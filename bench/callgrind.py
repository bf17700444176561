"""Instructions per call under callgrind, a figure that does not drift.

Each figure runs the driver for N and for 2N calls: start-up, imports and
set-up are the same in both runs, so the difference over N is one call's
share alone, the interpreter's loop and call dispatch included.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

DRIVER = Path(__file__).with_name("callgrind_driver.py")
VALGRIND = shutil.which("valgrind")
# "1,234 (5.6%)  file:function [object]" in callgrind_annotate's listing;
# a function inlined from several files is listed once for each of them.
_LINE = re.compile(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?[^\s:]+:(.+?)(?: \[\S+\])?$")


def _record(build_dir: Path, name: str, case: int, calls: int, out: Path) -> None:
    # A fixed hash seed keeps dict and set layouts, and so their cost, alike
    # in both runs.
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    command = [
        VALGRIND, "--tool=callgrind", f"--callgrind-out-file={out}",
        sys.executable, str(DRIVER), str(build_dir), name, str(case), str(calls),
    ]
    subprocess.run(command, env=env, check=True, capture_output=True)


def _total(out: Path) -> int:
    for line in out.read_text().splitlines():
        if line.startswith(("totals:", "summary:")):
            return int(line.split()[1])
    raise ValueError(f"{out} holds no total")


def _by_function(out: Path) -> dict:
    listing = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out)],
        check=True, capture_output=True, text=True,
    ).stdout
    counts = {}
    for line in listing.splitlines():
        if match := _LINE.match(line):
            counts[match[2]] = counts.get(match[2], 0) + int(match[1].replace(",", ""))
    return counts


def _twice(build_dir: Path, name: str, case: int, calls: int, folder: Path):
    outs = [folder / f"{name}.{case}.{n}.out" for n in (calls, 2 * calls)]
    for out, n in zip(outs, (calls, 2 * calls)):
        _record(build_dir, name, case, n, out)
    return outs


def per_call(build_dir: Path, pairs: list, calls: int) -> dict:
    """Instructions per call for each (implementation, case index) pair."""
    def measure(pair):
        single, double = _twice(build_dir, *pair, calls, Path(folder))
        return (_total(double) - _total(single)) / calls

    # Counts do not depend on timing, so the runs may share the machine.
    with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(os.cpu_count()) as pool:
        return dict(zip(pairs, pool.map(measure, pairs)))


def profile(build_dir: Path, name: str, case: int, calls: int, top: int) -> list:
    """The functions that one call spends its instructions in, most first:
    (instructions per call, function) from callgrind's self cost."""
    with tempfile.TemporaryDirectory() as folder:
        single, double = map(_by_function, _twice(build_dir, name, case, calls, Path(folder)))
    share = {f: (double[f] - single.get(f, 0)) / calls for f in double}
    ranked = sorted(((cost, f) for f, cost in share.items() if cost >= 0.5), reverse=True)
    return ranked[:top]
