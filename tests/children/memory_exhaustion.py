"""The child side of test_memory_exhaustion.py: one kind of call, tried with each of its
allocations failing in turn.

Run as a script in a child interpreter that has the operator-new shim preloaded:

    python children/memory_exhaustion.py KIND SAMPLES TIMEOUT

The call is first made with nothing failing, counting the allocations it asks for of the
interpreter's allocator ("python") and of operator new ("cxx"). Then, for each of up to
SAMPLES of those allocations (all of them when there are no more), it is made again with that
allocation failing ("once") and with that one and every later one of the call failing
("from"). Each trial runs in a process forked for it, so that a trial that ends its process
ends nothing else, and one that hangs is ended after TIMEOUT seconds. A trial's process
records what the call gave, makes the same call again with nothing failing, and checks that
the failed trial leaked nothing: the call's arguments keep their reference counts, and
repeating the trial grows neither the interpreter's allocated blocks (which are not counted
under PYTHONMALLOC=malloc, as in the sanitizer runs) nor the blocks of operator new.

Prints one JSON object per line on standard output, the first for the count and then one per
trial; the test judges them. Imports neither qelt nor the probe when imported itself (the test
reads KINDS and the argument values from here), and the "first import" kind loads qelt first
in each trial's process.
"""

from __future__ import annotations

import _imp
import contextlib
import gc
import importlib.util
import json
import os
import signal
import sys
import tempfile
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from operator_new_shim import NEVER, OperatorNewShim

U64 = 2**64
# Heap ints, so that a reference leaked to an argument shows in its count.
BIG_A = 10**12 + 1
BIG_B = 10**13 + 3
# Repeats of a failed trial in its own process, to see whether each one leaves a block behind.
LEAK_REPEATS = 8
# Runs of those repeats, each counted on its own.
LEAK_RUNS = 3
WARM_UP = 500

Report = Callable[[str, object], None]
Arguments = tuple[Callable[..., object], tuple[object, ...], tuple[str, ...] | None]


class Index:
    def __init__(self, value: object) -> None:
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """An argument whose __index__ raises a fresh exception from make() on every call."""

    def __init__(self, make: Callable[[], BaseException]) -> None:
        self.make = make

    def __index__(self):
        raise self.make()


def caused_type_error() -> BaseException:
    error = TypeError("caused")
    error.__cause__ = KeyError("root")
    return error


def qelt_native_fault(probe_fault: type[BaseException]) -> type[BaseException]:
    """qelt's NativeFault, which it makes when it first takes an exception (here the one of an
    __index__); the probe has a type of the same name."""
    import qelt

    try:
        qelt.sum_as_string(Raising(lambda: LookupError("taken")), 0)
    except LookupError:
        pass
    (fault,) = [t for t in BaseException.__subclasses__() if t.__module__ == "native_runtime" and t is not probe_fault]
    return fault


@dataclass(frozen=True)
class Kind:
    """A kind of call. make(probe_fault) imports what it needs and returns the callable, its
    argument vector (positional values, then one value per keyword name) and keyword names."""

    make: Callable[[type[BaseException]], Arguments]
    imports_qelt: bool = False


def sum_call(*vector: object, names: tuple[str, ...] | None = None) -> Kind:
    def make(probe_fault: type[BaseException]) -> Arguments:
        import qelt

        return qelt.sum_as_string, vector, names

    return Kind(make)


def resumed_fault_call(probe_fault: type[BaseException]) -> Arguments:
    import qelt

    fault = qelt_native_fault(probe_fault)
    return qelt.sum_as_string, (Raising(lambda: fault("deep trouble")), BIG_B), None


def first_import(probe_fault: type[BaseException]) -> Arguments:
    """What `import qelt` does first in a process: load the extension and initialise it, as its
    loader does. The import system's own Python code around it is left out: run with its
    allocations failing, the interpreter itself can loop for ever unwinding a MemoryError."""
    module_spec = importlib.util.find_spec("qelt")
    assert module_spec is not None and "qelt" not in sys.modules
    return _imp.create_dynamic, (module_spec,), None


LONG_NAME = "k" * 300

KINDS = {
    "success by position": sum_call(BIG_A, BIG_B),
    "success by keyword": sum_call(BIG_B, BIG_A, names=("b", "a")),
    # Converted by the interpreter's rules, in a call scope, where a result that cannot be made
    # is a fault rather than the plain MemoryError of two exact ints.
    "success through __index__": sum_call(Index(BIG_A), BIG_B),
    "missing": sum_call(BIG_A),
    "surplus": sum_call(BIG_A, BIG_B, BIG_A),
    "unexpected keyword": sum_call(BIG_A, BIG_B, BIG_A, names=("c",)),
    # A message longer than the stack holds, grown in memory of the interpreter's.
    "unexpected keyword of a long name": sum_call(BIG_A, BIG_B, BIG_A, names=(LONG_NAME,)),
    "multiple values": sum_call(BIG_A, BIG_B, names=("a",)),
    "float": sum_call(1.5, BIG_B),
    "str": sum_call(BIG_A, "".join(["twenty", "two"])),
    "None": sum_call(None, BIG_B),
    "__index__ returning non-int": sum_call(Index(2.5), BIG_B),
    "restated TypeError": sum_call(Raising(caused_type_error), BIG_B),
    "negative": sum_call(-BIG_A, BIG_B),
    "2**64": sum_call(BIG_A, U64),
    "resumed NativeFault": Kind(resumed_fault_call),
    "first import": Kind(first_import, imports_qelt=True),
}


@dataclass(frozen=True)
class Trial:
    """The failing allocations: of which allocator ("python", "cxx", or None for none), those
    numbered first up to, not including, end."""

    allocator: str | None = None
    first: int = NEVER
    end: int = NEVER


class Caller:
    """Makes the call of a kind with chosen allocations failing."""

    def __init__(self, kind: Kind) -> None:
        import qelt_probe

        self.call_failing = qelt_probe.call_failing
        self.probe_fault = qelt_probe.native_fault_type()
        self.shim = OperatorNewShim()
        self.function, self.vector, self.names = kind.make(self.probe_fault)

    def call(self, trial: Trial) -> tuple[dict, int, int]:
        """What the call gave, and how many allocations of each allocator it asked for."""
        python = (trial.first, trial.end) if trial.allocator == "python" else (None, None)
        cxx = (trial.first, trial.end) if trial.allocator == "cxx" else (NEVER, NEVER)
        self.shim.arm(*cxx)
        try:
            result, exception, python_count = self.call_failing(self.function, self.vector, self.names, *python)
        finally:
            cxx_count = self.shim.disarm()
        return self.describe(result, exception), python_count, cxx_count

    def describe(self, result: object, exception: BaseException | None) -> dict:
        """What a call gave, as plain data: its result, or its exception with arguments and cause."""
        if exception is None:
            if isinstance(result, types.ModuleType):
                return {"module": result.__name__, "__all__": result.__all__, "sum": result.sum_as_string(40, 2)}
            return {"result": result}
        kind = type(exception)
        cause = exception.__cause__
        return {
            "raised": "the probe's NativeFault"
            if kind is self.probe_fault
            else f"{kind.__module__}.{kind.__qualname__}",
            "args": [repr(argument) for argument in exception.args],
            "cause": None if cause is None else self.describe(None, cause),
            "suppress_context": exception.__suppress_context__,
        }

    def watched(self) -> list[object]:
        return [*self.vector, *(self.names or ())]


def forget_last_exception() -> None:
    """What PyErr_Print keeps of the last exception it printed."""
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        sys.__dict__.pop(name, None)


def qelt_modules_alive() -> int:
    gc.collect()
    return sum(1 for o in gc.get_objects() if isinstance(o, types.ModuleType) and o.__name__ == "qelt")


def run_trial(caller: Caller, kind: Kind, trial: Trial, report: Report) -> None:
    """The body of a trial's process."""
    watched = caller.watched()
    references = [sys.getrefcount(o) for o in watched]
    report("outcome", caller.call(trial)[0])
    report("again", caller.call(Trial())[0])
    forget_last_exception()
    gc.collect()
    report("references", {"before": references, "after": [sys.getrefcount(o) for o in watched]})
    if kind.imports_qelt:
        # The module of a failed initialisation must be gone, and the one imported again kept.
        report("modules", qelt_modules_alive())
        return

    def counts() -> tuple[int, int]:
        forget_last_exception()
        gc.collect()
        # The type attribute cache keeps the name of each lookup it caches, in a slot chosen by
        # the name's address. Printing a resumed NativeFault's traceback opens its source file,
        # and the decoder's codec lookup names its attribute with a new str each time: one kept
        # for every address that str happens to get, dozens of blocks over the first repeats,
        # more or fewer with the heap's layout. Emptying the cache frees nothing but such names.
        sys._clear_type_cache()
        return sys.getallocatedblocks(), caller.shim.live_blocks()

    # A leak grows the count in every run of repeats; the first run can still settle the
    # interpreter's own caches by a few blocks (up to 8 seen), so
    # the least growth of a few runs is what a trial left behind.
    growth = [LEAK_REPEATS * 1000, LEAK_REPEATS * 1000]
    before = counts()
    for _ in range(LEAK_RUNS):
        for _ in range(LEAK_REPEATS):
            caller.call(trial)
            caller.call(Trial())
        after = counts()
        growth = [min(least, now - then) for least, now, then in zip(growth, after, before)]
        before = after
    report("blocks", {"python": growth[0], "native": growth[1]})


def in_child_process(body: Callable[[Report], None], stderr_path: str, timeout: int) -> dict:
    """Runs body in a forked process; returns what it reported, how it ended and what it wrote
    to standard error."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reading)
        signal.alarm(timeout)
        os.dup2(os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)

        def report(phase: str, value: object) -> None:
            os.write(writing, (json.dumps([phase, value]) + "\n").encode())

        try:
            body(report)
        except BaseException as error:  # reported for the test to judge
            report("crashed", repr(error))
        sys.stderr.flush()
        os._exit(0)
    os.close(writing)
    with os.fdopen(reading) as lines:
        phases = dict(json.loads(line) for line in lines)
    _, status = os.waitpid(pid, 0)
    with open(stderr_path, errors="replace") as stream:
        stderr = stream.read()
    ending = {"signal": os.WTERMSIG(status)} if os.WIFSIGNALED(status) else {"exit": os.WEXITSTATUS(status)}
    return {"phases": phases, "ending": ending, "stderr": stderr[-6000:]}


@contextlib.contextmanager
def silenced_stderr() -> Iterator[None]:
    """A resumed NativeFault writes to file descriptor 2 on every call."""
    saved = os.dup(2)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def sampled(count: int, samples: int) -> list[int]:
    """The allocation numbers to fail: each one up to count (count itself fails none that the
    call asks for), or that many spread evenly, the first and the last included."""
    if count + 1 <= samples:
        return list(range(count + 1))
    return sorted({round(index * count / (samples - 1)) for index in range(samples)})


def warm_up_display() -> None:
    """Prints an exception as qelt's fault reports do. From 3.13 on, the interpreter does it
    with Python code of its own, whose modules its first print imports: done in a trial, that
    import would look like a leak."""
    try:
        raise LookupError("warming up")
    except LookupError as error:
        sys.excepthook(type(error), error, error.__traceback__)


def main(kind_name: str, samples: int, timeout: int) -> None:
    kind = KINDS[kind_name]
    caller = Caller(kind)
    with silenced_stderr():
        warm_up_display()
    if not kind.imports_qelt:
        # Fills what the first calls fill: qelt's caches, and the interpreter's caches and free
        # lists, which would otherwise grow over a trial's repeats as if it leaked.
        with silenced_stderr():
            for _ in range(WARM_UP):
                caller.call(Trial())
    with tempfile.TemporaryDirectory() as folder:
        stderr_path = os.path.join(folder, "stderr")

        def count(report: Report) -> None:
            outcome, python, cxx = caller.call(Trial())
            report("counted", {"outcome": outcome, "python": python, "cxx": cxx})

        counted = in_child_process(count, stderr_path, timeout)
        print(json.dumps(counted), flush=True)
        counts = counted["phases"]["counted"]
        for allocator in ("python", "cxx"):
            for number in sampled(counts[allocator], samples):
                for mode, end in (("once", number + 1), ("from", NEVER)):
                    trial = Trial(allocator, number, end)
                    record = in_child_process(
                        lambda report, trial=trial: run_trial(caller, kind, trial, report), stderr_path, timeout
                    )
                    record.update(allocator=allocator, mode=mode, number=number, count=counts[allocator])
                    print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
