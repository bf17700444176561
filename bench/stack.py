"""C stack per nesting level: how deep calls nested through __index__ get on
a thread with a 512 KiB stack, and how they end.

An __index__ that calls the function again nests one native entry per level.
Each implementation runs in a child process of its own, since running out of
stack ends the process with a segfault. At every level the child writes the
depth and the address of the current C stack frame (read by the stack probe,
peers/stack/stack_probe.c) straight to its stdout, so the figures survive a
crash. The distance between two levels' frames is what one level costs, read
directly rather than inferred from the depth reached, which the
interpreter's recursion limit may cut short before the stack runs out.
"""

import os
import signal
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
STACK_SIZE = 512 * 1024
# The builtin reference: math.comb converts its argument with PyNumber_Index too.
BUILTIN = "math.comb"

_CHILD = r"""
import math, os, sys, threading
build_dir, name, stack_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path[:0] = [build_dir]
import stack_probe
from implementations import load
f = math.comb if name == "math.comb" else load([name], build_dir)[name]

class Nested:
    def __init__(self, depth):
        self.depth = depth

    def __index__(self):
        os.write(1, b"%d %d\n" % (self.depth, stack_probe.stack_address()))
        f(Nested(self.depth + 1), 0)
        return 1

def run():
    try:
        f(Nested(1), 0)
    except BaseException as error:
        os.write(1, b"ended %s\n" % type(error).__name__.encode())
    else:
        os.write(1, b"ended returning\n")

threading.stack_size(stack_size)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


@dataclass(frozen=True)
class Nesting:
    depth: int  # the deepest level reached; 0 when __index__ is never called
    ending: str  # the exception the outermost call raised, or how the process died
    bytes_per_level: float | None

    @property
    def crashed(self) -> bool:
        return self.ending.startswith("crash")


def _measure(build_dir: Path, name: str) -> Nesting:
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, str(build_dir), name, str(STACK_SIZE)],
        capture_output=True,
        cwd=HERE,
        env={**os.environ, "PYTHONPATH": str(HERE)},
    )
    levels, ending = {}, None
    for line in done.stdout.decode().splitlines():
        first, second = line.split()
        if first == "ended":
            ending = second
        else:
            levels[int(first)] = int(second)
    if done.returncode < 0:
        ending = f"crash ({signal.Signals(-done.returncode).name})"
    elif ending is None:
        ending = f"exit status {done.returncode}"
    depths = sorted(levels)
    steps = [levels[d] - levels[d + 1] for d in depths[:-1]]
    return Nesting(depths[-1] if depths else 0, ending, statistics.median(steps) if steps else None)


def nesting(build_dir: Path, names: list) -> dict:
    """Depth reached, its ending and C stack bytes per level, by name."""
    names = [*names, BUILTIN]
    with ThreadPoolExecutor(4) as pool:
        return dict(zip(names, pool.map(lambda n: _measure(build_dir, n), names)))
