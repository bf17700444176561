"""qelt belongs to the first interpreter that imports it; every other one is refused."""

from __future__ import annotations

import inspect
import json
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap

import pytest
import subinterpreters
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
        subinterpreters.run(interpreter, REPORTER.format(fd=write_end) + textwrap.dedent(code))
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        return [json.loads(line) for line in pipe.read().splitlines()]


@pytest.fixture
def subinterpreter():
    interpreter = subinterpreters.create()
    yield interpreter
    subinterpreters.destroy(interpreter)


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
        "import json, os, sys, textwrap, types",
        'subinterpreters = types.ModuleType("subinterpreters")',
        f"exec({inspect.getsource(subinterpreters)!r}, subinterpreters.__dict__)",
        f"REPORTER = {REPORTER!r}",
        inspect.getsource(run_in),
    ]
)


# From 3.13 on, the interpreter's import system runs a single-phase module's init in the main
# interpreter when a subinterpreter is the first to import it, so the main interpreter is then
# the first, and owns qelt
# (test_from_313_a_single_phase_module_imported_first_by_a_subinterpreter_is_made_by_the_main_one).
MAIN_INITIALISES_FOR_SUBINTERPRETERS = sys.version_info >= (3, 13)

IMPORT_IN_SUBINTERPRETER = """
try:
    import qelt
    report(qelt.sum_as_string({value}, 1))
except ImportError as error:
    report(str(error))
"""


def test_when_a_subinterpreter_imports_first_the_main_interpreter_is_refused(run_child):
    result = run_child(
        CHILD_PRELUDE
        + f"""
sub = subinterpreters.create()
first = run_in(sub, {IMPORT_IN_SUBINTERPRETER.format(value=4)!r})
main = []
for _ in range(2):
    try:
        import qelt
        main.append("imported")
    except ImportError as error:
        main.append(str(error))
later = run_in(sub, {IMPORT_IN_SUBINTERPRETER.format(value=6)!r})
print(json.dumps({{"first": first, "main": main, "listed": "qelt" in sys.modules, "later": later}}))
"""
    )
    report = child_report(result)

    if MAIN_INITIALISES_FOR_SUBINTERPRETERS:
        (first,), (later,) = report["first"], report["later"]
        assert REFUSAL in first and REFUSAL in later
        assert report["main"] == ["imported", "imported"]
        assert report["listed"] is True
    else:
        assert report["first"] == ["5"]
        assert len(report["main"]) == 2
        assert all(REFUSAL in message for message in report["main"])
        assert report["listed"] is False
        assert report["later"] == ["7"], "the owning subinterpreter keeps its module"


# A single-phase module of the test's own, which records the interpreter that ran its init.
SINGLE_PHASE_SOURCE = """
#include <Python.h>
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "single_phase", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_single_phase(void) {
  PyObject* module = PyModule_Create(&definition);
  long made_by = (long)PyInterpreterState_GetID(PyInterpreterState_Get());
  if (module != NULL && PyModule_AddIntConstant(module, "made_by", made_by) < 0) {
    Py_CLEAR(module);
  }
  return module;
}
"""


def test_from_313_a_single_phase_module_imported_first_by_a_subinterpreter_is_made_by_the_main_one(
    tmp_path, run_child
):
    source = tmp_path / "single_phase.c"
    source.write_text(SINGLE_PHASE_SOURCE)
    built = tmp_path / f"single_phase{sysconfig.get_config_var('EXT_SUFFIX')}"
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    include = sysconfig.get_paths()["include"]
    compiled = subprocess.run(
        [*compiler, "-shared", "-fPIC", f"-I{include}", "-o", str(built), str(source)], capture_output=True, text=True
    )
    assert compiled.returncode == 0, compiled.stderr
    result = run_child(
        CHILD_PRELUDE
        + f"""
sub = subinterpreters.create()
(made_by,) = run_in(sub, "import sys; sys.path.insert(0, {str(tmp_path)!r}); import single_phase; report(single_phase.made_by)")
print(json.dumps({{"made by": made_by, "main": subinterpreters.current(), "sub": int(sub)}}))
"""
    )
    report = child_report(result)

    assert report["main"] != report["sub"]
    expected = report["main"] if MAIN_INITIALISES_FOR_SUBINTERPRETERS else report["sub"]
    assert report["made by"] == expected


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
sub = subinterpreters.create()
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
