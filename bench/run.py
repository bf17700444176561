"""The call-cost benchmark of qelt.sum_as_string against its peers.

    .venv/bin/python bench/run.py

Builds the peers, checks that the hand-tuned peer behaves as qelt does,
times every implementation in this one process with interleaved rounds,
counts instructions per call and per import under callgrind, measures how
the cost scales and how much C stack a nested call takes, prints the results
as markdown and writes them, with a chart, to bench/.results/ (bench/results/,
the committed copy, and the README's cost summary, with --update-results: the
times of a busy run are left out of those).

    .venv/bin/python bench/run.py --limit-only

counts the instructions per call of qelt, the empty dispatch and the
hand-tuned version alone, with qelt less the empty dispatch, and what
importing each costs: plain C peers, no binding library, for any interpreter
qelt builds for.
"""

import argparse
import datetime
import importlib.metadata
import os
import platform
import sys
import time
from pathlib import Path

import agreement
import build
import callgrind
import scaling
import stack
import targets
from cases import CASES, case_timer, refuses
from implementations import BY_NAME, EMPTY, NAMES, REFERENCE, load
from report import WITHHELD, chart, limit_markdown, markdown, replace_summary, summary
from timing import interleaved, regroup, spread

HERE = Path(__file__).resolve().parent
DEPTHS = range(9)
THREADS = range(1, 9)
# Instructions do not drift, so a few points show the same shape as the timed rows.
COUNTED_DIGITS = (1, 2, 5, 10, 13, 20)
COUNTED_DEPTHS = (0, 1, 2, 4, 8)
# The rounds' spread (interquartile range over median) above which the
# machine was busy enough to blur the ratios.
BUSY_SPREAD = 0.05
# Whose import is counted: qelt beside a plain C module and the libraries.
IMPORTED = ("qelt", EMPTY, REFERENCE, "nanobind", "pybind11", "Cython")
# Beside the limit alone, the plain C peers.
LIMIT_IMPORTED = ("qelt", EMPTY, REFERENCE)
README = HERE.parent / "README.md"


_START = time.monotonic()


def _progress(text: str) -> None:
    print(f"[{time.monotonic() - _START:4.0f} s] {text}", file=sys.stderr, flush=True)


def _cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def _meta(functions: dict) -> dict:
    meta = {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": f"{os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), {_cpu_model()}",
        "load average at the start": " ".join(f"{x:.1f}" for x in os.getloadavg()),
        "interpreter": f"{platform.python_implementation()} {platform.python_version()}",
    }
    if "qelt" in functions:
        meta["qelt"] = f"{importlib.metadata.version('qelt')} from {_where(Path(sys.modules['qelt'].__file__))}"
    return meta


def _where(library: Path) -> str:
    """Where the measured qelt lies, without the folders of this machine: within the running
    environment (an installed build) or not (an editable one, say)."""
    try:
        return f"{library.relative_to(sys.prefix)} in the running environment"
    except ValueError:
        return f"{library.name}, outside the running environment"


def _interpreter_tag() -> str:
    """The interpreter's version with its ABI flags (3.14.10, 3.14.10d for a
    debug build): what the limit-only figures and builds are kept by."""
    return platform.python_version() + sys.abiflags


def _arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100, help="interleaved rounds per call")
    parser.add_argument("--sample-ms", type=float, default=2.0, help="length of one timed sample")
    parser.add_argument("--callgrind-calls", type=int, default=10000, help="N of the N and 2N runs under callgrind")
    parser.add_argument(
        "--jobs", type=int, default=os.cpu_count(), help="callgrind runs at once (default: one per core)"
    )
    parser.add_argument(
        "--build-dir",
        type=Path,
        help="where the peers are built (default: bench/.build, and with "
        "--limit-only a folder in it for each interpreter)",
    )
    parser.add_argument(
        "--update-results",
        action="store_true",
        help="write to bench/results/, the copy kept in the repository, and the "
        "README's cost summary; a busy run's times are left out",
    )
    parser.add_argument("--results", type=Path, help="write here (default: bench/.results/, untracked)")
    parser.add_argument(
        "--peers-only", action="store_true", help="leave qelt out, to try the harness before qelt is installed"
    )
    parser.add_argument(
        "--limit-only",
        action="store_true",
        help="instructions per call of qelt, the empty dispatch and the hand-tuned "
        "version alone, and qelt less the empty dispatch; needs valgrind but "
        "no binding library; writes limit_cost_VERSION.md",
    )
    args = parser.parse_args()
    if args.limit_only and (args.update_results or args.peers_only):
        parser.error(
            "--limit-only measures qelt beside the limit, and the kept results come "
            "from a whole run: it takes neither --update-results nor --peers-only"
        )
    if args.build_dir is None:
        args.build_dir = HERE / ".build"
        if args.limit_only:
            # Run after run on several interpreters, each keeps a build of its own.
            args.build_dir /= f"limit-{_interpreter_tag()}"
    # Children of the run start in other folders (the stack probe's, callgrind's).
    args.build_dir = args.build_dir.resolve()
    if args.results is None:
        args.results = HERE / ("results" if args.update_results else ".results")
    return args


def _job_label(kind: str, value: int) -> str:
    if kind == "case":
        return f"`{CASES[value].label}`"
    if kind == "digits":
        return f"`f(x, 0)` with a {value}-digit x"
    return f"`f(x, 0)` nested {value} deep"


def _check_agreement(functions: dict) -> None:
    """The hand-tuned version is the limit of qelt's behaviour only while it
    has that behaviour: time nothing if it differs."""
    found = agreement.disagreements(functions["qelt"], functions[REFERENCE])
    if found:
        sys.exit(f"the {REFERENCE} peer behaves differently from qelt, so it is not timed:\n  " + "\n  ".join(found))
    _progress(
        f"the {REFERENCE} peer agrees with qelt on {len(agreement.CALLS)} calls, plain and while handling an exception"
    )


def _busy_warning(samples: dict) -> str | None:
    spreads = sorted(spread(s) for s in samples.values())
    typical = spreads[len(spreads) // 2]
    if typical <= BUSY_SPREAD:
        return None
    return (
        f"**The machine was busy**: the rounds' spread (interquartile range over median) is "
        f"{typical:.1%} for the typical call, above {BUSY_SPREAD:.0%}; the times, unlike the "
        f"instruction counts, are blurred. Load average now: " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + "."
    )


def _profiles(build_dir: Path, target_rows: list, counts: dict, calls: int, parallel: int):
    """For each call of a missed target, where qelt's instructions go, next to
    where the hand-tuned version's go."""
    jobs = list(dict.fromkeys(t.job for t in targets.missed(target_rows) if t.job and t.job[0] == "case"))
    if not jobs:
        return [], ""
    # The installed wheel is stripped; a local build of the same source names
    # qelt's functions, and its count, next to the installed one's, shows that
    # it is the same code.
    _progress("building qelt with its symbols, for profiles")
    symbols = build.qelt_with_symbols(build_dir)
    _progress(f"profiling {len(jobs)} calls")
    runs = [(("qelt", *job), symbols) for job in jobs] + [((REFERENCE, *job), None) for job in jobs]
    found = callgrind.profiles(build_dir, runs, calls, parallel)
    qelt, reference = found[: len(jobs)], found[len(jobs) :]
    note = (
        f"qelt's profiles come from a local build of this repository that keeps its symbols "
        f"({os.path.relpath(symbols, build.REPOSITORY)}); it counts "
        + ", ".join(
            f"{sum(profile.values()):.0f} instructions for {_job_label(*job)} (installed: {counts['qelt', *job]:.0f})"
            for job, profile in zip(jobs, qelt)
        )
        + "."
    )
    return [(_job_label(*job), q, r) for job, q, r in zip(jobs, qelt, reference)], note


def _load(names: list, build_dir: Path) -> dict:
    try:
        return load(names, build_dir)
    except ImportError as error:
        sys.exit(f"{error}: install qelt into this interpreter first (.venv/bin/pip install .), or pass --peers-only")


def _limit_only(args) -> None:
    """qelt beside the limit alone, in instructions, on whichever interpreter
    runs this: the empty dispatch is what that interpreter's call costs."""
    if not callgrind.VALGRIND:
        sys.exit("--limit-only counts instructions: valgrind is needed (apt-get install valgrind)")
    _progress(f"building the plain C peers in {args.build_dir}")
    build_dir = build.peers(args.build_dir, bindings=False)
    functions = _load(["qelt", EMPTY, REFERENCE], build_dir)
    _check_agreement(functions)
    _progress(f"counting instructions under callgrind, {args.jobs} runs at once")
    jobs = [(n, "case", i) for i in range(len(CASES)) for n in ("qelt", REFERENCE)]
    jobs += [(EMPTY, "dispatch", i) for i in range(len(CASES))]
    counts = callgrind.per_call(build_dir, jobs, args.callgrind_calls, parallel=args.jobs)
    _progress("counting what an import costs under callgrind")
    imports = callgrind.import_cost(build_dir, {n: BY_NAME[n].module for n in LIMIT_IMPORTED}, parallel=args.jobs)
    text = limit_markdown(_meta(functions), counts, imports)
    args.results.mkdir(parents=True, exist_ok=True)
    # One file per interpreter, so that runs on several sit side by side.
    path = args.results / f"limit_cost_{_interpreter_tag()}.md"
    path.write_text(text + "\n")
    print(text)
    _progress(f"written to {path}")


def main() -> None:
    args = _arguments()
    if args.limit_only:
        _limit_only(args)
        return
    _progress(f"building the peers in {args.build_dir}")
    build_dir = build.peers(args.build_dir)
    names = [n for n in NAMES if not (args.peers_only and n == "qelt")]
    functions = _load(names, build_dir)
    if "qelt" in functions:
        _check_agreement(functions)
    seconds = args.sample_ms / 1e3
    # Nesting and threads follow qelt against the hand-tuned version alone.
    pair = {n: functions[n] for n in ("qelt", REFERENCE) if n in functions}
    # The empty dispatch refuses nothing, so it has no error figures.
    timed = [(c, n) for c in CASES for n in names if refuses(functions[n], c)]

    _progress(f"timing {len(CASES)} calls of {len(names)} implementations")
    samples = interleaved({(c.label, n): case_timer(c, functions[n]) for c, n in timed}, args.rounds, seconds)
    times = regroup(samples)
    busy = _busy_warning(samples)

    _progress("timing the scaling with the result's digits, nesting and threads")
    rounds = max(5, args.rounds // 3)
    results = {
        "magnitudes": scaling.magnitudes(functions, rounds, seconds),
        "nesting": scaling.nesting(pair, DEPTHS, rounds, seconds),
        "threads": scaling.threads(pair, THREADS, calls=200_000, repeats=11),
    }
    _progress("nesting through __index__ on a thread with a 512 KiB stack, one child per implementation")
    nesting = stack.nesting(build_dir, [n for n in names if n != EMPTY])

    counts = imports = None
    if callgrind.VALGRIND:
        _progress(f"counting instructions under callgrind, {args.jobs} runs at once")
        jobs = [(n, "case", CASES.index(c)) for c, n in timed]
        jobs += [(n, "digits", d) for n in names for d in COUNTED_DIGITS]
        jobs += [(n, "depth", d) for n in pair for d in COUNTED_DEPTHS]
        counts = callgrind.per_call(build_dir, jobs, args.callgrind_calls, parallel=args.jobs)
        _progress("counting what an import costs under callgrind")
        imported = {n: BY_NAME[n].module for n in IMPORTED if n in names}
        imports = callgrind.import_cost(build_dir, imported, parallel=args.jobs)
    else:
        _progress("valgrind not found: no instruction counts")

    # A busy run's times are blurred: the kept copy takes its instruction counts alone.
    withheld = busy is not None and args.update_results
    if withheld:
        if counts is None:
            sys.exit(
                f"{busy.replace('**', '')}\nNothing is written: without valgrind this run has "
                "no instruction counts, and the times of a busy run are not published."
            )
        times = results = None
    target_rows = targets.check(times, counts, nesting) if "qelt" in functions else []
    profiles, note = [], ""
    if counts is not None and target_rows:
        profiles, note = _profiles(build_dir, target_rows, counts, args.callgrind_calls, args.jobs)

    meta = _meta(functions)
    text = markdown(meta, names, times, counts, target_rows, results, nesting, imports, profiles, note, busy)
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "call_cost.md").write_text(text + "\n")
    what = "instructions" if counts is not None else "time"
    chart(
        times,
        counts,
        f"Cost of one call of sum_as_string in {what}, {meta['date']}, {meta['machine']}",
        args.results / "call_cost.png",
    )
    print(text)
    if busy:
        _progress(busy.replace("**", ""))
    if withheld:
        _progress(WITHHELD)
    _progress(f"written to {args.results}/call_cost.md and call_cost.png")
    if args.update_results and counts is not None and "qelt" in functions:
        replace_summary(README, summary(meta, counts, imports))
        _progress(f"the cost summary in {README} rewritten from the same run")


if __name__ == "__main__":
    main()
