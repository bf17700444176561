"""Threads that the interpreter ends while they are inside a call.

While the interpreter finalises, it ends every other thread that asks for the interpreter lock
back (a daemon thread waking from a sleep, say) by unwinding the thread's stack. When that
thread is inside a call of the module, running Python code that the call runs (an argument's
__index__, the __str__ of an exception or of a keyword name, a metaclass's __getattribute__, a
temporary's __del__), the unwinding passes through the call's native frames: the call must let
it pass, and must release nothing on the way, since the thread no longer holds the lock. The
program ends as it would without the module: normally.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import pytest

# The program of the report that found the crash, unchanged: daemon threads inside
# sum_as_string, in an __index__ that sleeps, when the main thread finishes.
DAEMONS_IN_INDEX = """
    import threading, time, qelt
    class Sleepy:
        def __index__(self):
            time.sleep(0.01)
            return 1
    def worker():
        while True:
            qelt.sum_as_string(Sleepy(), 1)
    for _ in range(4):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.2)
"""

# Four daemon threads call {call} in a loop; the Python code that the call runs goes through
# pause(), which sleeps a little and marks the thread as inside meanwhile. The window object,
# garbage only once the interpreter finalises, then gives the lock up long enough for every
# thread to wake and be ended, and prints how many threads were ended inside pause() and how
# many Witness objects are still alive: a witness is owned only by what the call holds, so one
# that the ended thread released (or freed) would be missing.
ENDED_INSIDE = """
    import gc, itertools, os, threading, time
    import qelt
    import qelt_probe as probe

    # qelt makes its NativeFault when it first takes an exception: here an __index__'s.
    try:
        qelt.sum_as_string(type("Refusing", (), {{"__index__": lambda self: 1 // 0}})(), 1)
    except ZeroDivisionError:
        pass
    (fault,) = [
        t for t in BaseException.__subclasses__()
        if t.__module__ == "native_runtime" and t is not probe.native_fault_type()
    ]

    inside = []
    created, freed = itertools.count(), itertools.count()

    def pause(sleep=time.sleep):
        marker = object()
        inside.append(marker)
        sleep(0.005)
        inside.remove(marker)

    class Witness:
        def __init__(self):
            next(created)

        def __del__(self):
            next(freed)

    def witnessed(exception):
        exception.witness = Witness()
        return exception

    class Window:
        def __del__(self, sleep=time.sleep, write=os.write):
            sleep(0.2)
            write(1, f"{{len(inside)}} {{next(created) - next(freed)}}\\n".encode())

    class Sleepy:
        def __index__(self):
            pause()
            return 1

    class Text:
        def __str__(self):
            pause()
            return "text"

    class Name(str):
        def __str__(self):
            pause()
            return "name"

    class SlowQualname(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                pause()
            return super().__getattribute__(name)

    class Key(metaclass=SlowQualname):
        pass

    class Dropped(str):
        def __del__(self):
            pause()

    class ShownAsDropped(str):
        def __str__(self):
            return Dropped("name")

    class Raising:
        def __init__(self, make):
            self.make = make

        def __index__(self):
            raise self.make()

    def worker():
        while True:
            try:
                {call}
            except (TypeError, fault):
                pass

    for _ in range(4):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.1)
    # Collected by the last collection of the finalising interpreter.
    gc.disable()
    window = Window()
    window.cycle = window
    del window
"""

# (where the thread is ended, the call, whether a witness shows that nothing was released).
PLACES = [
    ("in an argument's __index__", "qelt.sum_as_string(Sleepy(), 1)", False),
    ("in the __str__ of a TypeError being restated",
     "qelt.sum_as_string(Raising(lambda: witnessed(TypeError(Text()))), 1)", True),
    ("in the __str__ of an unexpected keyword's name", "qelt.sum_as_string(1, 2, **{Name('c'): 3})", False),
    ("while a conversion error is raised, in a nested call",
     "probe.raw_call(qelt.sum_as_string, (1, 2, 3), (Key(),))", False),
    ("in the __str__ of a NativeFault being resumed",
     "qelt.sum_as_string(Raising(lambda: witnessed(fault(Text()))), 1)", True),
    ("in the __del__ of a temporary being released",
     "qelt.sum_as_string(1, 2, **{ShownAsDropped('c'): 3})", False),
    ("while the call holds temporaries", "probe.hold_temporaries((Witness() for _ in range(2)), pause)", True),
]  # fmt: skip

RUNS = 3


def run_often(run_child, code: str, runs: int) -> list:
    """Runs the program in fresh interpreters, a few at a time: each run ends its threads at
    another point."""
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda _: run_child(code), range(runs)))


def test_daemon_threads_inside_a_call_do_not_stop_the_program_ending_normally(run_child):
    for child in run_often(run_child, DAEMONS_IN_INDEX, 10):
        assert (child.returncode, child.stdout, child.stderr) == (0, "", "")


@pytest.mark.parametrize(("call", "witnessed"), [row[1:] for row in PLACES], ids=[row[0] for row in PLACES])
def test_a_thread_ended_inside_a_call_passes_through_it_and_releases_nothing(run_child, call, witnessed):
    ended_in_pause = 0
    for child in run_often(run_child, ENDED_INSIDE.format(call=call), RUNS):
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
