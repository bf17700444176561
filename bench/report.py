"""The benchmark's results as markdown tables and a bar chart."""

from pathlib import Path

from cases import CASES
from implementations import FLOOR
from timing import median, ratio


def _table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines + [""]


def _names(rows: dict) -> list:
    return list(next(iter(rows.values())))


def _versus_floor(rows: dict, digits: int) -> list:
    """One row per key: each figure with its ratio to the floor's."""
    return [
        [key, *(f"{by_name[n]:.{digits}f} ({by_name[n] / by_name[FLOOR]:.2f}×)" for n in _names(rows))]
        for key, by_name in rows.items()
    ]


def _with_overhead(rows: dict, digits: int) -> tuple:
    """Header and cells of a table by key, with qelt's cost over the floor's
    as a last column when both were measured: flat is what binding should be."""
    header, cells = _names(rows), _versus_floor(rows, digits)
    if "qelt" in header:
        header = [*header, "qelt − floor"]
        cells = [[*row, f"{by_name['qelt'] - by_name[FLOOR]:.{digits}f}"]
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


def _times(names: list, times: dict) -> list:
    rows = []
    for case in CASES:
        samples = times[case.label]
        rows.append([f"`{case.label}`", *(
            f"{median(samples[n]):.1f} ({ratio(samples[n], samples[FLOOR]):.2f}×)" for n in names
        )])
    return _table(["call", *names], rows)


def _instructions(counts: dict) -> list:
    rows = _counted(counts, "case")
    cells = [[f"`{CASES[index].label}`", *cells[1:]] for index, cells in zip(rows, _versus_floor(rows, 0))]
    return _table(["call", *_names(rows)], cells)


def _targets(rows: list) -> list:
    cells = [[t.what, f"{t.figure:.3f}", f"{t.limit:.2f}", "met" if t.met else "**missed**"]
             for t in rows]
    return _table(["target", "measured", "limit", ""], cells)


def _scaling(scaling: dict, counts: dict | None) -> list:
    lines = ["## Scaling", "",
             "Nanoseconds per call of `f(x, 0)` by the number of digits of x "
             "(in brackets: ratio to the floor):", ""]
    magnitudes = scaling["magnitudes"]
    header, cells = _with_overhead(magnitudes, 1)
    spread = [max(r[n] for r in magnitudes.values()) / min(r[n] for r in magnitudes.values())
              for n in _names(magnitudes)]
    cells.append(["max / min", *(f"{s:.2f}" for s in spread), *[""] * (len(header) - len(spread))])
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
             "and the floor, most extra first; code inlined into a function is listed under "
             "the file it came from.", ""]
    for label, qelt, floor in profiles:
        differences = {f: qelt.get(f, 0) - floor.get(f, 0) for f in qelt.keys() | floor.keys()}
        shown = sorted((f for f, d in differences.items() if abs(d) >= 0.5), key=lambda f: -differences[f])
        cells = [[f"`{f[:110]}`", f"{qelt.get(f, 0):.0f}", f"{floor.get(f, 0):.0f}", f"{differences[f]:+.0f}"]
                 for f in shown]
        cells.append(["all", f"{sum(qelt.values()):.0f}", f"{sum(floor.values()):.0f}",
                      f"{sum(differences.values()):+.0f}"])
        lines += [f"One call of {label}:", ""]
        lines += _table(["function", "qelt", "floor", "qelt − floor"], cells)
    return lines


def markdown(meta: dict, names: list, times: dict, counts: dict | None, target_rows: list,
             scaling: dict, profiles: list, profile_note: str) -> str:
    lines = ["# Call cost of sum_as_string", ""]
    lines += [f"- {key}: {value}" for key, value in meta.items()] + [""]
    lines += ["## Time per call", "",
              "Nanoseconds per call, median of interleaved rounds; in brackets the median "
              "of the per-round ratios to the floor, the hand-written C extension.", ""]
    lines += _times(names, times)
    if counts is not None:
        lines += ["## Instructions per call", "",
                  "Under callgrind: (count for 2N calls − count for N calls) / N, so start-up "
                  "cancels out; the interpreter's loop and call dispatch are included.", ""]
        lines += _instructions(counts)
    if target_rows:
        lines += ["## Targets", ""] + _targets(target_rows)
    lines += _scaling(scaling, counts)
    if profiles:
        lines += _profiles(profiles, profile_note)
    return "\n".join(lines)


def chart(names: list, times: dict, title: str, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")  # draws to a file, needs no display
    import matplotlib.pyplot as plt

    # Errors cost many times a success, so each kind gets its own scale.
    panels = [[c for c in CASES if c.kind != "error"], [c for c in CASES if c.kind == "error"]]
    figure, axes = plt.subplots(1, 2, figsize=(12, 5), width_ratios=[len(p) for p in panels])
    width = 0.8 / len(names)
    for axis, cases in zip(axes, panels):
        for i, name in enumerate(names):
            heights = [median(times[case.label][name]) for case in cases]
            positions = [c + (i - (len(names) - 1) / 2) * width for c in range(len(cases))]
            axis.bar(positions, heights, width, label=name)
        axis.set_xticks(range(len(cases)), [case.label for case in cases])
        axis.grid(axis="y", alpha=0.3)
    axes[0].set_ylabel("nanoseconds per call (median)")
    axes[0].legend()
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
