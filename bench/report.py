"""The benchmark's results as markdown tables and a chart."""

from pathlib import Path

from callgrind import IMPORT_RUNS
from cases import CASES
from implementations import BY_NAME, EMPTY, PEERS, REFERENCE
from stack import BUILTIN, STACK_SIZE
from timing import median, ratio, spread

PURE_PYTHON = "pure Python"
MISSING = "—"
WITHHELD = (
    "The times of this run are not published, since the machine was busy: only the "
    "instruction counts, which do not depend on it, and the C stack figures are."
)


def _table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return [*lines, ""]


def _names(rows: dict) -> list:
    return list(next(iter(rows.values())))


def _versus_reference(rows: dict, digits: int) -> list:
    """One row per key: each figure with its ratio to the hand-tuned version's."""
    return [
        [key, *(f"{by_name[n]:.{digits}f} ({by_name[n] / by_name[REFERENCE]:.2f}×)" for n in _names(rows))]
        for key, by_name in rows.items()
    ]


def _with_overhead(rows: dict, digits: int) -> tuple:
    """Header and cells of a table by key, with qelt's cost over the hand-tuned
    version's as a last column: flat is what binding should be."""
    header, cells = _names(rows), _versus_reference(rows, digits)
    if "qelt" in header:
        header = [*header, "qelt − hand-tuned"]
        cells = [
            [*row, f"{by_name['qelt'] - by_name[REFERENCE]:.{digits}f}"] for row, by_name in zip(cells, rows.values())
        ]
    return header, cells


def _per_level(rows: dict) -> list:
    """One row per depth: each figure with its growth over depth 0 per level."""
    base = rows[0]
    return [
        [
            depth,
            *(
                f"{by_name[n]:.0f}" + (f" ({(by_name[n] - base[n]) / depth:.0f} per level)" if depth else "")
                for n in _names(rows)
            ),
        ]
        for depth, by_name in rows.items()
    ]


def _counted(counts: dict, kind: str) -> dict:
    rows = {}
    for (name, job_kind, value), count in counts.items():
        if job_kind == kind:
            rows.setdefault(value, {})[name] = count
    return rows


def _legend() -> list:
    lines = [
        "## Implementations",
        "",
        "Ratios are to the hand-tuned version: qelt's behaviour, message for message, at the "
        "least cost the interpreter's API allows. The empty dispatch shows what the call "
        "alone costs. The peers as their users write them are what qelt competes with; the "
        "same-helper peers convert and format with the same C helpers "
        "(`peers/common/`), so that they differ in their binding only.",
        "",
    ]
    rows = [[f"**{i.name}**" if i.name in ("qelt", REFERENCE) else i.name, i.group, i.how] for i in BY_NAME.values()]
    return lines + _table(["name", "group", "how it is written"], rows)


def _times(names: list, times: dict) -> list:
    rows = []
    for case in CASES:
        samples = times[case.label]
        rows.append(
            [
                f"`{case.label}`",
                *(
                    f"{median(samples[n]):.1f} ({ratio(samples[n], samples[REFERENCE]):.2f}×)"
                    if n in samples
                    else MISSING
                    for n in names
                ),
            ]
        )
    return _table(["call", *names], rows)


def _spread_line(times: dict) -> str:
    spreads = {(label, n): spread(s) for label, by_name in times.items() for n, s in by_name.items()}
    ordered = sorted(spreads, key=spreads.get)
    typical, widest = ordered[len(ordered) // 2], ordered[-1]
    return (
        f"The rounds' spread (interquartile range over median) is {spreads[typical]:.1%} for "
        f"the typical call and {spreads[widest]:.1%} at most (`{widest[0]}`, {widest[1]})."
    )


def _instructions(names: list, counts: dict) -> list:
    rows = _counted(counts, "case")
    cells = []
    for index, by_name in rows.items():
        reference = by_name[REFERENCE]
        cells.append(
            [
                f"`{CASES[index].label}`",
                *(f"{by_name[n]:.0f} ({by_name[n] / reference:.2f}×)" if n in by_name else MISSING for n in names),
            ]
        )
    return _table(["call", *names], cells)


def _targets(rows: list) -> list:
    cells = [[t.what, t.measured, t.limit, "met" if t.met else "**missed**"] for t in rows]
    met = sum(t.met for t in rows)
    return [f"{met} of {len(rows)} met.", "", *_table(["target", "measured", "limit", ""], cells)]


def _stack(nesting: dict) -> list:
    lines = [
        "## C stack per nesting level",
        "",
        f"An argument whose `__index__` calls the function again, level after level, on a "
        f"thread with a {STACK_SIZE // 1024} KiB stack (`threading.stack_size`), each "
        f"implementation in a child process of its own. Bytes per level are the distance "
        f"between the C stack frames of two successive levels, read by the stack probe; "
        f"{BUILTIN}, which converts its argument the same way, is the builtin reference. "
        f"An implementation that costs no more per level than a builtin is stopped by the "
        f"interpreter's recursion check (RecursionError) before the stack runs out.",
        "",
    ]
    rows = []
    for name, found in nesting.items():
        if found.depth == 0:
            rows.append([name, 0, f"{found.ending} (never calls `__index__`)", MISSING])
        else:
            rows.append([name, found.depth, found.ending, f"{found.bytes_per_level:.0f}"])
    return lines + _table(["implementation", "depth reached", "ended in", "C stack bytes per level"], rows)


def _scaling(scaling: dict | None, counts: dict | None) -> list:
    """The scaling tables; scaling (the timed ones) is None when times are not
    published."""
    lines = ["## Scaling", ""]
    if scaling is not None:
        lines += [
            "Nanoseconds per call of `f(x, 0)` by the number of digits of x, which is the "
            "number of digits of the result (in brackets: ratio to the hand-tuned version):",
            "",
        ]
        magnitudes = scaling["magnitudes"]
        header, cells = _with_overhead(magnitudes, 1)
        spread_row = [
            max(r[n] for r in magnitudes.values()) / min(r[n] for r in magnitudes.values()) for n in _names(magnitudes)
        ]
        cells.append(["max / min", *(f"{s:.2f}" for s in spread_row), *[""] * (len(header) - len(spread_row))])
        lines += _table(["digits of x", *header], cells)
    if counts is not None:
        header, cells = _with_overhead(_counted(counts, "digits"), 0)
        lines += [
            (
                "The same in instructions per call:"
                if scaling is not None
                else "Instructions per call of `f(x, 0)` by the number of digits of x, which is the "
                "number of digits of the result (in brackets: ratio to the hand-tuned version):"
            ),
            "",
        ]
        lines += _table(["digits of x", *header], cells)
    if scaling is not None:
        lines += [
            "Nanoseconds per outermost call when x's `__index__` calls f again, depth "
            "levels deep (in brackets: growth over depth 0, divided by the depth):",
            "",
        ]
        lines += _table(["depth", *_names(scaling["nesting"])], _per_level(scaling["nesting"]))
    if counts is not None:
        rows = _counted(counts, "depth")
        lines += [
            "Instructions per outermost call when x's `__index__` calls f again, depth levels "
            "deep (in brackets: growth over depth 0, divided by the depth):",
            "",
        ]
        lines += _table(["depth", *_names(rows)], _per_level(rows))
    if scaling is not None:
        threads = scaling["threads"]
        one = threads[min(threads)]
        lines += [
            "Million calls per second of `f(1, 2)`, all threads together (in brackets: relative to one thread):",
            "",
        ]
        lines += _table(
            ["threads", *_names(threads)],
            [
                [count, *(f"{by_name[n]:.2f} ({by_name[n] / one[n]:.2f}×)" for n in _names(threads))]
                for count, by_name in threads.items()
            ],
        )
    return lines


def _imports(imports: dict) -> list:
    plain = imports.get(EMPTY)
    lines = [
        "## Import cost",
        "",
        'Instructions under callgrind of `python -c "import M"` less those of `python -c pass`, '
        f"the median of {IMPORT_RUNS} runs of each, by a virtual environment in whose "
        "site-packages every module lies side by side: finding the module, loading the shared "
        "library and everything it links, and making the module. The empty dispatch is a plain "
        "C module of one function.",
        "",
    ]
    rows = [
        [name, f"`{BY_NAME[name].module}`", f"{cost:,.0f}", f"{cost / plain:.2f}×" if plain else MISSING]
        for name, cost in imports.items()
    ]
    return lines + _table(["implementation", "module", "instructions", "/ empty dispatch"], rows)


def _profiles(profiles: list, note: str) -> list:
    lines = [
        "## Where the instructions go",
        "",
        note,
        "",
        "Each table lists the functions whose self cost per call differs between qelt "
        "and the hand-tuned version, most extra first; code inlined into a function is "
        "listed under the file it came from.",
        "",
    ]
    for label, qelt, reference in profiles:
        differences = {f: qelt.get(f, 0) - reference.get(f, 0) for f in qelt.keys() | reference.keys()}
        shown = sorted((f for f, d in differences.items() if abs(d) >= 0.5), key=lambda f: -differences[f])
        cells = [
            [f"`{f[:110]}`", f"{qelt.get(f, 0):.0f}", f"{reference.get(f, 0):.0f}", f"{differences[f]:+.0f}"]
            for f in shown
        ]
        cells.append(
            ["all", f"{sum(qelt.values()):.0f}", f"{sum(reference.values()):.0f}", f"{sum(differences.values()):+.0f}"]
        )
        lines += [f"One call of {label}:", ""]
        lines += _table(["function", "qelt", "hand-tuned", "qelt − hand-tuned"], cells)
    return lines


def markdown(
    meta: dict,
    names: list,
    times: dict | None,
    counts: dict | None,
    target_rows: list,
    scaling: dict | None,
    nesting: dict,
    imports: dict | None,
    profiles: list,
    profile_note: str,
    busy: str | None,
) -> str:
    """The results as markdown. times and scaling are None when the times of
    a busy run are withheld; the instruction counts are shown all the same."""
    lines = ["# Call cost of sum_as_string", ""]
    lines += [f"- {key}: {value}" for key, value in meta.items()] + [""]
    if busy:
        lines += [f"> {busy}", ""]
    if times is None:
        lines += [f"> {WITHHELD}", ""]
    lines += _legend()
    if times is not None:
        rounds = len(next(iter(next(iter(times.values())).values())))
        lines += [
            "## Time per call",
            "",
            f"Nanoseconds per call, median of {rounds} interleaved rounds; in brackets the median "
            f"of the per-round ratios to the hand-tuned version. Lower is better. An error call "
            f"is caught by the except clause of what that implementation raises; {MISSING} marks "
            f"an implementation that returns instead of refusing the call.",
            "",
            _spread_line(times),
            "",
        ]
        lines += _times(names, times)
    if counts is not None:
        lines += [
            "## Instructions per call",
            "",
            "Under callgrind: (count for 2N calls − count for N calls) / N, so start-up "
            "cancels out; the interpreter's loop and call dispatch are included (the empty "
            "dispatch shows how much). In brackets: ratio to the hand-tuned version. An error "
            f"call is caught by the except clause of what that implementation raises; {MISSING} "
            "marks an implementation that returns instead of refusing the call.",
            "",
        ]
        lines += _instructions(names, counts)
    if imports:
        lines += _imports(imports)
    if target_rows:
        lines += ["## Targets", "", *_targets(target_rows)]
    lines += _stack(nesting)
    lines += _scaling(scaling, counts)
    if profiles:
        lines += _profiles(profiles, profile_note)
    return "\n".join(lines)


def limit_markdown(meta: dict, counts: dict, imports: dict) -> str:
    """qelt beside the limit alone (run.py --limit-only): per call, the three
    counts, qelt's ratio to the hand-tuned version, qelt less the empty
    dispatch, which is what qelt adds to the interpreter's own call, and qelt
    less the hand-tuned version, which leaves out what both pay the
    interpreter for (a new str, an exception); then what importing each
    costs."""
    lines = ["# Call cost of sum_as_string beside the limit", ""]
    lines += [f"- {key}: {value}" for key, value in meta.items()] + [""]
    lines += [
        "Instructions per call under callgrind: (count for 2N calls − count for N calls) / N, "
        "so start-up cancels out; the interpreter's loop and call dispatch are included. An "
        "error call is caught by the except clause of what qelt and the hand-tuned version "
        "raise. The empty dispatch refuses nothing: on an error call it returns, inside the "
        "same try, so that qelt − empty there is the whole cost of the refusal.",
        "",
    ]
    rows = _counted(counts, "case")
    empty = _counted(counts, "dispatch")
    cells = [
        [
            f"`{CASES[index].label}`",
            f"{by_name['qelt']:.0f}",
            f"{empty[index][EMPTY]:.0f}",
            f"{by_name[REFERENCE]:.0f}",
            f"{by_name['qelt'] / by_name[REFERENCE]:.2f}",
            f"{by_name['qelt'] - empty[index][EMPTY]:.0f}",
            f"{by_name['qelt'] - by_name[REFERENCE]:.0f}",
        ]
        for index, by_name in rows.items()
    ]
    lines += _table(
        ["call", "qelt", EMPTY, REFERENCE, f"qelt : {REFERENCE}", "qelt − empty", f"qelt − {REFERENCE}"], cells
    )

    def versus(kind):
        return [rows[i]["qelt"] / rows[i][REFERENCE] for i, c in enumerate(CASES) if c.kind == kind]

    def dearer(kind):
        found = [f"`{c.label}`" for i, c in enumerate(CASES) if c.kind == kind and rows[i]["qelt"] > rows[i][REFERENCE]]
        return ", ".join(found) if found else "none"

    lines += [
        f"Every success call costs {_spans(versus('success'))} the hand-tuned version's and "
        f"every refusal {_spans(versus('error'))}. Dearer than the hand-tuned version's on "
        f"{meta['interpreter']}: refusals {dearer('error')}; success calls {dearer('success')}.",
        "",
    ]
    return "\n".join(lines + _imports(imports))


# The two calls the chart shows: the commonest success and the commonest refusal.
CHARTED = ("f(1, 2)", "f(1) caught")
# The chart's bars; the hand-tuned version is its line, and pure Python, at
# several times every other one, would set the scale (its figure is in the note).
_BARRED = (
    "qelt",
    "nanobind",
    "pybind11",
    "Cython",
    "floor",
    "nanobind+helpers",
    "pybind11+helpers",
    "Cython+helpers",
)

# qelt stands out; the limit is dark grey; each library keeps one colour, the
# same-helper row hatched.
_STYLES = {
    "qelt": {"color": "#d62728", "edgecolor": "black", "linewidth": 0.8},
    REFERENCE: {"color": "#333333"},
    "nanobind": {"color": "#1f77b4"},
    "pybind11": {"color": "#ff7f0e"},
    "Cython": {"color": "#2ca02c"},
    "floor": {"color": "#9467bd"},
    "nanobind+helpers": {"color": "#aec7e8", "hatch": "//", "edgecolor": "#1f77b4"},
    "pybind11+helpers": {"color": "#ffbb78", "hatch": "//", "edgecolor": "#ff7f0e"},
    "Cython+helpers": {"color": "#98df8a", "hatch": "//", "edgecolor": "#2ca02c"},
}


def _charted_figures(times: dict | None, counts: dict | None) -> tuple:
    """{call: {name: (figure, text, time)}} and the unit: instructions where
    callgrind counted them, with the time beside them when times are given;
    otherwise the median times."""
    figures = {}
    for label in CHARTED:
        index = next(i for i, c in enumerate(CASES) if c.label == label)
        found = {}
        for name in (*_BARRED, REFERENCE, PURE_PYTHON):
            count = counts.get((name, "case", index)) if counts is not None else None
            samples = times[label].get(name) if times is not None else None
            if count is not None:
                found[name] = (count, f"{count:.0f}", f", {median(samples):.0f} ns" if samples else "")
            elif samples is not None:
                found[name] = (median(samples), f"{median(samples):.0f} ns", "")
        figures[label] = found
    unit = "instructions per call (callgrind)" if counts is not None else "nanoseconds per call (median)"
    return figures, unit


def chart(times: dict | None, counts: dict | None, title: str, path: Path) -> None:
    """Two calls, one bar per implementation on a linear scale from 0, each
    labelled with its figure and its ratio to the hand-tuned version, which is
    the line. Each call has an axis of its own: a refusal costs some ten times
    a success, and on one shared axis the success bars would be slivers."""
    import matplotlib

    matplotlib.use("Agg")  # draws to a file, needs no display
    import matplotlib.pyplot as plt

    figures, unit = _charted_figures(times, counts)
    figure, axes = plt.subplots(1, len(CHARTED), figsize=(12, 4.6), sharey=True)
    rows = list(reversed(_BARRED))  # qelt on top
    for axis, label in zip(axes, CHARTED):
        found = figures[label]
        reference = found[REFERENCE][0]
        shown = [n for n in rows if n in found]
        values = [found[n][0] for n in shown]
        positions = [rows.index(n) for n in shown]
        for position, name, value in zip(positions, shown, values):
            axis.barh(position, value, height=0.7, **_STYLES[name])
            _, text, time = found[name]
            axis.text(
                value,
                position,
                f"  {text} ({value / reference:.2f}×){time}",
                va="center",
                fontsize=9,
                fontweight="bold" if name == "qelt" else "normal",
            )
        for position, name in enumerate(rows):
            if name not in found:
                axis.text(0, position, "  returns instead of refusing", va="center", fontsize=8, color="grey")
        axis.axvline(reference, color=_STYLES[REFERENCE]["color"], linewidth=1.6, linestyle="--")
        axis.text(
            reference,
            len(rows) - 0.45,
            f" hand-tuned C: {found[REFERENCE][1]}{found[REFERENCE][2]}",
            ha="left",
            va="bottom",
            fontsize=8.5,
            color=_STYLES[REFERENCE]["color"],
        )
        axis.set_xlim(0, max(values) * 1.45)
        axis.set_ylim(-0.6, len(rows) - 0.1)
        axis.set_title(
            f"{label.replace(' caught', '')}" + (", refused and caught" if "caught" in label else ""), pad=16
        )
        axis.set_xlabel(unit + ", lower is better")
        axis.grid(axis="x", alpha=0.3)
        axis.spines[["top", "right"]].set_visible(False)
    axes[0].set_yticks(range(len(rows)), rows)
    for tick in axes[0].get_yticklabels():
        if tick.get_text() == "qelt":
            tick.set_fontweight("bold")
            tick.set_color(_STYLES["qelt"]["color"])
    note = (
        "Dashed line: the hand-tuned C version, qelt's behaviour message for message at the least "
        "cost the interpreter's API allows. Hatched: the library binds handles and the shared C "
        "helpers convert and write digits."
    )
    python = figures[CHARTED[0]].get(PURE_PYTHON)
    if python is not None:
        note += f" Pure Python ({python[1]}{python[2]} for {CHARTED[0]}) is left out so that it does not set the scale."
    if counts is not None and times is None:
        note += " Times are not shown: the machine was busy during the timed rounds."
    figure.suptitle(title, fontsize=11)
    figure.text(0.5, 0.01, note, ha="center", va="bottom", fontsize=8, wrap=True)
    figure.tight_layout(rect=(0, 0.07, 1, 1))
    figure.savefig(path, dpi=110)
    plt.close(figure)


# The README's summary: a few of the calls, with the notes that the README adds to their labels,
# and its columns. The whole table, times and chart are in bench/results/, which the manual shows.
SUMMARY_CALLS = ("f(1, 2)", "f(a=1, b=2)", "f(10**19, 1)", "f(1.5, 2) caught", "f(1) caught")
SUMMARY_NOTES = {"f(10**19, 1)": ", 20 digits"}
SUMMARY_NAMES = ("qelt", REFERENCE, "nanobind", "pybind11", "Cython")
# Where the README's summary starts and ends: run.py --update-results rewrites what lies between.
SUMMARY_START = "<!-- The cost summary from here on is written by bench/run.py --update-results. -->"
SUMMARY_END = "<!-- The end of the cost summary. -->"


def _spans(values) -> str:
    low, high = min(values), max(values)
    return f"{low:.2f}×" if f"{low:.2f}" == f"{high:.2f}" else f"{low:.2f}–{high:.2f}×"


def summary(meta: dict, counts: dict, imports: dict | None) -> str:
    """The README's cost summary, in instructions only: every figure in it from this one run.
    It has no link or image, since a package index shows the README without the repository."""
    index = {c.label: i for i, c in enumerate(CASES)}

    def count(name, label):
        return counts.get((name, "case", index[label]))

    def cell(name, label):
        found = count(name, label)
        if found is None:
            return "— (truncates)" if name == "Cython" and label.startswith("f(1.5") else MISSING
        text = f"{found:.0f}"
        if name != REFERENCE:
            text += f" ({found / count(REFERENCE, label):.2f}×)"
        return text

    lines = [
        SUMMARY_START,
        "",
        f"Instructions per call under callgrind ({meta['interpreter']}, {meta['date'].split()[0]}); in "
        f"brackets the ratio to a hand-tuned C version with qelt's behaviour. Peers as their users "
        f"write them.",
        "",
    ]
    rows = [
        [
            f"`{label.replace(' caught', '')}`{SUMMARY_NOTES.get(label, '')}"
            + (", caught" if "caught" in label else ""),
            *(cell(n, label) for n in SUMMARY_NAMES),
        ]
        for label in SUMMARY_CALLS
    ]
    lines += _table(["call", *SUMMARY_NAMES], rows)

    def versus(name, kind):
        return [count(name, c.label) / count(REFERENCE, c.label) for c in CASES if c.kind == kind]

    ahead = all(
        count("qelt", c.label) < count(n, c.label) for c in CASES for n in PEERS if count(n, c.label) is not None
    )
    lines += [
        f"Over all {len(CASES)} measured calls, a success costs {_spans(versus('qelt', 'success'))} the "
        f"hand-tuned version's and a refusal {_spans(versus('qelt', 'error'))}, and qelt is "
        + ("ahead of" if ahead else "not ahead of")
        + " every peer in each.",
        "",
    ]
    if imports and "qelt" in imports and EMPTY in imports:
        lines += [
            f"Importing qelt costs {imports['qelt'] / 1e6:.2f} million instructions, "
            f"{imports['qelt'] / imports[EMPTY]:.2f}× a plain C module's.",
            "",
        ]
    lines.append(SUMMARY_END)
    return "\n".join(lines)


def replace_summary(readme: Path, text: str) -> None:
    """Puts the summary in the README between its markers."""
    old = readme.read_text()
    start, end = old.find(SUMMARY_START), old.find(SUMMARY_END)
    if start < 0 or end < start:
        raise ValueError(f"{readme} has no cost summary between {SUMMARY_START!r} and {SUMMARY_END!r}")
    readme.write_text(old[:start] + text + old[end + len(SUMMARY_END) :])
