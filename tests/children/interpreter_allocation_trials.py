"""What 3.13's interpreter does on its own, without qelt, when one of its allocations fails, in
trials of the kind named; prints as JSON what each trial returned, or the signal that ended it,
keyed "n mode" (test_memory_exhaustion.py). Needs _testcapi.

    python interpreter_allocation_trials.py exception-display|extension-import
"""

from __future__ import annotations

import _testcapi  # type: ignore[import-not-found]
import json
import os
import signal
import sys


def run_trials(trial, numbers, modes, alarm):
    """Runs trial(first, end) in a forked process for each allocation number n and mode, "once"
    or "from" (that allocation failing, or it and every later one; trial arms _testcapi with
    them); returns what each trial returned, or the signal that ended it, keyed "n mode"."""
    endings = {}
    for number in numbers:
        for mode in modes:
            reading, writing = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(reading)
                signal.alarm(alarm)
                os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
                os.write(writing, str(trial(number, number + 1 if mode == "once" else 0)).encode())
                os._exit(0)
            os.close(writing)
            with os.fdopen(reading) as pipe:
                said = pipe.read()
            _, status = os.waitpid(pid, 0)
            endings[f"{number} {mode}"] = said if said else os.WTERMSIG(status)
    return endings


def display() -> None:
    try:
        raise LookupError("shown")
    except LookupError as error:
        sys.excepthook(type(error), error, error.__traceback__)


def exception_display_trial(first: int, end: int) -> int:
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(8):
        _testcapi.set_nomemory(first, end)
        display()
        _testcapi.remove_mem_hooks()
        display()
    gc.collect()
    return sys.getallocatedblocks() - blocks


def extension_import_trial(first: int, end: int) -> str:
    _testcapi.set_nomemory(first, end)
    try:
        _imp.create_dynamic(module_spec)
        outcome = "imported"
    except MemoryError:
        outcome = "MemoryError"
    _testcapi.remove_mem_hooks()
    return outcome


(kind,) = sys.argv[1:]
# Each kind imports only what it uses: the modules loaded change the allocations of an import.
if kind == "exception-display":
    import gc

    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    display()
    # A spinning trial lasts until its alarm, so only a few start failing for good.
    once = run_trials(exception_display_trial, range(300), ["once"], alarm=10)
    print(json.dumps(once | run_trials(exception_display_trial, range(100, 300, 50), ["from"], alarm=2)))
else:
    import _imp
    import importlib.util

    found = importlib.util.find_spec("_testsinglephase")
    assert found is not None
    module_spec = found
    print(json.dumps(run_trials(extension_import_trial, range(80), ["once", "from"], alarm=10)))
