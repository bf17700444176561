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

import callgrind
import scaling
import targets
from build_peers import build
from cases import CASES, timer
from implementations import FLOOR, MODULES, load
from report import chart, markdown
from timing import interleaved, regroup

HERE = Path(__file__).resolve().parent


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
        module = sys.modules["qelt"]
        meta["qelt"] = f"{importlib.metadata.version('qelt')} from {module.__file__}"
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


def main() -> None:
    args = _arguments()
    _progress(f"building the peers in {args.build_dir}")
    build_dir = build(args.build_dir)
    names = [n for n in MODULES if not (args.peers_only and n == "qelt")]
    try:
        functions = load(names, build_dir)
    except ImportError as error:
        sys.exit(f"{error}: install qelt into this interpreter first "
                 "(python3.12 -m pip install .), or pass --peers-only")
    seconds = args.sample_ms / 1e3

    _progress(f"timing {len(CASES)} calls of {len(names)} implementations")
    timers = {(c.label, n): timer(c.stmt, f=f) for c in CASES for n, f in functions.items()}
    times = regroup(interleaved(timers, args.rounds, seconds))

    counts = None
    if callgrind.VALGRIND:
        _progress("counting instructions under callgrind")
        pairs = [(n, i) for n in names for i in range(len(CASES))]
        counts = callgrind.per_call(build_dir, pairs, args.callgrind_calls)
    else:
        _progress("valgrind not found: no instruction counts")

    target_rows = targets.check(times, counts) if "qelt" in functions else []

    pair = {n: functions[n] for n in ("qelt", FLOOR) if n in functions}
    rounds = max(5, args.rounds // 3)
    _progress("scaling with magnitude, nesting and threads")
    results = {
        "magnitudes": scaling.magnitudes(pair, rounds, seconds),
        "nesting": scaling.nesting(pair, range(0, 9), rounds, seconds),
        "threads": scaling.threads(pair, range(1, 9), calls=200_000, repeats=5),
    }

    # A missed target vs the floor comes with where qelt's instructions go,
    # next to where the floor's go for the same call.
    profiles = []
    if callgrind.VALGRIND:
        missed_cases = {what.split(":")[0] for what, *_ in targets.missed(target_rows)
                        if what.endswith("/ floor")}
        for index, case in enumerate(CASES):
            if case.label in missed_cases:
                _progress(f"profiling {case.label}")
                for name in ("qelt", FLOOR):
                    ranked = callgrind.profile(build_dir, name, index, args.callgrind_calls, 15)
                    profiles.append((case.label, name, ranked))

    meta = _meta(functions)
    text = markdown(meta, names, times, counts, target_rows, results, profiles)
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "call_cost.md").write_text(text + "\n")
    chart(names, times, f"sum_as_string call cost, {meta['date']}, {meta['machine']}",
          args.results / "call_cost.png")
    print(text)
    _progress(f"written to {args.results}/call_cost.md and call_cost.png")


if __name__ == "__main__":
    main()
