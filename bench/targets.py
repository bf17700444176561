"""qelt's cost targets, checked against the measured figures."""

from dataclasses import dataclass

from cases import CASES
from implementations import BINDING_PEERS, FLOOR
from timing import ratio

# Largest ratio to the floor that qelt may reach, by kind of call.
FLOOR_LIMITS = {"positional": 1.05, "keyword": 1.10}


@dataclass(frozen=True)
class Target:
    what: str
    figure: float
    limit: float
    met: bool
    job: tuple | None  # the callgrind job (kind, value) that a profile of a miss would run


def _floor_ratio(what: str, figure: float, limit: float, job: tuple) -> Target:
    return Target(what, figure, limit, figure <= limit, job)


def check(times: dict, counts: dict | None) -> list:
    rows = []
    for index, case in enumerate(CASES):
        samples = times[case.label]
        job = ("case", index)
        limit = FLOOR_LIMITS.get(case.kind)
        if limit is not None:
            rows.append(_floor_ratio(f"`{case.label}`: time / floor",
                                     ratio(samples["qelt"], samples[FLOOR]), limit, job))
            if counts is not None:
                rows.append(_floor_ratio(f"`{case.label}`: instructions / floor",
                                         counts["qelt", *job] / counts[FLOOR, *job], limit, job))
        # Success calls must beat every binding peer; an error must be no slower.
        for peer in BINDING_PEERS:
            figure = ratio(samples["qelt"], samples[peer])
            met = figure < 1 if case.kind != "error" else figure <= 1
            rows.append(Target(f"`{case.label}`: time / {peer}", figure, 1.0, met, None))
    if counts is not None:
        rows += _scaling(counts)
    return rows


def _scaling(counts: dict) -> list:
    """Scaling is judged on instructions, which do not drift: qelt must stay
    within the positional limit at every argument size, and each nested level
    must cost it no more over the floor than a call does."""
    limit = FLOOR_LIMITS["positional"]
    rows = []
    for name, kind, value in counts:
        if name == "qelt" and kind == "digits":
            job = (kind, value)
            rows.append(_floor_ratio(f"`f(x, 0)`, {value} digits: instructions / floor",
                                     counts["qelt", *job] / counts[FLOOR, *job], limit, job))
    depths = sorted(value for name, kind, value in counts if name == "qelt" and kind == "depth")
    deepest = depths[-1]
    per_level = {n: (counts[n, "depth", deepest] - counts[n, "depth", 0]) / deepest for n in ("qelt", FLOOR)}
    rows.append(_floor_ratio(f"nesting to depth {deepest}: instructions per level / floor",
                             per_level["qelt"] / per_level[FLOOR], limit, ("depth", deepest)))
    return rows


def missed(rows: list) -> list:
    return [row for row in rows if not row.met]
