"""Instructions per call under callgrind, a figure that does not drift, and
what an import costs.

Each figure runs the driver for N and for 2N calls: start-up, imports and
set-up are the same in both runs, so the difference over N is one call's
share alone, the interpreter's loop and call dispatch included. A job is
(implementation, kind, value) as callgrind_driver.py takes them.
"""

import importlib.machinery
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

DRIVER = Path(__file__).with_name("callgrind_driver.py")
# Each import figure is the median of a few runs. The runs start in an empty
# folder of their own: the interpreter lists the folder it starts in while it
# looks for a module, so output files written there made each run cost more
# than the one before.
IMPORT_RUNS = 3
VALGRIND = shutil.which("valgrind")
# "1,234 (5.6%)  file:function [object]" in callgrind_annotate's listing.
# With debug information, code inlined into a function is listed under the
# file it came from, which is what tells apart the parts of one inlined entry.
_LINE = re.compile(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?([^\s:]+):(.+?)(?: \[\S+\])?$")


def _python(
    arguments: list,
    out: Path,
    first_path: Path | None,
    cwd: Path | None = None,
    interpreter: str = sys.executable,
    options: Iterable[str] = (),
) -> None:
    """This interpreter (or the one named) run under callgrind, with the given callgrind
    options, and with the given arguments."""
    # A fixed hash seed keeps dict and set layouts, and so their cost, alike
    # in the runs that are compared.
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    if first_path is not None:
        env["PYTHONPATH"] = str(Path(first_path).resolve())  # the run may start in another folder
    command = [VALGRIND, "--tool=callgrind", f"--callgrind-out-file={out}", *options, interpreter, *arguments]
    subprocess.run(command, env=env, cwd=cwd, check=True, capture_output=True)


def _record(build_dir: Path, job: tuple, calls: int, out: Path, first_path: Path | None) -> None:
    name, kind, value = job
    _python([str(DRIVER), str(build_dir), name, kind, str(value), str(calls)], out, first_path)


def _twice(build_dir: Path, job: tuple, calls: int, folder: Path, first_path=None) -> list:
    stem = ".".join(map(str, job)).replace(" ", "_")
    outs = [folder / f"{stem}.{n}.out" for n in (calls, 2 * calls)]
    for out, n in zip(outs, (calls, 2 * calls)):
        _record(build_dir, job, n, out, first_path)
    return outs


def _total(out: Path) -> int:
    for line in out.read_text().splitlines():
        if line.startswith(("totals:", "summary:")):
            return int(line.split()[1])
    raise ValueError(f"{out} holds no total")


def _named(name: str, function: str) -> bool:
    """Whether callgrind's name of a function is that of the function named: a C++ function's
    name goes on with its parameters, a compiler's copy of a function with a suffix (.isra.0),
    and the later levels of a recursion ('2) are counted in the first."""
    return name == function or name.startswith((f"{function}(", f"{function}."))


def _annotated(out: Path, inclusive: bool) -> list[str]:
    """The lines of callgrind_annotate's listing of every function of a run."""
    listing = subprocess.run(
        ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100", str(out)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return listing.splitlines()


def _inclusive(out: Path, function: str) -> int:
    """The instructions run inside the function named, and its copies (callgrind's inclusive
    cost), 0 when none ran."""
    return sum(
        int(match[1].replace(",", ""))
        for line in _annotated(out, inclusive=True)
        if (match := _LINE.match(line)) and _named(match[3], function)
    )


def _by_function(out: Path) -> dict:
    counts = {}
    for line in _annotated(out, inclusive=False):
        if match := _LINE.match(line):
            file = Path(match[2]).name
            where = match[3] if file == "???" else f"{file}: {match[3]}"
            counts[where] = counts.get(where, 0) + int(match[1].replace(",", ""))
    return counts


def per_call(
    build_dir: Path, jobs: list, calls: int, first_path: Path | None = None, parallel: int | None = None
) -> dict:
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


def _installed_side_by_side(build_dir: Path, modules: Iterable[str], folder: Path) -> str:
    """The interpreter of a fresh virtual environment in folder whose
    site-packages holds (as links) each module, found as this process finds
    it (qelt installed, a peer in the build folder): all are imported as a
    user's installed modules are, since where a module lies changes what
    finding it costs."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True, capture_output=True)
    interpreter = str(folder / "bin" / "python")
    where = "import sysconfig; print(sysconfig.get_paths()['purelib'])"
    site = Path(subprocess.run([interpreter, "-c", where], check=True, capture_output=True, text=True).stdout.strip())
    finder_path = [str(build_dir), *sys.path]
    for module in modules:
        module_spec = importlib.machinery.PathFinder.find_spec(module, finder_path)
        if module_spec is None or module_spec.origin is None:
            raise ImportError(f"{module} is not found, neither installed nor in {build_dir}")
        origin = Path(module_spec.origin)
        # A package is its folder.
        found = origin.parent if module_spec.submodule_search_locations else origin
        (site / found.name).symlink_to(found, target_is_directory=found.is_dir())
    return interpreter


def import_cost(build_dir: Path, modules: dict, parallel: int | None = None) -> dict:
    """Instructions that importing each module adds to a run of the
    interpreter: `python -c "import M"` less `python -c pass`, run from an
    empty folder by a virtual environment in whose site-packages every module,
    installed or built, lies side by side. modules maps a name to the module
    to import."""
    statements = {None: "pass", **{name: f"import {module}" for name, module in modules.items()}}
    runs = [(name, n) for name in statements for n in range(IMPORT_RUNS)]

    def measure(run):
        name, n = run
        out = Path(folder) / f"import.{statements[name].replace(' ', '_')}.{n}.out"
        _python(["-c", statements[name]], out, None, cwd=Path(start), interpreter=interpreter)
        return _total(out)

    with (
        tempfile.TemporaryDirectory() as folder,
        tempfile.TemporaryDirectory() as start,
        tempfile.TemporaryDirectory() as environment,
        ThreadPoolExecutor(parallel or os.cpu_count()) as pool,
    ):
        interpreter = _installed_side_by_side(build_dir, modules.values(), Path(environment))
        totals = dict(zip(runs, pool.map(measure, runs)))
    medians = {name: statistics.median(totals[name, n] for n in range(IMPORT_RUNS)) for name in statements}
    return {name: medians[name] - medians[None] for name in modules}


def _dumped_region(part: Path) -> str | None:
    """The function whose run a part of a callgrind output holds: the part that
    --dump-after=F ends began where F was entered (--dump-before=F)."""
    for line in part.read_text().splitlines():
        if line.startswith("desc: Trigger: --dump-after="):
            return line.removeprefix("desc: Trigger: --dump-after=")
    return None


def region_costs(build_dir: Path, module: str, regions: dict, parallel: int | None = None) -> dict:
    """The instructions that run inside given functions of the interpreter or
    of the module while `python -c "import M"` imports the module, run as
    import_cost runs it, each the median of a few runs.

    regions maps a function's symbol (as callgrind's --dump-before takes it) to
    the names of some functions it calls. For each region the result maps None
    to the instructions of every call of its function, and each name to those
    that run inside that function when called there (the module must keep its
    symbols). Each call of a region's function is a part of the output
    of its own, so nothing that runs before or after it, finding the module or
    starting the interpreter, is counted. A region's function may not run
    inside another's."""
    options = [f"--dump-{when}={function}" for function in regions for when in ("before", "after")]

    def measure(n):
        out = Path(folder) / f"regions.{n}.out"
        _python(["-c", f"import {module}"], out, None, cwd=Path(start), interpreter=interpreter, options=options)
        counts = {function: dict.fromkeys([None, *inner], 0) for function, inner in regions.items()}
        for part in [out, *Path(folder).glob(f"{out.name}.*")]:
            if (function := _dumped_region(part)) in counts:
                counts[function][None] += _total(part)
                for inner in regions[function]:
                    counts[function][inner] += _inclusive(part, inner)
        return counts

    with (
        tempfile.TemporaryDirectory() as folder,
        tempfile.TemporaryDirectory() as start,
        tempfile.TemporaryDirectory() as environment,
        ThreadPoolExecutor(parallel or os.cpu_count()) as pool,
    ):
        interpreter = _installed_side_by_side(build_dir, [module], Path(environment))
        runs = list(pool.map(measure, range(IMPORT_RUNS)))
    return {
        function: {key: statistics.median(run[function][key] for run in runs) for key in runs[0][function]}
        for function in regions
    }
