"""qelt's cost targets, checked against the measured figures."""

from cases import CASES
from implementations import BINDING_PEERS, FLOOR
from timing import ratio

# Largest ratio to the floor that qelt may reach, by kind of call.
FLOOR_LIMITS = {"positional": 1.05, "keyword": 1.10}


def check(times: dict, instructions: dict | None) -> list:
    """Rows of (what, figure, limit, met)."""
    rows = []
    for index, case in enumerate(CASES):
        samples = times[case.label]
        limit = FLOOR_LIMITS.get(case.kind)
        if limit is not None:
            measured = ratio(samples["qelt"], samples[FLOOR])
            rows.append((f"{case.label}: time / floor", measured, limit, measured <= limit))
            if instructions is not None:
                measured = instructions["qelt", index] / instructions[FLOOR, index]
                rows.append((f"{case.label}: instructions / floor", measured, limit, measured <= limit))
        # Success calls must beat every binding peer; an error must be no slower.
        for peer in BINDING_PEERS:
            measured = ratio(samples["qelt"], samples[peer])
            met = measured < 1 if case.kind != "error" else measured <= 1
            rows.append((f"{case.label}: time / {peer}", measured, 1.0, met))
    return rows


def missed(rows: list) -> list:
    return [row for row in rows if not row[3]]

