"""How the cost of one call grows: with the size of the arguments, with the
depth of nested calls, and with the number of threads calling at once."""

import statistics
import threading

from cases import timer
from timing import interleaved, median

DIGITS = range(1, 21)


def magnitudes(functions: dict, rounds: int, seconds: float) -> dict:
    """Median ns per call of f(x, 0) for an x of each digit count."""
    rows = {}
    for digits in DIGITS:
        timers = {n: timer("f(x, 0)", f=f, x=10 ** (digits - 1)) for n, f in functions.items()}
        rows[digits] = {n: median(s) for n, s in interleaved(timers, rounds, seconds).items()}
    return rows


class _Nested:
    """An argument whose __index__ calls the function again, one level down."""

    def __init__(self, function, inner):
        self.function = function
        self.inner = inner

    def __index__(self):
        self.function(self.inner, 0)
        return 1


def _chain(function, depth: int):
    argument = 1
    for _ in range(depth):
        argument = _Nested(function, argument)
    return argument


def nesting(functions: dict, depths: range, rounds: int, seconds: float) -> dict:
    """Median ns per outermost call at each depth of nested calls."""
    rows = {}
    for depth in depths:
        timers = {n: timer("f(x, 0)", f=f, x=_chain(f, depth)) for n, f in functions.items()}
        rows[depth] = {n: median(s) for n, s in interleaved(timers, rounds, seconds).items()}
    return rows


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
    rows = {}
    for count in counts:
        timers = {
            n: timer("run(f, count, calls)", run=_together, f=f, count=count, calls=calls)
            for n, f in functions.items()
        }
        # One sample is one whole run of all the threads, so it is timed as one call.
        samples = interleaved(timers, repeats, seconds=0)
        rows[count] = {n: count * calls / statistics.median(s) * 1e3 for n, s in samples.items()}
    return rows
