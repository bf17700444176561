"""Many subinterpreters, one after another and from several threads at once, each refused
qelt on every attempt, while the main interpreter goes on using its own module."""

from __future__ import annotations

import sys
import threading

import pytest
import qelt

import subinterpreters
from helpers import QELT_FOLDER, scaled

SEQUENTIAL = scaled(200, least=2)
THREADS = 8
PER_THREAD = scaled(25, least=2)

# Fails the run (RuntimeError) unless every attempt is refused with ImportError.
IMPORT_REFUSED = """
import sys
sys.path.insert(0, {folder!r})
for attempt in range(3):
    try:
        import qelt
    except ImportError as error:
        assert "does not yet support subinterpreters" in str(error), repr(error)
        assert "qelt" not in sys.modules
    else:
        raise AssertionError(f"attempt {{attempt}} imported qelt in a subinterpreter")
"""


@pytest.fixture(scope="module")
def import_refused() -> str:
    return IMPORT_REFUSED.format(folder=QELT_FOLDER)


def refused_in_new_interpreter(code: str) -> None:
    interpreter = subinterpreters.create()
    try:
        subinterpreters.run(interpreter, code)
    finally:
        subinterpreters.destroy(interpreter)


def assert_main_module_works() -> None:
    assert sys.modules["qelt"] is qelt
    assert qelt.__all__ == ["sum_as_string"]
    assert qelt.sum_as_string(2**64 - 1, 2) == "1"


def test_each_of_many_subinterpreters_in_turn_is_refused_while_the_main_one_keeps_its_module(import_refused):
    before = subinterpreters.all_ids()
    for _ in range(SEQUENTIAL):
        refused_in_new_interpreter(import_refused)
        assert_main_module_works()
    assert subinterpreters.all_ids() == before


def test_subinterpreters_made_from_several_threads_at_once_are_all_refused(import_refused):
    before = subinterpreters.all_ids()
    failures: list[BaseException] = []
    sums: list[str] = []
    start = threading.Barrier(THREADS + 1)

    def refuse_many() -> None:
        start.wait()
        try:
            for _ in range(PER_THREAD):
                refused_in_new_interpreter(import_refused)
        except BaseException as failure:  # noqa: BLE001 - reported by the main thread
            failures.append(failure)

    def use_main_module() -> None:
        # Calls in the main interpreter, interleaved with the subinterpreters' imports.
        start.wait()
        for value in range(PER_THREAD * THREADS * 20):
            sums.append(qelt.sum_as_string(value, 1))

    threads = [threading.Thread(target=refuse_many) for _ in range(THREADS)]
    threads.append(threading.Thread(target=use_main_module))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert failures == []
    assert sums == [str(value + 1) for value in range(PER_THREAD * THREADS * 20)]
    assert subinterpreters.all_ids() == before
    assert_main_module_works()
