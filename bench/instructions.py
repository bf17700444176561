"""Guards the instructions per call of a few calls of the installed qelt,
and those of qelt's own code in importing it, against the baseline kept in
bench/results/instruction_baseline.json.

    python bench/instructions.py [--update]

Counts each call named in the baseline under callgrind (callgrind.py: the
difference of N and 2N calls over N, with the hash seed fixed, so the figures
are exact and repeat from run to run), and qelt's own part of the import,
prints every count against its baseline, and fails when a call's rises more
than 2% above it, or the import's more than 3%. A count that fell well below
its baseline passes, with a word that the baseline can be tightened. --update
writes the counts measured now as the new baseline.

The guarded import counts qelt's own code that the import runs: the static
initialisers that the dynamic loader runs when it loads qelt's shared object
(and those of what it links), and PyInit_qelt, less the definition of the
module's functions (each one's function object, its names and its place in
__all__, and the release of what that leaves in the initialiser's call
scope). Each of the two is a dump of its own under callgrind, so finding the
module and the interpreter's own state leave it alone: it repeats exactly
from run to run and from folder to folder. Left out with the definitions,
which grow with each function added, is the loader's own work on the object:
its symbol lookups grow with each interpreter function that a new body
calls, its relocations with each pointer in the object's data, and the cost
of comparing the names it holds moves with where they lie in it. None of
them is a change of the path that loads and starts the module. The whole
import (`import qelt` less `pass`), the loading and the definitions are
printed beside it, unguarded.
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
# Where the interpreter loads an extension module's shared object and finds its initialiser;
# in it, where the dynamic loader runs the object's static initialisers and looks up a symbol
# (the interpreter loads with RTLD_NOW, so every symbol the module takes is looked up then).
LOADING = "_PyImport_FindSharedFuncptr"
STATIC_INITIALISERS = "_dl_init"
LOOKUPS = "_dl_lookup_symbol_x"
INITIALISER = "PyInit_qelt"
# Where the initialiser defines the functions, and where its call scope releases what they
# left there. The installed module keeps its symbols (.ci/instructions), so that callgrind can
# tell what runs there.
DEFINITIONS = "qelt::add_module_functions"
RELEASE = "qelt::detail::release_temporaries"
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


def _import_costs() -> tuple:
    """qelt's own part of the import, and what the whole import, the loading of the shared
    object, its symbol lookups and the definitions cost, for the listing."""
    regions = {LOADING: [STATIC_INITIALISERS, LOOKUPS], INITIALISER: [DEFINITIONS, RELEASE]}
    with tempfile.TemporaryDirectory() as peers:
        whole = callgrind.import_cost(Path(peers), {IMPORT: "qelt"}, parallel=callgrind.IMPORT_RUNS)[IMPORT]
        counts = callgrind.region_costs(Path(peers), "qelt", regions, parallel=callgrind.IMPORT_RUNS)
    missing = [function for function in regions if not counts[function][None]]
    if missing:
        sys.exit(f"instructions: the import ran none of {missing}: the guarded import cannot be counted")
    loading, initialiser = counts[LOADING], counts[INITIALISER]
    definitions = initialiser[DEFINITIONS] + initialiser[RELEASE]
    own = loading[STATIC_INITIALISERS] + initialiser[None] - definitions
    return own, whole, loading[None], loading[LOOKUPS], definitions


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
    counts[IMPORT], whole, loading, lookups, definitions = _import_costs()
    print(
        f"{IMPORT}, unguarded: {whole:.0f} in all (less a run of pass), of which {loading:.0f} load "
        f"qelt's shared object ({lookups:.0f} of them look up its symbols) and {definitions:.0f} define "
        f"its {len(qelt.__all__)} functions"
    )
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
