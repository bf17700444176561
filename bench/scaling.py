"""How the cost of one call grows: with the size of the arguments, with the
depth of nested calls, and with the number of threads calling at once."""

import threading

from cases import magnitude_timer, nesting_timer, timer
from timing import interleaved, median, regroup

DIGITS = range(1, 21)


def _medians(samples: dict) -> dict:
    return {row: {n: median(s) for n, s in by_name.items()} for row, by_name in regroup(samples).items()}


def magnitudes(functions: dict, rounds: int, seconds: float) -> dict:
    """Median ns per call of f(x, 0) for an x of each digit count."""
    timers = {(digits, n): magnitude_timer(f, digits) for digits in DIGITS for n, f in functions.items()}
    return _medians(interleaved(timers, rounds, seconds))


def nesting(functions: dict, depths: range, rounds: int, seconds: float) -> dict:
    """Median ns per outermost call at each depth of nested calls."""
    timers = {(depth, n): nesting_timer(f, depth) for depth in depths for n, f in functions.items()}
    return _medians(interleaved(timers, rounds, seconds))


def _work(function, calls: int) -> None:
    for _ in range(calls):
        function(1, 2)


def _together(function, threads: int, calls: int) -> None:
    workers = [threading.Thread(target=_work, args=(function, calls)) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def threads(functions: dict, counts: range, calls: int, repeats: int) -> dict:
    """Aggregate million calls per second with each count of threads, every
    thread making the given number of calls of f(1, 2)."""
    timers = {
        (count, n): timer("run(f, count, calls)", run=_together, f=f, count=count, calls=calls)
        for count in counts
        for n, f in functions.items()
    }
    # One sample is one whole run of all the threads, so it is timed as one call.
    samples = interleaved(timers, repeats, seconds=0)
    return {
        count: {n: count * calls / median(s) * 1e3 for n, s in by_name.items()}
        for count, by_name in regroup(samples).items()
    }
