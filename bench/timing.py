"""Interleaved rounds of timeit: every timer runs once per round, in a freshly
shuffled order, so that drift of a noisy machine falls on all of them alike.
Callers put all the rows of one table into one pool for the same reason."""

import random
import statistics


def _calls_per_sample(timer, seconds: float) -> int:
    number = 1
    while (elapsed := timer.timeit(number)) < seconds / 10:
        number *= 10
    return max(1, round(number * seconds / elapsed))


def interleaved(timers: dict, rounds: int, seconds: float, seed: int = 0) -> dict:
    """Nanoseconds per call of each timer, one sample per round."""
    numbers = {name: _calls_per_sample(t, seconds) for name, t in timers.items()}
    samples = {name: [] for name in timers}
    order = list(timers)
    shuffle = random.Random(seed).shuffle
    for _ in range(rounds):
        shuffle(order)
        for name in order:
            number = numbers[name]
            samples[name].append(timers[name].timeit(number) / number * 1e9)
    return samples


def regroup(samples: dict) -> dict:
    """{(row, name): x} as {row: {name: x}}, rows and names in their order."""
    rows = {}
    for (row, name), value in samples.items():
        rows.setdefault(row, {})[name] = value
    return rows


def median(samples: list) -> float:
    return statistics.median(samples)


def ratio(samples: list, reference: list) -> float:
    """Median of the per-round ratios: neighbours in one round share the
    machine's state, so their ratio drifts less than a ratio of medians."""
    return statistics.median(s / r for s, r in zip(samples, reference))


def _quartiles(values) -> tuple:
    q1, _, q3 = statistics.quantiles(values, n=4)
    return q1, q3


def spread(samples: list) -> float:
    """The interquartile range of the rounds relative to their median. It is
    small on a quiet machine; other work running at the same time widens it."""
    q1, q3 = _quartiles(samples)
    return (q3 - q1) / median(samples)
