"""Guards the instructions per call of a few calls of the installed qelt,
and those of importing it, against the baseline kept in
bench/results/instruction_baseline.json.

    python bench/instructions.py [--update]

Counts each call named in the baseline under callgrind (callgrind.py: the
difference of N and 2N calls over N, with the hash seed fixed, so the figures
are exact and repeat from run to run), and the import (`import qelt` less
`pass`, the median of a few runs), prints every count against its baseline,
and fails when a call's rises more than 2% above it, or the import's more
than 3%. A count that fell well below its baseline passes, with a word that
the baseline can be tightened. --update writes the counts measured now as the
new baseline.

The guarded import leaves out the definition of the module's functions (each
one's function object, its names and its place in __all__): that grows with
every function added, which is no change of the path that loads and starts
the module. The whole import is printed beside it, unguarded.
Measure a non-editable install (.ci/instructions makes one): the call is the
same, but an editable one rebuilds itself on import under callgrind.
"""

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

import qelt

import callgrind
from cases import CASES

BASELINE = Path(__file__).resolve().parent / "results" / "instruction_baseline.json"
# Above this a rise fails; below the fall a refresh is suggested.
RISE = 0.02
IMPORT_RISE = 0.03
FALL = 0.05
IMPORT = "import qelt"
WHOLE_IMPORT = "import qelt, whole"
# Where the initialiser defines the functions. The installed module keeps its symbols
# (.ci/instructions), so that callgrind can tell what runs there.
DEFINITIONS = "qelt::add_module_functions("
REFRESH = "bash .ci/instructions --update"


def _measure(labels: list, calls: int) -> dict:
    by_label = {case.label: index for index, case in enumerate(CASES)}
    unknown = [label for label in labels if label not in by_label]
    if unknown:
        sys.exit(f"instructions: the baseline names calls that bench/cases.py does not: {unknown}")
    jobs = [("qelt", "case", by_label[label]) for label in labels]
    # The folder the driver puts first on sys.path for the peers: empty, so
    # that qelt is the installed one.
    with tempfile.TemporaryDirectory() as peers:
        counts = callgrind.per_call(Path(peers), jobs, calls, parallel=len(os.sched_getaffinity(0)))
    return {label: counts[job] for label, job in zip(labels, jobs)}


def _import_cost(less: str | None = None) -> float:
    with tempfile.TemporaryDirectory() as peers:
        return callgrind.import_cost(Path(peers), {IMPORT: "qelt"}, parallel=callgrind.IMPORT_RUNS, less=less)[IMPORT]


def _compare(baseline: dict, counts: dict) -> bool:
    width = max(map(len, counts))
    print(f"{'call':<{width}}  baseline       now  change")
    risen = []
    for label, count in counts.items():
        kept = baseline[label]
        change = count / kept - 1
        rise = IMPORT_RISE if label == IMPORT else RISE
        note = ""
        if change > rise:
            risen.append(label)
            note = f"  more than {rise:.0%} above the baseline"
        elif change < -FALL:
            note = f"  well below the baseline: refresh it ({REFRESH})"
        print(f"{label:<{width}}  {kept:>8.0f}  {count:>8.0f}  {change:+6.1%}{note}")
    if risen:
        print(
            f"instructions: {len(risen)} of {len(counts)} calls cost more than the baseline allows; "
            f"if that is meant, refresh it ({REFRESH}) and say why in the commit"
        )
    return not risen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--update", action="store_true", help="write the counts measured now as the baseline")
    args = parser.parse_args()
    if callgrind.VALGRIND is None:
        sys.exit("instructions: valgrind is needed (apt-get install valgrind)")
    kept = json.loads(BASELINE.read_text())
    print(f"instructions: qelt from {qelt.__file__}, {kept['calls']} and {2 * kept['calls']} calls under callgrind")
    counts = _measure(list(kept["counts"]), kept["calls"])
    counts[IMPORT] = _import_cost(less=DEFINITIONS)
    whole = _import_cost()
    print(f"{WHOLE_IMPORT}: {whole:.0f}, of which {whole - counts[IMPORT]:.0f} define {len(qelt.__all__)} functions")
    if args.update:
        kept["import"] = round(counts.pop(IMPORT))
        kept["counts"] = {label: round(count) for label, count in counts.items()}
        BASELINE.write_text(json.dumps(kept, indent=2) + "\n")
        print(f"instructions: wrote {BASELINE}")
        for label, count in {**counts, IMPORT: kept["import"]}.items():
            print(f"{label}  {count:.0f}")
        return 0
    return 0 if _compare({**kept["counts"], IMPORT: kept["import"]}, counts) else 1


if __name__ == "__main__":
    sys.exit(main())
