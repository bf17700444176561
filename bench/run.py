"""The call-cost benchmark of qelt.sum_as_string against its peers.

    python3.12 bench/run.py

Builds the peers, times every implementation in this one process with
interleaved rounds, counts instructions per call under callgrind, measures
how the cost scales, prints the results as markdown and writes them, with a
bar chart, to bench/results/.
"""

import argparse
import datetime
import importlib.metadata
import os
import platform
import sys
from pathlib import Path

import build
import callgrind
import scaling
import targets
from cases import CASES, timer
from implementations import FLOOR, MODULES, load
from report import chart, markdown
from timing import interleaved, regroup

HERE = Path(__file__).resolve().parent
DEPTHS = range(0, 9)
THREADS = range(1, 9)
# Instructions do not drift, so a few points show the same shape as the timed rows.
COUNTED_DIGITS = (1, 2, 5, 10, 15, 20)
COUNTED_DEPTHS = (0, 1, 2, 4, 8)


def _progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def _cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def _meta(functions: dict) -> dict:
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": f"{os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), {_cpu_model()}",
        "interpreter": f"{platform.python_implementation()} {platform.python_version()}",
    }
    if "qelt" in functions:
        meta["qelt"] = f"{importlib.metadata.version('qelt')} from {sys.modules['qelt'].__file__}"
    return meta


def _arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100, help="interleaved rounds per call")
    parser.add_argument("--sample-ms", type=float, default=2.0, help="length of one timed sample")
    parser.add_argument("--callgrind-calls", type=int, default=20000,
                        help="N of the N and 2N runs under callgrind")
    parser.add_argument("--build-dir", type=Path, default=HERE / ".build")
    parser.add_argument("--results", type=Path, default=HERE / "results")
    parser.add_argument("--peers-only", action="store_true",
                        help="leave qelt out, to try the harness before qelt is installed")
    return parser.parse_args()


def _job_label(kind: str, value: int) -> str:
    if kind == "case":
        return f"`{CASES[value].label}`"
    if kind == "digits":
        return f"`f(x, 0)` with a {value}-digit x"
    return f"`f(x, 0)` nested {value} deep"


def _profiles(build_dir: Path, target_rows: list, counts: dict, calls: int):
    """For each job of a missed target, where qelt's instructions go, next to
    where the floor's go."""
    jobs = list(dict.fromkeys(t.job for t in targets.missed(target_rows) if t.job is not None))
    if not jobs:
        return [], ""
    # The installed wheel is stripped; a local build of the same source names
    # qelt's functions, and counting it too shows that it is the same code.
    _progress("building qelt with its symbols, for profiles")
    symbols = build.qelt_with_symbols(build_dir)
    local = callgrind.per_call(build_dir, [("qelt", *job) for job in jobs], calls, symbols)
    note = (f"qelt's profiles come from a local build of this repository that keeps its symbols "
            f"({os.path.relpath(symbols, build.REPOSITORY)}); it counts " + ", ".join(
                f"{local['qelt', *job]:.0f} instructions for {_job_label(*job)}"
                f" (installed: {counts['qelt', *job]:.0f})" for job in jobs) + ".")
    profiles = []
    for job in jobs:
        _progress(f"profiling {_job_label(*job)}")
        qelt = callgrind.profile(build_dir, ("qelt", *job), calls, symbols)
        floor = callgrind.profile(build_dir, (FLOOR, *job), calls)
        profiles.append((_job_label(*job), qelt, floor))
    return profiles, note


def main() -> None:
    args = _arguments()
    _progress(f"building the peers in {args.build_dir}")
    build_dir = build.peers(args.build_dir)
    names = [n for n in MODULES if not (args.peers_only and n == "qelt")]
    try:
        functions = load(names, build_dir)
    except ImportError as error:
        sys.exit(f"{error}: install qelt into this interpreter first "
                 "(python3.12 -m pip install .), or pass --peers-only")
    seconds = args.sample_ms / 1e3
    # The scaling figures follow qelt against the floor alone.
    pair = {n: functions[n] for n in ("qelt", FLOOR) if n in functions}

    _progress(f"timing {len(CASES)} calls of {len(names)} implementations")
    timers = {(c.label, n): timer(c.stmt, f=f) for c in CASES for n, f in functions.items()}
    times = regroup(interleaved(timers, args.rounds, seconds))

    _progress("timing the scaling with magnitude, nesting and threads")
    rounds = max(5, args.rounds // 3)
    results = {
        "magnitudes": scaling.magnitudes(pair, rounds, seconds),
        "nesting": scaling.nesting(pair, DEPTHS, rounds, seconds),
        "threads": scaling.threads(pair, THREADS, calls=200_000, repeats=11),
    }

    counts = None
    if callgrind.VALGRIND:
        _progress("counting instructions under callgrind")
        jobs = [(n, "case", i) for n in names for i in range(len(CASES))]
        jobs += [(n, "digits", d) for n in pair for d in COUNTED_DIGITS]
        jobs += [(n, "depth", d) for n in pair for d in COUNTED_DEPTHS]
        counts = callgrind.per_call(build_dir, jobs, args.callgrind_calls)
    else:
        _progress("valgrind not found: no instruction counts")

    target_rows = targets.check(times, counts) if "qelt" in functions else []
    profiles, note = [], ""
    if counts is not None and target_rows:
        profiles, note = _profiles(build_dir, target_rows, counts, args.callgrind_calls)

    meta = _meta(functions)
    text = markdown(meta, names, times, counts, target_rows, results, profiles, note)
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "call_cost.md").write_text(text + "\n")
    chart(names, times, f"sum_as_string call cost, {meta['date']}, {meta['machine']}",
          args.results / "call_cost.png")
    print(text)
    _progress(f"written to {args.results}/call_cost.md and call_cost.png")


if __name__ == "__main__":
    main()
