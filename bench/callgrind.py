"""Instructions per call under callgrind, a figure that does not drift.

Each figure runs the driver for N and for 2N calls: start-up, imports and
set-up are the same in both runs, so the difference over N is one call's
share alone, the interpreter's loop and call dispatch included. A job is
(implementation, kind, value) as callgrind_driver.py takes them.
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
# "1,234 (5.6%)  file:function [object]" in callgrind_annotate's listing.
# With debug information, code inlined into a function is listed under the
# file it came from, which is what tells apart the parts of one inlined entry.
_LINE = re.compile(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?([^\s:]+):(.+?)(?: \[\S+\])?$")


def _record(build_dir: Path, job: tuple, calls: int, out: Path, first_path: Path | None) -> None:
    # A fixed hash seed keeps dict and set layouts, and so their cost, alike
    # in both runs.
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    if first_path is not None:
        env["PYTHONPATH"] = str(first_path)
    name, kind, value = job
    command = [
        VALGRIND, "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
        str(DRIVER), str(build_dir), name, kind, str(value), str(calls),
    ]
    subprocess.run(command, env=env, check=True, capture_output=True)


def _twice(build_dir: Path, job: tuple, calls: int, folder: Path, first_path=None) -> list:
    stem = '.'.join(map(str, job)).replace(' ', '_')
    outs = [folder / f"{stem}.{n}.out" for n in (calls, 2 * calls)]
    for out, n in zip(outs, (calls, 2 * calls)):
        _record(build_dir, job, n, out, first_path)
    return outs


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
            file = Path(match[2]).name
            where = match[3] if file == "???" else f"{file}: {match[3]}"
            counts[where] = counts.get(where, 0) + int(match[1].replace(",", ""))
    return counts


def per_call(build_dir: Path, jobs: list, calls: int, first_path: Path | None = None,
             parallel: int | None = None) -> dict:
    """Instructions per call of each job, with up to parallel runs at once
    (every core by default). first_path, when given, is searched for modules
    before the installed ones."""
    def measure(job):
        single, double = _twice(build_dir, job, calls, Path(folder), first_path)
        return (_total(double) - _total(single)) / calls

    # Counts do not depend on timing, so the runs may share the machine.
    with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(parallel or os.cpu_count()) as pool:
        return dict(zip(jobs, pool.map(measure, jobs)))


def profile(build_dir: Path, job: tuple, calls: int, first_path: Path | None = None) -> dict:
    """Instructions per call of one job by function, from callgrind's self cost."""
    with tempfile.TemporaryDirectory() as folder:
        outs = _twice(build_dir, job, calls, Path(folder), first_path)
        single, double = map(_by_function, outs)
    return {f: (double[f] - single.get(f, 0)) / calls for f in double}


def profiles(build_dir: Path, runs: list, calls: int, parallel: int | None = None) -> list:
    """The profiles of several (job, first_path) runs, made side by side."""
    with ThreadPoolExecutor(parallel or os.cpu_count()) as pool:
        return list(pool.map(lambda run: profile(build_dir, run[0], calls, run[1]), runs))
