"""The benchmark's results as markdown tables and a chart."""

from pathlib import Path

from cases import CASES, ERRORS, SUCCESSES
from implementations import BY_NAME, EMPTY, REFERENCE
from stack import BUILTIN, STACK_SIZE
from timing import median, ratio, ratio_quartiles, spread
from targets import SUCCESS_LIMIT

PURE_PYTHON = "pure Python"
MISSING = "—"


def _table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines + [""]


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
        cells = [[*row, f"{by_name['qelt'] - by_name[REFERENCE]:.{digits}f}"]
                 for row, by_name in zip(cells, rows.values())]
    return header, cells


def _per_level(rows: dict) -> list:
    """One row per depth: each figure with its growth over depth 0 per level."""
    base = rows[0]
    return [
        [depth, *(f"{by_name[n]:.0f}" + (f" ({(by_name[n] - base[n]) / depth:.0f} per level)" if depth else "")
                  for n in _names(rows))]
        for depth, by_name in rows.items()
    ]


def _counted(counts: dict, kind: str) -> dict:
    rows = {}
    for (name, job_kind, value), count in counts.items():
        if job_kind == kind:
            rows.setdefault(value, {})[name] = count
    return rows


def _legend() -> list:
    lines = ["## Implementations", "",
             "Ratios are to the hand-tuned version: qelt's behaviour, message for message, at the "
             "least cost the interpreter's API allows. The empty dispatch shows what the call "
             "alone costs. The peers as their users write them are what qelt competes with; the "
             "same-helper peers convert and format with the same C helpers "
             "(`peers/common/`), so that they differ in their binding only.", ""]
    rows = [[f"**{i.name}**" if i.name in ("qelt", REFERENCE) else i.name, i.group, i.how]
            for i in BY_NAME.values()]
    return lines + _table(["name", "group", "how it is written"], rows)


def _times(names: list, times: dict) -> list:
    rows = []
    for case in CASES:
        samples = times[case.label]
        rows.append([f"`{case.label}`", *(
            f"{median(samples[n]):.1f} ({ratio(samples[n], samples[REFERENCE]):.2f}×)" if n in samples
            else MISSING for n in names
        )])
    return _table(["call", *names], rows)


def _spread_line(times: dict) -> str:
    spreads = {(label, n): spread(s) for label, by_name in times.items() for n, s in by_name.items()}
    ordered = sorted(spreads, key=spreads.get)
    typical, widest = ordered[len(ordered) // 2], ordered[-1]
    return (f"The rounds' spread (interquartile range over median) is {spreads[typical]:.1%} for "
            f"the typical call and {spreads[widest]:.1%} at most (`{widest[0]}`, {widest[1]}).")


def _instructions(names: list, counts: dict) -> list:
    rows = _counted(counts, "case")
    cells = []
    for index, by_name in rows.items():
        reference = by_name[REFERENCE]
        cells.append([f"`{CASES[index].label}`", *(
            f"{by_name[n]:.0f} ({by_name[n] / reference:.2f}×)" if n in by_name else MISSING for n in names
        )])
    return _table(["call", *names], cells)


def _targets(rows: list) -> list:
    cells = [[t.what, t.measured, t.limit, "met" if t.met else "**missed**"] for t in rows]
    met = sum(t.met for t in rows)
    return [f"{met} of {len(rows)} met.", ""] + _table(["target", "measured", "limit", ""], cells)


def _stack(nesting: dict) -> list:
    lines = ["## C stack per nesting level", "",
             f"An argument whose `__index__` calls the function again, level after level, on a "
             f"thread with a {STACK_SIZE // 1024} KiB stack (`threading.stack_size`), each "
             f"implementation in a child process of its own. Bytes per level are the distance "
             f"between the C stack frames of two successive levels, read by the stack probe; "
             f"{BUILTIN}, which converts its argument the same way, is the builtin reference. "
             f"An implementation that costs no more per level than a builtin is stopped by the "
             f"interpreter's recursion check (RecursionError) before the stack runs out.", ""]
    rows = []
    for name, found in nesting.items():
        if found.depth == 0:
            rows.append([name, 0, f"{found.ending} (never calls `__index__`)", MISSING])
        else:
            rows.append([name, found.depth, found.ending, f"{found.bytes_per_level:.0f}"])
    return lines + _table(["implementation", "depth reached", "ended in", "C stack bytes per level"], rows)


def _scaling(scaling: dict, counts: dict | None) -> list:
    lines = ["## Scaling", "",
             "Nanoseconds per call of `f(x, 0)` by the number of digits of x, which is the number "
             "of digits of the result (in brackets: ratio to the hand-tuned version):", ""]
    magnitudes = scaling["magnitudes"]
    header, cells = _with_overhead(magnitudes, 1)
    spread_row = [max(r[n] for r in magnitudes.values()) / min(r[n] for r in magnitudes.values())
                  for n in _names(magnitudes)]
    cells.append(["max / min", *(f"{s:.2f}" for s in spread_row), *[""] * (len(header) - len(spread_row))])
    lines += _table(["digits of x", *header], cells)
    if counts is not None:
        header, cells = _with_overhead(_counted(counts, "digits"), 0)
        lines += ["The same in instructions per call:", ""] + _table(["digits of x", *header], cells)
    lines += ["Nanoseconds per outermost call when x's `__index__` calls f again, depth "
              "levels deep (in brackets: growth over depth 0, divided by the depth):", ""]
    lines += _table(["depth", *_names(scaling["nesting"])], _per_level(scaling["nesting"]))
    if counts is not None:
        rows = _counted(counts, "depth")
        lines += ["The same in instructions per outermost call:", ""]
        lines += _table(["depth", *_names(rows)], _per_level(rows))
    threads = scaling["threads"]
    one = threads[min(threads)]
    lines += ["Million calls per second of `f(1, 2)`, all threads together "
              "(in brackets: relative to one thread):", ""]
    lines += _table(["threads", *_names(threads)], [
        [count, *(f"{by_name[n]:.2f} ({by_name[n] / one[n]:.2f}×)" for n in _names(threads))]
        for count, by_name in threads.items()
    ])
    return lines


def _profiles(profiles: list, note: str) -> list:
    lines = ["## Where the instructions go", "", note, "",
             "Each table lists the functions whose self cost per call differs between qelt "
             "and the hand-tuned version, most extra first; code inlined into a function is "
             "listed under the file it came from.", ""]
    for label, qelt, reference in profiles:
        differences = {f: qelt.get(f, 0) - reference.get(f, 0) for f in qelt.keys() | reference.keys()}
        shown = sorted((f for f, d in differences.items() if abs(d) >= 0.5), key=lambda f: -differences[f])
        cells = [[f"`{f[:110]}`", f"{qelt.get(f, 0):.0f}", f"{reference.get(f, 0):.0f}", f"{differences[f]:+.0f}"]
                 for f in shown]
        cells.append(["all", f"{sum(qelt.values()):.0f}", f"{sum(reference.values()):.0f}",
                      f"{sum(differences.values()):+.0f}"])
        lines += [f"One call of {label}:", ""]
        lines += _table(["function", "qelt", "hand-tuned", "qelt − hand-tuned"], cells)
    return lines


def markdown(meta: dict, names: list, times: dict, counts: dict | None, target_rows: list,
             scaling: dict, nesting: dict, profiles: list, profile_note: str, busy: str | None) -> str:
    lines = ["# Call cost of sum_as_string", ""]
    lines += [f"- {key}: {value}" for key, value in meta.items()] + [""]
    if busy:
        lines += [f"> {busy}", ""]
    lines += _legend()
    rounds = len(next(iter(next(iter(times.values())).values())))
    lines += ["## Time per call", "",
              f"Nanoseconds per call, median of {rounds} interleaved rounds; in brackets the median "
              f"of the per-round ratios to the hand-tuned version. Lower is better. An error call "
              f"is caught by the except clause of what that implementation raises; {MISSING} marks "
              f"an implementation that returns instead of refusing the call.", "",
              _spread_line(times), ""]
    lines += _times(names, times)
    if counts is not None:
        lines += ["## Instructions per call", "",
                  "Under callgrind: (count for 2N calls − count for N calls) / N, so start-up "
                  "cancels out; the interpreter's loop and call dispatch are included (the empty "
                  "dispatch shows how much). In brackets: ratio to the hand-tuned version.", ""]
        lines += _instructions(names, counts)
    if target_rows:
        lines += ["## Targets", ""] + _targets(target_rows)
    lines += _stack(nesting)
    lines += _scaling(scaling, counts)
    if profiles:
        lines += _profiles(profiles, profile_note)
    return "\n".join(lines)


def _grouped_bars(axis, names: list, cases: list, figure_of) -> None:
    """Bars of figure_of(case, name) -> (ratio, low, high) or None, grouped by
    case, drawn from the reference line at 1: up is slower, down is faster."""
    width = 0.84 / len(names)
    for i, name in enumerate(names):
        positions, values, errors = [], [], [[], []]
        for c, case in enumerate(cases):
            found = figure_of(case, name)
            if found is None:
                continue
            value, low, high = found
            positions.append(c + (i - (len(names) - 1) / 2) * width)
            values.append(value)
            errors[0].append(max(0.0, value - low))
            errors[1].append(max(0.0, high - value))
        axis.bar(positions, [v - 1 for v in values], width, bottom=1, label=name, **_STYLES.get(name, {}))
        if any(map(any, errors)):
            axis.errorbar(positions, values, yerr=errors, fmt="none", ecolor="black",
                          elinewidth=0.7, capsize=1.5)


# qelt stands out; the limit is grey; each library keeps one colour, the
# same-helper row hatched.
_STYLES = {
    "qelt": {"color": "#d62728", "edgecolor": "black", "linewidth": 0.6},
    EMPTY: {"color": "#c7c7c7"},
    REFERENCE: {"color": "#555555"},
    "nanobind": {"color": "#1f77b4"},
    "Cython": {"color": "#2ca02c"},
    "floor": {"color": "#9467bd"},
    "nanobind+helpers": {"color": "#aec7e8", "hatch": "//"},
    "pybind11+helpers": {"color": "#ff9896", "hatch": "//"},
    "Cython+helpers": {"color": "#98df8a", "hatch": "//"},
}


def chart(names: list, times: dict, counts: dict | None, magnitudes: dict, title: str, path: Path,
          busy: bool = False) -> None:
    import matplotlib

    matplotlib.use("Agg")  # draws to a file, needs no display
    import matplotlib.pyplot as plt

    # Pure Python costs several times every other one and would set the scale;
    # the hand-tuned version is the line at 1.
    lined = [n for n in names if n != PURE_PYTHON]
    barred = [n for n in lined if n != REFERENCE]
    cases = [*SUCCESSES, *ERRORS]
    panels = 3 if counts is not None else 2
    figure, axes = plt.subplots(panels, 1, figsize=(15, 5 * panels))

    def time_ratio(case, name):
        samples = times[case.label]
        if name not in samples:
            return None
        return (ratio(samples[name], samples[REFERENCE]), *ratio_quartiles(samples[name], samples[REFERENCE]))

    def count_ratio(case, name):
        job = (name, "case", CASES.index(case))
        if job not in counts:
            return None
        value = counts[job] / counts[REFERENCE, "case", CASES.index(case)]
        return value, value, value

    ratio_panels = [(axes[0], time_ratio, "time per call / hand-tuned's\n(median of per-round ratios;\n"
                     "whiskers: interquartile range)",
                     lambda c: f"{median(times[c.label][REFERENCE]):.0f} ns")]
    if counts is not None:
        ratio_panels.append((axes[1], count_ratio, "instructions per call / hand-tuned's\n(callgrind; "
                             "these do not drift)",
                             lambda c: f"{counts[REFERENCE, 'case', CASES.index(c)]:.0f} instr."))
    for axis, figure_of, label, reference_label in ratio_panels:
        _grouped_bars(axis, barred, cases, figure_of)
        axis.axhline(1.0, color=_STYLES[REFERENCE]["color"], linewidth=1.5, label=f"{REFERENCE} (1×)")
        axis.axhline(SUCCESS_LIMIT, color=_STYLES["qelt"]["color"], linewidth=0.8, linestyle="--",
                     xmax=len(SUCCESSES) / len(cases), label=f"qelt's target ({SUCCESS_LIMIT:.2f}×)")
        axis.axvline(len(SUCCESSES) - 0.5, color="grey", linewidth=0.8)
        axis.set_yscale("log")
        low, high = axis.get_ylim()
        axis.set_ylim(min(0.5, low), high * 1.25)
        axis.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda y, _: f"{y:g}×"))
        axis.yaxis.set_minor_formatter(matplotlib.ticker.FuncFormatter(
            lambda y, _: f"{y:g}×" if round(y, 2) in (0.3, 0.5, 0.7, 1.5, 2, 3, 5) else ""))
        axis.set_ylabel(label)
        axis.grid(axis="y", which="both", alpha=0.3)
        axis.set_xlim(-0.5, len(cases) - 0.5)
        # Under each call, the hand-tuned version's own figure: what 1× is.
        axis.set_xticks(range(len(cases)),
                        [f"{c.label.replace(' caught', '')}\n{reference_label(c)}" for c in cases], fontsize=8)
        top = axis.get_ylim()[1]
        axis.text(len(SUCCESSES) / 2 - 0.5, top, "success calls", ha="center", va="top")
        axis.text(len(SUCCESSES) + len(ERRORS) / 2 - 0.5, top, "errors, caught", ha="center", va="top")
    handles, labels = axes[0].get_legend_handles_labels()
    figure.legend(handles, labels, ncol=6, fontsize=9, loc="upper center", bbox_to_anchor=(0.5, 0.975))

    digits_axis = axes[-1]
    for name in lined:
        digits = sorted(magnitudes)
        style = _STYLES.get(name, {})
        digits_axis.plot(digits, [magnitudes[d][name] for d in digits], marker="o", markersize=3,
                         color=style.get("color"), linewidth=2.2 if name == "qelt" else 1.2,
                         linestyle="--" if "hatch" in style else "-", label=name)
    digits_axis.set_xlabel("digits of x in f(x, 0), which is the number of digits of the result")
    digits_axis.set_ylabel("nanoseconds per call (median)")
    digits_axis.set_xticks(sorted(magnitudes))
    digits_axis.set_ylim(bottom=0)
    digits_axis.grid(alpha=0.3)
    digits_axis.legend(ncol=5, fontsize=8)

    python = times[SUCCESSES[0].label].get(PURE_PYTHON)
    note = ("Lower is better. 1× is the hand-tuned C version: qelt's behaviour, message for "
            "message, at the least cost the interpreter allows (its own figure is under each call); "
            "the empty dispatch returns a constant, the cost of the call alone. Hatched: peers "
            "built on the same C helpers.")
    if python is not None:
        note += (f" Pure Python ({ratio(python, times[SUCCESSES[0].label][REFERENCE]):.1f}× on "
                 f"{SUCCESSES[0].label}) is left out so that it does not set the scale.")
    if busy:
        note += " The machine was busy during the timed rounds: times are blurred, instruction counts are not."
    figure.suptitle(title, y=0.995)
    figure.text(0.5, 0.005, note, ha="center", va="bottom", fontsize=9, wrap=True)
    figure.tight_layout(rect=(0, 0.025, 1, 0.945))
    figure.savefig(path, dpi=110)
    plt.close(figure)
