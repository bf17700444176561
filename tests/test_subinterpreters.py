"""qelt belongs to the first interpreter that imports it; every other one is refused.

The subinterpreters are made with isolated=False: the default isolated ones refuse a
single-phase module before its entry even runs, which would prove nothing about the entry.
"""

from __future__ import annotations

import inspect
import json
import os
import sys
import textwrap

import _xxsubinterpreters as interpreters
import pytest
from hostile import QELT_FOLDER

import qelt

REFUSAL = "does not yet support subinterpreters"

# Code run in a subinterpreter reports its findings through report(value), a line of JSON on
# a pipe that the calling interpreter reads.
REPORTER = """
import json as _json, os as _os
def report(value):
    _os.write({fd}, (_json.dumps(value) + "\\n").encode())
"""


def run_in(interpreter, code):
    """Runs code in the interpreter; returns the values it reported, in order."""
    read_end, write_end = os.pipe()
    try:
        interpreters.run_string(interpreter, REPORTER.format(fd=write_end) + textwrap.dedent(code))
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        return [json.loads(line) for line in pipe.read().splitlines()]


@pytest.fixture
def subinterpreter():
    interpreter = interpreters.create(isolated=False)
    yield interpreter
    interpreters.destroy(interpreter)


IMPORT_QELT = """
import sys
sys.path.insert(0, {folder!r})
for _ in range(3):
    try:
        import qelt
        report(["imported", qelt.sum_as_string(1, 2)])
    except ImportError as error:
        report([type(error).__name__, str(error), "qelt" in sys.modules])
"""


def test_a_second_interpreter_is_refused_on_every_attempt_and_the_first_keeps_it(subinterpreter):
    # This process imported qelt at collection, in its main interpreter.
    outcomes = run_in(subinterpreter, IMPORT_QELT.format(folder=QELT_FOLDER))

    assert len(outcomes) == 3
    for kind, message, listed in outcomes:
        assert kind == "ImportError"
        assert REFUSAL in message
        assert listed is False
    assert sys.modules["qelt"] is qelt
    assert qelt.__all__ == ["sum_as_string"]
    assert qelt.sum_as_string(2, 3) == "5"


def child_report(result) -> dict:
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# What a child process needs to run code in its own subinterpreters, as the tests here do.
CHILD_PRELUDE = "\n".join(
    [
        "import json, os, sys, textwrap",
        "import _xxsubinterpreters as interpreters",
        f"REPORTER = {REPORTER!r}",
        inspect.getsource(run_in),
    ]
)


def test_when_a_subinterpreter_imports_first_the_main_interpreter_is_refused(run_child):
    result = run_child(
        CHILD_PRELUDE
        + """
sub = interpreters.create(isolated=False)
first = run_in(sub, "import qelt; report(qelt.sum_as_string(4, 5))")
main = []
for _ in range(2):
    try:
        import qelt
        main.append("imported")
    except ImportError as error:
        main.append(str(error))
later = run_in(sub, "import qelt; report(qelt.sum_as_string(6, 7))")
print(json.dumps({"first": first, "main": main, "listed": "qelt" in sys.modules, "later": later}))
"""
    )
    report = child_report(result)

    assert report["first"] == ["9"]
    assert len(report["main"]) == 2
    assert all(REFUSAL in message for message in report["main"])
    assert report["listed"] is False
    assert report["later"] == ["13"], "the owning subinterpreter keeps its module"


# The probe belongs to the main interpreter, so the subinterpreter reaches the record through a
# plain C function of the probe, called by its address through ctypes.
ACQUIRE_BY_ADDRESS = """
import ctypes
acquire = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_char_p)({address})
for _ in range(2):
    try:
        report(["made", acquire(b"retry").__name__])
    except BaseException as error:
        report([type(error).__name__, str(error)])
"""


def test_an_interpreter_is_refused_a_record_that_another_claimed_without_making_a_module(run_child):
    result = run_child(
        CHILD_PRELUDE
        + f"""
import qelt_probe as probe

def fail(module):
    raise RuntimeError("the creation fails")

try:
    probe.acquire("retry", fail)
except RuntimeError:
    pass
claimed = probe.record_state("retry")
sub = interpreters.create(isolated=False)
refused = run_in(sub, {ACQUIRE_BY_ADDRESS!r}.format(address=probe.raw_acquire_address()))
after = probe.record_state("retry")
module = probe.acquire("retry")
made = [module.__name__, module.echo(1)]
print(json.dumps({{"claimed": claimed, "refused": refused, "after": after, "made": made}}))
"""
    )
    report = child_report(result)

    main_id = 0
    assert report["claimed"] == [main_id, None]
    assert len(report["refused"]) == 2
    for kind, message in report["refused"]:
        assert kind == "ImportError"
        assert REFUSAL in message
    assert report["after"] == [main_id, None], "a refusal leaves the record as it was"
    assert report["made"] == ["probe_retry", [1]], "the owner still retries and succeeds"
