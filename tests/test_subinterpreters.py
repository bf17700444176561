"""qelt belongs to the first interpreter that imports it; every other one is refused."""

from __future__ import annotations

import json
import os
import shlex
import subprocess
import sys
import sysconfig

import pytest
import qelt

import subinterpreters
from helpers import QELT_FOLDER

REFUSAL = "does not yet support subinterpreters"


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
    outcomes = subinterpreters.run_in(subinterpreter, IMPORT_QELT.format(folder=QELT_FOLDER))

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


# From 3.13 on (3.14 and 3.15 alike), the interpreter's import system runs a single-phase
# module's init in the main interpreter when a subinterpreter is the first to import it, so the
# main interpreter is then the first, and owns qelt
# (test_from_313_a_single_phase_module_imported_first_by_a_subinterpreter_is_made_by_the_main_one).
MAIN_INITIALISES_FOR_SUBINTERPRETERS = sys.version_info >= (3, 13)


def test_when_a_subinterpreter_imports_first_the_main_interpreter_is_refused(run_child):
    result = run_child("subinterpreter_imports_first.py")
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


def test_from_313_a_single_phase_module_imported_first_by_a_subinterpreter_is_made_by_the_main_one(tmp_path, run_child):
    source = tmp_path / "single_phase.c"
    source.write_text(SINGLE_PHASE_SOURCE)
    built = tmp_path / f"single_phase{sysconfig.get_config_var('EXT_SUFFIX')}"
    # CC before the interpreter's own, as its build tools take it: the compiler that built the
    # interpreter need not be installed.
    compiler = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    include = sysconfig.get_paths()["include"]
    compiled = subprocess.run(
        [*compiler, "-shared", "-fPIC", f"-I{include}", "-o", str(built), str(source)], capture_output=True, text=True
    )
    assert compiled.returncode == 0, compiled.stderr
    result = run_child("single_phase_made_by.py", tmp_path)
    report = child_report(result)

    assert report["main"] != report["sub"]
    expected = report["main"] if MAIN_INITIALISES_FOR_SUBINTERPRETERS else report["sub"]
    assert report["made by"] == expected


def test_an_interpreter_is_refused_a_record_that_another_claimed_without_making_a_module(run_child):
    result = run_child("claimed_record.py")
    report = child_report(result)

    main_id = 0
    assert report["claimed"] == [main_id, None]
    assert len(report["refused"]) == 2
    for kind, message in report["refused"]:
        assert kind == "ImportError"
        assert REFUSAL in message
    assert report["after"] == [main_id, None], "a refusal leaves the record as it was"
    assert report["made"] == ["probe_retry", [1]], "the owner still retries and succeeds"
