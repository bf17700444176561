"""Subinterpreters through the interpreter's private module, whose name and calls differ
between versions: _xxsubinterpreters on 3.12, _interpreters on 3.13.

Each interpreter made here shares the main one's allocator and GIL and checks no extension
for multi-interpreter support ("legacy"): an isolated one refuses a single-phase module before
its entry runs, which would prove nothing about the entry. Child programs import it too, so
it imports nothing of the tests.
"""

from __future__ import annotations

import json
import os
import sys
import textwrap
from typing import Any, SupportsInt

if sys.version_info >= (3, 13):
    import _interpreters as _module

    def create() -> int:
        return _module.create("legacy")

    def run(interpreter: int, code: str) -> None:
        """Runs code in the interpreter's __main__; raises RuntimeError if the code raised."""
        failure = _module.exec(interpreter, code)
        if failure is not None:
            raise RuntimeError(failure.errdisplay)

    def current() -> int:
        return _module.get_current()[0]

    def all_ids() -> set[int]:
        return {interpreter for interpreter, _ in _module.list_all()}

else:
    import _xxsubinterpreters as _module

    def create() -> SupportsInt:
        # The ID object itself: the interpreter is destroyed once no such object is left.
        return _module.create(isolated=False)

    def run(interpreter: object, code: str) -> None:
        """Runs code in the interpreter's __main__; raises RuntimeError if the code raised."""
        _module.run_string(interpreter, code)  # its RunFailedError is a RuntimeError

    def current() -> int:
        return int(_module.get_current())

    def all_ids() -> set[int]:
        return {int(interpreter) for interpreter in _module.list_all()}


def destroy(interpreter: object) -> None:
    _module.destroy(interpreter)


# Code run in a subinterpreter reports its findings through report(value), a line of JSON on
# a pipe that the calling interpreter reads.
_REPORTER = """
import json as _json, os as _os
def report(value):
    _os.write({fd}, (_json.dumps(value) + "\\n").encode())
"""


def run_in(interpreter: Any, code: str) -> list:
    """Runs code in the interpreter; returns the values it reported, in order."""
    read_end, write_end = os.pipe()
    try:
        run(interpreter, _REPORTER.format(fd=write_end) + textwrap.dedent(code))
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        return [json.loads(line) for line in pipe.read().splitlines()]
