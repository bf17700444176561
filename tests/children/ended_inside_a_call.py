"""Four daemon threads make the call named in a loop; the Python code that the call runs goes
through pause(), which sleeps a little and marks the thread as inside meanwhile. Once the
program is ending, a thread that enters pause() stays there, and the program ends only when one
has, so that the interpreter always finalises with a thread inside. The window object, garbage
only once the interpreter finalises, then gives the lock up long enough for every thread to
wake and be ended, and prints how many threads were ended inside pause() and how many Witness
objects are still alive: a witness is owned only by what the call holds, so one that the ended
thread released (or freed) would be missing (test_thread_exit.py).

    python ended_inside_a_call.py CALL
"""

from __future__ import annotations

import gc
import itertools
import os
import sys
import threading
import time

import qelt
import qelt_probe as probe

(call,) = sys.argv[1:]

# qelt makes its NativeFault when it first takes an exception: here an __index__'s.
try:
    qelt.sum_as_string(type("Refusing", (), {"__index__": lambda self: 1 // 0})(), 1)
except ZeroDivisionError:
    pass
(fault,) = [
    t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime" and t is not probe.native_fault_type()
]

THREADS = 4
inside: list[object] = []
created, freed = itertools.count(), itertools.count()
# Threads that have made one whole call. The first call of a kind can take long (from 3.13 the
# interpreter prints an exception with Python code that it imports first, slowly on a busy
# machine, a debug interpreter or under emulation), so the interpreter finalises only once every
# thread is past it and spends its time in the calls proper. Emulated, three of these programs
# on one core took 15 to 17 s for that, and six took over 20 s, after which every thread was
# ended still inside its first call: a run that gets no further says so rather than end there.
WARM_UP_LIMIT = 40
warmed: set[int] = set()
all_warmed = threading.Event()
ending, held = threading.Event(), threading.Event()


def pause(sleep=time.sleep):
    marker = object()
    inside.append(marker)
    sleep(0.005)
    # Until the interpreter ends the thread, which wakes from each sleep to ask for the lock.
    while ending.is_set():
        held.set()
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


class Paused:
    def __del__(self):
        pause()


def holding_paused(exception):
    exception.held = Paused()
    return exception


class Window:
    cycle: Window

    def __del__(self, sleep=time.sleep, write=os.write):
        sleep(0.2)
        write(1, f"{len(inside)} {next(created) - next(freed)}\n".encode())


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


class RaisingQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise holding_paused(AttributeError(name))
        return super().__getattribute__(name)


class OddQualname(type):
    def __getattribute__(cls, name):
        return Paused() if name == "__qualname__" else super().__getattribute__(name)


class Unshowable:
    def __str__(self):
        raise holding_paused(ValueError("unshowable"))


class PausedStr(str):
    def __del__(self):
        pause()


class ShownOnceAsPaused:
    """Its first str() is a PausedStr, and any later one (the print's) a plain str."""

    shown = False

    def __str__(self):
        first, self.shown = not self.shown, True
        return PausedStr("text") if first else "text"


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
            match call:
                case "index":
                    qelt.sum_as_string(Sleepy(), 1)
                case "type-error-str":
                    qelt.sum_as_string(Raising(lambda: witnessed(TypeError(Text()))), 1)
                case "keyword-name-str":
                    qelt.sum_as_string(1, 2, **{Name("c"): 3})
                case "conversion-error-qualname":
                    probe.raw_call(qelt.sum_as_string, (1, 2, 3), (Key(),))
                case "native-fault-str":
                    qelt.sum_as_string(Raising(lambda: witnessed(fault(Text()))), 1)
                case "temporary-del":
                    qelt.sum_as_string(1, 2, **{ShownAsDropped("c"): 3})
                case "temporaries-held":
                    probe.hold_temporaries((Witness() for _ in range(2)), pause)
                case "type-error-released":
                    qelt.sum_as_string(Raising(lambda: holding_paused(TypeError("text"))), 1)
                case "native-fault-released":
                    qelt.sum_as_string(Raising(lambda: holding_paused(fault("text"))), 1)
                case "native-fault-text-released":
                    qelt.sum_as_string(Raising(lambda: fault(ShownOnceAsPaused())), 1)
                case "native-fault-str-raised":
                    qelt.sum_as_string(Raising(lambda: fault(Unshowable())), 1)
                case "qualname-raised":
                    probe.raw_call(qelt.sum_as_string, (1, 2, 3), (RaisingQualname("Key", (), {})(),))
                case "qualname-not-str":
                    probe.raw_call(qelt.sum_as_string, (1, 2, 3), (OddQualname("Key", (), {})(),))
        except (TypeError, fault):
            pass
        warmed.add(threading.get_ident())
        if len(warmed) == THREADS:
            all_warmed.set()


for _ in range(THREADS):
    threading.Thread(target=worker, daemon=True).start()
if not all_warmed.wait(timeout=WARM_UP_LIMIT):
    sys.exit(f"{len(warmed)} of {THREADS} threads made a whole call within {WARM_UP_LIMIT} s")
time.sleep(0.1)
ending.set()
if not held.wait(timeout=WARM_UP_LIMIT):
    sys.exit(f"no thread entered pause() within {WARM_UP_LIMIT} s of the program's end")
# Collected by the last collection of the finalising interpreter.
gc.disable()
window = Window()
window.cycle = window
del window
