"""qelt's cost targets, checked against the measured figures.

- Every success call costs at most 1.10× the hand-tuned version, in
  instructions and in interleaved time, at every size of result.
- qelt is ahead of every peer in every case, success and error.
- An error call is no slower than the hand-tuned version's.
- A level of nesting costs no more C stack than a builtin's (math.comb), so
  the interpreter's recursion check stops runaway nesting before the stack
  runs out.
"""

from dataclasses import dataclass

from cases import CASES
from implementations import PEERS, REFERENCE
from stack import BUILTIN
from timing import ratio

# Largest ratio to the hand-tuned version that a qelt success call may reach.
SUCCESS_LIMIT = 1.10
ERROR_LIMIT = 1.00


@dataclass(frozen=True)
class Target:
    what: str
    measured: str
    limit: str
    met: bool
    job: tuple | None  # the callgrind job (kind, value) that a profile of a miss would run


def _ratio(what: str, figure: float, limit: float, job: tuple | None, strict: bool = False) -> Target:
    met = figure < limit if strict else figure <= limit
    return Target(what, f"{figure:.3f}", f"{'<' if strict else '≤'} {limit:.2f}", met, job)


def _closest(ratios: dict) -> tuple:
    """Of qelt's ratios to each peer, the largest, with its peer: qelt is ahead
    of every peer when it is below 1."""
    return max(((n, ratios[n]) for n in PEERS if n in ratios), key=lambda item: item[1])


def check(times: dict | None, counts: dict | None, nesting: dict) -> list:
    """The targets, each judged on every figure given: times are None when
    they are not to be published."""
    rows = []
    for index, case in enumerate(CASES):
        job = ("case", index)
        limit = SUCCESS_LIMIT if case.kind == "success" else ERROR_LIMIT
        if times is not None:
            samples = times[case.label]
            rows.append(
                _ratio(f"`{case.label}`: time / hand-tuned", ratio(samples["qelt"], samples[REFERENCE]), limit, job)
            )
        if counts is not None:
            rows.append(
                _ratio(
                    f"`{case.label}`: instructions / hand-tuned",
                    counts["qelt", *job] / counts[REFERENCE, *job],
                    limit,
                    job,
                )
            )
        # Ahead of every peer: below the fastest of them, which is named.
        if times is not None:
            peer, figure = _closest({n: ratio(samples["qelt"], s) for n, s in samples.items()})
            rows.append(_ratio(f"`{case.label}`: time / closest peer ({peer})", figure, 1.0, job, strict=True))
        if counts is not None:
            peer_counts = {n: counts["qelt", *job] / counts[n, *job] for n in PEERS if (n, *job) in counts}
            peer, figure = _closest(peer_counts)
            rows.append(_ratio(f"`{case.label}`: instructions / closest peer ({peer})", figure, 1.0, job, strict=True))
    if counts is not None:
        rows += _scaling(counts)
    return rows + _stack(nesting)


def _scaling(counts: dict) -> list:
    """Scaling is judged on instructions, which do not drift."""
    rows = []
    for name, kind, value in counts:
        if name == "qelt" and kind == "digits":
            job = (kind, value)
            rows.append(
                _ratio(
                    f"`f(x, 0)`, x of {value} digits: instructions / hand-tuned",
                    counts["qelt", *job] / counts[REFERENCE, *job],
                    SUCCESS_LIMIT,
                    job,
                )
            )
    depths = sorted(value for name, kind, value in counts if name == "qelt" and kind == "depth")
    deepest = depths[-1]
    per_level = {n: (counts[n, "depth", deepest] - counts[n, "depth", 0]) / deepest for n in ("qelt", REFERENCE)}
    rows.append(
        _ratio(
            f"nesting to depth {deepest}: instructions per level / hand-tuned",
            per_level["qelt"] / per_level[REFERENCE],
            SUCCESS_LIMIT,
            ("depth", deepest),
        )
    )
    return rows


def _stack(nesting: dict) -> list:
    qelt, builtin = nesting["qelt"], nesting[BUILTIN]
    rows = [
        Target(
            "nesting on a 512 KiB thread: how it ends",
            qelt.ending,
            "RecursionError",
            qelt.ending == "RecursionError",
            None,
        )
    ]
    if qelt.bytes_per_level is not None and builtin.bytes_per_level is not None:
        rows.append(
            _ratio(
                f"C stack per nesting level / {BUILTIN}'s", qelt.bytes_per_level / builtin.bytes_per_level, 1.0, None
            )
        )
    return rows


def missed(rows: list) -> list:
    return [row for row in rows if not row.met]
