"""The benchmark's results as markdown tables and a bar chart."""

from pathlib import Path

from cases import CASES
from implementations import FLOOR
from timing import median, ratio


def _table(header: list, rows: list) -> list:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines + [""]


def _times(names: list, times: dict) -> list:
    rows = []
    for case in CASES:
        samples = times[case.label]
        cells = [
            f"{median(samples[n]):.1f} ({ratio(samples[n], samples[FLOOR]):.2f}×)" for n in names
        ]
        rows.append([f"`{case.label}`", *cells])
    return _table(["call", *names], rows)


def _instructions(names: list, counts: dict) -> list:
    rows = []
    for index, case in enumerate(CASES):
        floor = counts[FLOOR, index]
        cells = [f"{counts[n, index]:.0f} ({counts[n, index] / floor:.3f}×)" for n in names]
        rows.append([f"`{case.label}`", *cells])
    return _table(["call", *names], rows)


def _targets(rows: list) -> list:
    cells = [[what, f"{figure:.3f}", f"{limit:.2f}", "met" if met else "**missed**"]
             for what, figure, limit, met in rows]
    return _table(["target", "measured", "limit", ""], cells)


def _magnitudes(rows: dict) -> list:
    names = list(next(iter(rows.values())))
    cells = [
        [digits, *(f"{by_name[n]:.1f} ({by_name[n] / by_name[FLOOR]:.2f}×)" for n in names)]
        for digits, by_name in rows.items()
    ]
    spread = ["max / min", *(
        f"{max(r[n] for r in rows.values()) / min(r[n] for r in rows.values()):.2f}" for n in names
    )]
    return _table(["digits of a", *names], cells + [spread])


def _nesting(rows: dict) -> list:
    names = list(next(iter(rows.values())))
    base = rows[min(rows)]
    cells = []
    for depth, by_name in rows.items():
        per_level = [
            f"{by_name[n]:.0f} ({(by_name[n] - base[n]) / depth:.0f} per level)" if depth else
            f"{by_name[n]:.0f}"
            for n in names
        ]
        cells.append([depth, *per_level])
    return _table(["depth", *names], cells)


def _threads(rows: dict) -> list:
    names = list(next(iter(rows.values())))
    one = rows[min(rows)]
    cells = [[count, *(f"{by_name[n]:.2f} ({by_name[n] / one[n]:.2f}×)" for n in names)]
             for count, by_name in rows.items()]
    return _table(["threads", *names], cells)


def _profile(label: str, name: str, ranked: list) -> list:
    cells = [[f"{cost:.1f}", f"`{function[:110]}`"] for cost, function in ranked]
    return [f"Where one `{label}` call of {name} spends its instructions (self cost):", "",
            *_table(["instructions", "function"], cells)]


def markdown(meta: dict, names: list, times: dict, counts: dict | None, target_rows: list,
             scaling: dict, profiles: list) -> str:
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
        lines += _instructions([n for n in names if (n, 0) in counts], counts)
    if target_rows:
        lines += ["## Targets", ""] + _targets(target_rows)
    lines += ["## Scaling", "", "Nanoseconds per call of `f(x, 0)` by the number of digits of x "
              "(in brackets: ratio to the floor):", ""]
    lines += _magnitudes(scaling["magnitudes"])
    lines += ["Nanoseconds per outermost call when x's `__index__` calls f again, "
              "depth levels deep (cost over depth 0, divided by the depth):", ""]
    lines += _nesting(scaling["nesting"])
    lines += ["Million calls per second of `f(1, 2)`, all threads together "
              "(in brackets: relative to one thread):", ""]
    lines += _threads(scaling["threads"])
    for label, name, ranked in profiles:
        lines += _profile(label, name, ranked)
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
