"""When memory runs out inside a call: each allocation that a call makes is made to fail in
turn, once and from there on, for the interpreter's allocator and for operator new, for every
kind of call and for the first import of qelt (children/memory_exhaustion.py runs the trials).

Each trial ends in one of these ways, and no other:
- the call's own result or exception, when the failure was absorbed on the way;
- MemoryError;
- NativeFault "Python API call failed", where a Python object that cannot fail to be made
  was not: in a call, exactly where qelt makes its own str (the result, or a refusal's
  message), and nowhere else (STR_FROM_THE_END); while the module initialises, also the
  NativeFaults that its own failures there are reported with;
- the end of the process, where not even the exception could be made: after the report of the
  fault that could not be raised, the report "uncaught panic at ffi boundary". Native memory
  running out (operator new) ends the process wherever it happens, reported as the foreign
  C++ exception std::bad_alloc, or at the boundary when that is where it arrives.
Never a crash, a hang, a sanitizer report, a terminate, a wrong result or a SystemError of
qelt's making; a trial that raised leaks no block and no reference, and the same call gives
its own outcome again at once. From 3.13 on, the interpreter's own display and import add
endings or blocks of their own (DISPLAYING_KINDS, IMPORT_CRASHING_TAIL), each shown without
qelt at the end.
"""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import child_program, conversion_refusal, scaled

child = child_program("memory_exhaustion")
CHILD = Path(child.__file__)
# Trials per allocator and mode; calls that make more allocations than this are sampled.
SAMPLES = scaled(200, least=12)
TRIAL_TIMEOUT = 60

# From 3.13 on, the interpreter prints an exception with Python code of its own, which, run
# with allocations failing, keeps blocks; on 3.13 it may also end the process with SIGSEGV
# (then or in a later print), and 3.13.0's may spin until the alarm, which 3.14 and 3.15 do
# not; test_from_313_the_interpreters_exception_display_keeps_blocks_and_on_313_may_end_the_process
# shows it without qelt. Every call of one kind hands a NativeFault to that display, which makes
# most of the call's allocations; there those endings and the interpreter's blocks are its own.
DISPLAYING_KINDS = {"resumed NativeFault"} if sys.version_info >= (3, 13) else set()
DISPLAY_ENDINGS = [{"signal": signal.SIGALRM}, {"signal": signal.SIGSEGV}] if sys.version_info[:2] == (3, 13) else []
# Only 3.13's display may spin, and its trials that do last until the alarm, so it is short
# there; elsewhere the alarm is no ending of a trial, and a slow one has the time of any other.
SPINNING_KINDS = DISPLAYING_KINDS if sys.version_info[:2] == (3, 13) else set()
SPINNING_TRIAL_TIMEOUT = 2
# From 3.13 on, the interpreter's import of a single-phase extension may end the process with
# SIGSEGV when one of its last allocations, made after the module's init returned, fails;
# test_from_313_the_interpreters_own_extension_import_may_crash_in_its_last_allocations shows it
# with the interpreter's own test extension. How many of the last allocations come after the
# init differs by version; measured there, the earliest crash is 5 allocations before the
# import's last on 3.13.0, 6 on 3.13.18 and 3.14, and 8 on 3.15; a debug interpreter's reach one
# further (7 on 3.13.18 and 3.14, 9 on 3.15).
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
IMPORT_CRASHING_TAIL = {(3, 12): 0, (3, 13): 6, (3, 14): 6, (3, 15): 8}[sys.version_info[:2]] + (
    1 if DEBUG_BUILD and sys.version_info >= (3, 13) else 0
)
# There, and in the display, a debug interpreter mostly stops at an assertion of its own first,
# with SIGABRT.
ASSERTION_ENDINGS = {signal.SIGABRT} if DEBUG_BUILD else set()
IMPORT_CRASHES = {signal.SIGSEGV, *ASSERTION_ENDINGS}
INTERPRETERS_ASSERTION = re.compile(
    r"^python\S*: \.\./(Python|Objects)/\S+: \w+: Assertion `.*' failed\.$", re.MULTILINE
)

BOUNDARY_PANIC = "uncaught panic at ffi boundary"
API_CALL_FAILED = "Python API call failed"
FOREIGN_BAD_ALLOC = "qelt: fatal runtime error: a foreign C++ exception (std::bad_alloc) reached a native entry"
# A fault report is two lines, who faulted where and then the message; when the report itself
# cannot be allocated, one line.
FAULT_REPORT = re.compile(
    r"^qelt: internal fault(?: in thread '[^'\n]*' \(id \d+\) at [^\n]*:\n|: )(?P<message>[^\n]*)\n", re.MULTILINE
)
NEVER_ON_STDERR = ("terminate called", "Fatal Python error", "AddressSanitizer", ": runtime error:", "Segmentation")
# The interpreter itself loses the exception that a Python __index__ raises when the frame
# object of its caller cannot be made (frame.c, take_ownership): the interpreter's own
# SystemError then names that Python method, never a function of qelt.
INTERPRETERS_LOST_EXCEPTION = re.compile(
    r"'<function (Raising|Index)\.__index__ at 0x[0-9a-f]+> returned NULL without setting an exception'"
)
# A debug interpreter ends the process there instead, by design, after a report that names the
# method, or the MemoryError it met when not even its SystemError could be made.
LOST_EXCEPTION_FATAL = (
    "Fatal Python error: _Py_CheckFunctionResult: a function returned NULL without setting an exception"
)
LOST_EXCEPTION_REPORT = re.compile(
    r"^SystemError: <function (Raising|Index)\.__index__ at 0x[0-9a-f]+> returned NULL without setting an exception$"
    r"|^object type name: MemoryError$",
    re.MULTILINE,
)


def raised(name: str, message: str, cause: dict | None = None, suppress_context: bool = False) -> dict:
    return {"raised": name, "args": [repr(message)], "cause": cause, "suppress_context": suppress_context}


def refused(message: str) -> dict:
    return raised("builtins.TypeError", message)


def restated(message: str, cause: dict | None = None) -> dict:
    """A conversion's TypeError restated with the parameter's name: its cause carried over."""
    return raised("builtins.TypeError", message, cause, suppress_context=True)


def as_in_the_child(cls: type) -> type:
    """A subclass named as cls is in the child, which runs as __main__: the interpreter's text
    of an __index__ that returns no int names the class from 3.15 on."""
    return type(cls.__name__, (cls,), {"__module__": "__main__"})


EXPECTED = {
    "success by position": {"result": str(child.BIG_A + child.BIG_B)},
    "success by keyword": {"result": str(child.BIG_A + child.BIG_B)},
    "success through __index__": {"result": str(child.BIG_A + child.BIG_B)},
    "missing": refused("sum_as_string() missing 1 required positional argument: 'b'"),
    "surplus": refused("sum_as_string() takes 2 positional arguments but 3 were given"),
    "unexpected keyword": refused("sum_as_string() got an unexpected keyword argument 'c'"),
    "unexpected keyword of a long name": refused(
        f"sum_as_string() got an unexpected keyword argument '{child.LONG_NAME}'"
    ),
    "multiple values": refused("sum_as_string() got multiple values for argument 'a'"),
    "float": restated("argument 'a': 'float' object cannot be interpreted as an integer"),
    "str": restated("argument 'b': 'str' object cannot be interpreted as an integer"),
    "None": restated("argument 'a': 'NoneType' object cannot be interpreted as an integer"),
    "__index__ returning non-int": restated(f"argument 'a': {conversion_refusal(as_in_the_child(child.Index)(2.5))}"),
    "restated TypeError": restated("argument 'a': caused", cause=raised("builtins.KeyError", "root")),
    "negative": raised("builtins.OverflowError", "can't convert negative int to unsigned"),
    "2**64": raised("builtins.OverflowError", "int too big to convert"),
    "resumed NativeFault": raised("native_runtime.NativeFault", "deep trouble"),
    "first import": {"module": "qelt", "__all__": ["sum_as_string"], "sum": "42"},
}

# The kinds that ask operator new for anything: a resumed fault carries its text natively, and
# initialisation makes the function's method record; every refusal builds its message on the
# stack. Together with the interpreter's allocations, which every kind asks for, the counts
# show that both counters see what they are to fail.
NATIVELY_ALLOCATING = {"resumed NativeFault", "first import"}

# The NativeFaults that initialisation reports when an allocation fails: a new exception type,
# or the append to __all__, could not be made; each shows the MemoryError it met: its repr,
# its type and its traceback. The child reports each argument's repr, which the quotes in
# the rendering put in double quotes.
INITIALISATION_FAULTS = re.compile(
    '"'
    r"(Failed to initialize new exception type\.|could not append __name__ to __all__): MemoryError\(\)"
    r" \[type <class 'MemoryError'>; traceback (None|<traceback object at 0x[0-9a-f]+>)\]"
    '"'
)


# Where in a call qelt makes its own str, counted from the call's last allocation of the
# interpreter's: a result is the last thing a success makes, and a refusal's message is made
# just before the exception that carries it. Every allocation before it is the interpreter's
# (an __index__'s frame and result, a conversion's own exception) and fails as the interpreter
# fails it; none after it is qelt's. So the outcome of each trial is fixed on every version:
# that one allocation failing is the fault "Python API call failed" (or, failing from there on,
# the end of the process, since not even the fault can be raised), and no other allocation gives
# that fault. A resumed NativeFault makes no str of qelt's, so it never gives that fault. The
# first import still takes either at each allocation: its init interleaves objects it must get
# with calls that raise a MemoryError of their own, in an order that differs by version.
STR_FROM_THE_END = {
    kind: 1 if "result" in outcome else 2 for kind, outcome in EXPECTED.items() if kind not in NATIVELY_ALLOCATING
}
NEVER_MAKES_A_STR = {"resumed NativeFault"}


def qelts_str_failed(record: dict, kind: str) -> bool:
    """Whether the trial failed, in a kind of call, the allocation of qelt's own str."""
    return (
        record["allocator"] == "python"
        and kind in STR_FROM_THE_END
        and record["number"] == record["count"] - STR_FROM_THE_END[kind]
    )


def is_allowed_outcome(outcome: dict, expected: dict, kind: str, record: dict) -> bool:
    api_call_failed = outcome == raised("native_runtime.NativeFault", API_CALL_FAILED)
    if qelts_str_failed(record, kind):
        # Failing from there on, the fault itself cannot be made: the process ends instead.
        return api_call_failed and record["mode"] == "once"
    if api_call_failed:
        return kind not in STR_FROM_THE_END and kind not in NEVER_MAKES_A_STR
    if outcome == expected or outcome.get("raised") == "builtins.MemoryError":
        return True
    arguments = outcome.get("args", [])
    if outcome.get("raised") == "native_runtime.NativeFault" and kind == "first import":
        return len(arguments) == 1 and INITIALISATION_FAULTS.fullmatch(arguments[0]) is not None
    if outcome.get("raised") == "builtins.SystemError":
        return len(arguments) == 1 and INTERPRETERS_LOST_EXCEPTION.fullmatch(arguments[0]) is not None
    return False


def fault_messages(stderr: str) -> list[str]:
    return [report["message"] for report in FAULT_REPORT.finditer(stderr)]


def is_allowed_ending(record: dict) -> bool:
    """Whether the process ended as a trial may end it."""
    if record["ending"] != {"signal": signal.SIGABRT}:
        return False
    messages = fault_messages(record["stderr"])
    at_boundary = len(messages) >= 1 and messages[-1] == BOUNDARY_PANIC
    if record["allocator"] == "cxx":
        return FOREIGN_BAD_ALLOC in record["stderr"] or at_boundary
    # The fault that could not be raised is reported before the panic it causes.
    return at_boundary and len(messages) >= 2 and messages[-2] != BOUNDARY_PANIC


def is_a_debug_interpreters_assertion(record: dict) -> bool:
    # Not qelt's fault report or panic, which end the process with SIGABRT too.
    return (
        DEBUG_BUILD
        and record["ending"] == {"signal": signal.SIGABRT}
        and INTERPRETERS_ASSERTION.search(record["stderr"]) is not None
    )


def is_a_debug_interpreters_lost_exception(record: dict) -> bool:
    stderr = record["stderr"]
    return (
        DEBUG_BUILD
        and record["allocator"] == "python"
        and record["ending"] == {"signal": signal.SIGABRT}
        and LOST_EXCEPTION_FATAL in stderr
        and LOST_EXCEPTION_REPORT.search(stderr) is not None
    )


def is_the_interpreters_ending(record: dict, kind: str) -> bool:
    """Whether the process ended in the interpreter's own code, as it does without qelt."""
    if record["allocator"] != "python":
        return False
    if is_a_debug_interpreters_lost_exception(record):
        return True
    if kind in DISPLAYING_KINDS:
        return record["ending"] in DISPLAY_ENDINGS or is_a_debug_interpreters_assertion(record)
    in_tail = record["number"] >= record["count"] - IMPORT_CRASHING_TAIL
    if kind != "first import" or not in_tail:
        return False
    return record["ending"] == {"signal": signal.SIGSEGV} or is_a_debug_interpreters_assertion(record)


def problems_of(record: dict, kind: str) -> list[str]:
    expected = EXPECTED[kind]
    phases = record["phases"]
    never = [text for text in NEVER_ON_STDERR if text in record["stderr"]]
    if is_a_debug_interpreters_lost_exception(record):
        never.remove("Fatal Python error")
    found = [f"wrote {text!r}" for text in never]
    if "crashed" in phases:
        found.append(f"the trial itself failed: {phases['crashed']}")
    if "outcome" in phases and not is_allowed_outcome(phases["outcome"], expected, kind, record):
        found.append(f"gave {phases['outcome']}")
    if qelts_str_failed(record, kind) and "outcome" not in phases and record["mode"] == "once":
        found.append("ended the process where the fault of its str could be raised")
    if "again" in phases and phases["again"] != expected:
        found.append(f"gave {phases['again']} when called again")
    if "references" in phases and phases["references"]["before"] != phases["references"]["after"]:
        found.append(f"changed reference counts of its arguments: {phases['references']}")
    blocks = dict(phases.get("blocks", {}))
    if kind in DISPLAYING_KINDS and record["allocator"] == "python":
        blocks.pop("python", None)  # the display's, when one of its allocations failed
    if any(growth >= child.LEAK_REPEATS for growth in blocks.values()):
        found.append(f"left blocks behind over {child.LEAK_REPEATS} repeats: {phases['blocks']}")
    if "modules" in phases and phases["modules"] != 1:
        found.append(f"left {phases['modules']} qelt modules alive")
    if record["ending"] != {"exit": 0} and not is_the_interpreters_ending(record, kind):
        if "outcome" in phases and "again" not in phases:
            found.append("ended the process when called again")
        elif not is_allowed_ending(record):
            found.append(f"ended with {record['ending']}")
    return found


def run_trials(kind: str, env: dict[str, str]) -> tuple[dict, list[dict]]:
    timeout = SPINNING_TRIAL_TIMEOUT if kind in SPINNING_KINDS else TRIAL_TIMEOUT
    completed = subprocess.run(
        [sys.executable, str(CHILD), kind, str(SAMPLES), str(timeout)],
        capture_output=True, text=True, env=env, timeout=1800,
    )  # fmt: skip
    assert completed.returncode == 0, completed.stderr
    counted, *trials = (json.loads(line) for line in completed.stdout.splitlines())
    return counted, trials


@pytest.mark.parametrize("kind", EXPECTED)
def test_every_allocation_of_a_call_may_fail_without_harm(new_shim_environment, kind):
    counted, trials = run_trials(kind, new_shim_environment)
    counts = counted["phases"]["counted"]
    assert counts["outcome"] == EXPECTED[kind], counted
    assert counts["python"] > 0
    assert (counts["cxx"] > 0) == (kind in NATIVELY_ALLOCATING), counts
    failures = [
        f"{trial['allocator']} allocation {trial['number']} of {trial['count']} failing {trial['mode']}: "
        f"{'; '.join(found)}\n{trial['stderr'][-1500:]}"
        for trial in trials
        if (found := problems_of(trial, kind))
    ]
    assert not failures, f"{len(failures)} of {len(trials)} trials:\n" + "\n".join(failures[:5])


# --- what the interpreter does on its own from 3.13 on, without qelt -------------------------

FROM_313 = pytest.mark.skipif(sys.version_info < (3, 13), reason="3.12's interpreter does not do this")


def interpreter_trials(run_child, kind: str) -> dict[str, str | int]:
    """What each trial of children/interpreter_allocation_trials.py of that kind gave: for each
    allocation number n and mode, "once" or "from" (that allocation failing, or it and every
    later one), keyed "n mode", what the trial returned, or the signal that ended it."""
    pytest.importorskip("_testcapi")
    completed = run_child("interpreter_allocation_trials.py", kind, timeout=600)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


@FROM_313
def test_from_313_the_interpreters_exception_display_keeps_blocks_and_on_313_may_end_the_process(run_child):
    endings = interpreter_trials(run_child, "exception-display")
    kept = [int(ending) for ending in endings.values() if isinstance(ending, str)]
    # A trial whose process exited without a word (a MemoryError of the trial's own) reads 0.
    signals = {ending for ending in endings.values() if isinstance(ending, int) and ending != 0}

    assert max(kept) >= child.LEAK_REPEATS, "some trial keeps blocks over eight repeats"
    if sys.version_info[:2] == (3, 13):
        assert signals & {signal.SIGSEGV, *ASSERTION_ENDINGS}, "some trial ends the process"
        assert signals <= {signal.SIGSEGV, signal.SIGALRM, *ASSERTION_ENDINGS}
    else:
        assert signals <= ASSERTION_ENDINGS, "no trial ends the process or spins"


@FROM_313
def test_from_313_the_interpreters_own_extension_import_may_crash_in_its_last_allocations(run_child):
    endings = interpreter_trials(run_child, "extension-import")
    # The allocations of the import: from there on, none is left to fail.
    count = min(int(key.split()[0]) for key, ending in endings.items() if key.endswith("from") and ending == "imported")
    crashed = [int(key.split()[0]) for key, ending in endings.items() if ending in IMPORT_CRASHES]

    assert crashed, "some trial ends the process"
    assert min(crashed) >= count - IMPORT_CRASHING_TAIL
    assert set(endings.values()) <= {"imported", "MemoryError", *IMPORT_CRASHES}
