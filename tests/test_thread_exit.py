"""Threads that the interpreter ends while they are inside a call.

While the interpreter finalises, it ends every other thread that asks for the interpreter lock
back (a daemon thread waking from a sleep, say) by unwinding the thread's stack. When that
thread is inside a call of the module, running Python code that the call runs (an argument's
__index__, the __str__ of an exception or of a keyword name, a metaclass's __getattribute__, the
__del__ of a temporary or of anything else whose last reference the call releases), the
unwinding passes through the call's native frames: the call must let it pass, and must release
nothing on the way, since the thread no longer holds the lock. The program ends as it would
without the module: normally.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import pytest

# (where the thread is ended, the call of children/ended_inside_a_call.py, whether a witness
# shows that nothing was released).
PLACES = [
    ("in an argument's __index__", "index", False),
    ("in the __str__ of a TypeError being restated", "type-error-str", True),
    ("in the __str__ of an unexpected keyword's name", "keyword-name-str", False),
    ("while a conversion error is raised, in a nested call", "conversion-error-qualname", False),
    ("in the __str__ of a NativeFault being resumed", "native-fault-str", True),
    ("in the __del__ of a temporary being released", "temporary-del", False),
    ("while the call holds temporaries", "temporaries-held", True),
    # Where the call itself makes the last release of something of the program's, so that a
    # __del__ runs inside the call.
    ("in a __del__, as a restated TypeError is released", "type-error-released", False),
    ("in a __del__, as a resumed NativeFault is released", "native-fault-released", False),
    ("in a __del__, as the text of a resumed NativeFault is released", "native-fault-text-released", False),
    ("in a __del__, as what a resumed NativeFault's __str__ raised is released", "native-fault-str-raised", False),
    ("in a __del__, as what a type's __qualname__ raised is released", "qualname-raised", False),
    ("in a __del__, as a type's __qualname__ that is no str is released", "qualname-not-str", False),
]

RUNS = 3


def run_often(run_child, runs: int, program: str, *args: str, unbuffered: bool = False) -> list:
    """Runs the program in fresh interpreters, a few at a time: each run ends its threads at
    another point."""
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda _: run_child(program, *args, unbuffered=unbuffered), range(runs)))


def test_daemon_threads_inside_a_call_do_not_stop_the_program_ending_normally(run_child):
    # The program of the report that found the crash.
    for child in run_often(run_child, 10, "daemons_in_index.py"):
        assert (child.returncode, child.stdout, child.stderr) == (0, "", "")


@pytest.mark.parametrize(("call", "witnessed"), [row[1:] for row in PLACES], ids=[row[0] for row in PLACES])
def test_a_thread_ended_inside_a_call_passes_through_it_and_releases_nothing(run_child, call, witnessed):
    ended_in_pause = 0
    # The threads' resumed faults print their reports on sys.stderr. Buffered, the interpreter
    # alone aborts in some runs ("_enter_buffered_busy"): finalising, it flushes the buffer
    # while a daemon thread stopped for good still holds the buffer's lock. Unbuffered, a write
    # takes no such lock, whatever the environment of the tests sets.
    for child in run_often(run_child, RUNS, "ended_inside_a_call.py", call, unbuffered=True):
        assert child.returncode == 0, child.stderr
        # No fault report ("qelt: ..."), nor any other way of ending the process abnormally.
        for report in ("qelt: ", "terminate called", "Fatal Python error"):
            assert report not in child.stderr
        ended, alive = map(int, child.stdout.split())
        ended_in_pause += ended
        if witnessed:
            # Each thread ended in there held one witness, which stays alive.
            assert alive >= ended
    # The threads were ended where the test means them to be, not somewhere else.
    assert ended_in_pause > 0
