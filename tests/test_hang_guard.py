"""A test that deadlocks fails on its own, and the run goes on with the next test: the guard
of hang_guard.py, shown on a run of its own with a guard of two seconds."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# Deadlocks that no signal or Python code can end: a thread locks a mutex it already holds
# while it holds the interpreter lock (a function of ctypes.PyDLL keeps it), and the main
# thread waits, without that lock, for a mutex that a thread holds and never gives back.
DEADLOCKS = """
import ctypes
import threading


def mutex():
    return ctypes.create_string_buffer(64)  # a default mutex: zeroed memory of its size


def test_before():
    pass


def test_deadlock_holding_the_interpreter_lock():
    libc, held = ctypes.PyDLL(None), mutex()
    libc.pthread_mutex_lock(held)
    libc.pthread_mutex_lock(held)


def test_between():
    pass


def test_deadlock_waiting_without_the_interpreter_lock():
    libc, held = ctypes.CDLL(None), mutex()
    taker = threading.Thread(target=libc.pthread_mutex_lock, args=(held,))
    taker.start()
    taker.join()
    libc.pthread_mutex_lock(held)


def test_after():
    pass
"""


@pytest.mark.slow
def test_each_deadlocked_test_fails_alone_and_the_run_goes_on(tmp_path):
    (tmp_path / "test_deadlocks.py").write_text(DEADLOCKS)
    env = {"PYTHONPATH": str(TESTS), "QELT_HANG_GUARD_SECONDS": "2", "PATH": os.environ.get("PATH", "")}
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "hang_guard", "-p", "no:cacheprovider", "-n", "1", "-rA", "-q",
         "test_deadlocks.py"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120,
    )  # fmt: skip
    output = completed.stdout + completed.stderr
    assert completed.returncode == 1, output
    for deadlocked in ("holding_the_interpreter_lock", "waiting_without_the_interpreter_lock"):
        assert f"FAILED test_deadlocks.py::test_deadlock_{deadlocked}" in output
        assert re.search(
            rf"worker 'gw\d+' crashed while running 'test_deadlocks.py::test_deadlock_{deadlocked}'", output
        )
        # The guard printed the traceback of the thread that hung, in the test.
        assert f" in test_deadlock_{deadlocked}\n" in output
    for fine in ("before", "between", "after"):
        assert f"PASSED test_deadlocks.py::test_{fine}" in output
    assert output.count("Timeout (0:00:02)!") == 2
    assert "2 failed, 3 passed" in output
