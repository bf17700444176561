"""A guard against hangs, loaded by the suite's conftest: a test that runs far longer than any
test of the suite takes ends its process, after printing the traceback of every thread, so that
a deadlock fails that one test instead of stopping the run. It is no speed limit: its time is
many times the slowest test's, and longer where everything runs slower.

The watchdog is faulthandler's, a thread of the C runtime: it needs neither the interpreter
lock nor the main thread, so it fires whether a thread deadlocks holding that lock, waiting
for it, or in native code that no signal interrupts. An alarm handler, or a watchdog written
in Python, would wait for the lock as the test does. Nothing can bring a process back from
such a deadlock, so the guard ends it: the suite runs in a worker process of pytest-xdist
(`-n 1` in pyproject.toml), whose end fails the test it was running, and a new worker runs the
rest. Run in one process (`-n 0`, as under valgrind), the guard ends the run, with the
tracebacks, instead of letting it hang.
"""

from __future__ import annotations

import faulthandler
import os
import sys

import pytest

# The slowest test of the suite, sixteen threads of mixed calls, takes under half a minute
# natively at full stress on 15 cores.
NATIVE_SECONDS = 600.0
# Set to a number of seconds, it replaces the time worked out below (say on an emulated
# machine, which nothing here detects); 0 turns the guard off.
SECONDS_VARIABLE = "QELT_HANG_GUARD_SECONDS"


def guard_seconds() -> float:
    given = os.environ.get(SECONDS_VARIABLE)
    if given is not None:
        return float(given)
    slower = 1.0
    if hasattr(sys, "gettotalrefcount"):  # a debug interpreter
        slower *= 4
    preloaded = os.environ.get("LD_PRELOAD", "")
    if "vgpreload" in preloaded:  # valgrind, which preloads its own library into what it runs
        slower *= 10
    if "ASAN_OPTIONS" in os.environ or "libasan" in preloaded:
        slower *= 4
    stress = float(os.environ.get("QELT_STRESS_SCALE", "1"))
    return NATIVE_SECONDS * slower * max(1.0, stress)


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
    # The standard error the run started with: while a test runs, file descriptor 2 may be
    # the capture's, whose text the end of the process would lose.
    config.stash[_stderr_key] = os.dup(sys.__stderr__.fileno() if sys.__stderr__ is not None else 2)


def pytest_unconfigure(config: pytest.Config) -> None:
    if _stderr_key in config.stash:
        os.close(config.stash[_stderr_key])
        del config.stash[_stderr_key]


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem: pytest.Item | None):
    seconds = guard_seconds()
    if seconds <= 0:
        return (yield)
    faulthandler.dump_traceback_later(seconds, exit=True, file=item.config.stash[_stderr_key])
    try:
        return (yield)
    finally:
        faulthandler.cancel_dump_traceback_later()


_stderr_key = pytest.StashKey[int]()
