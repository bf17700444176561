"""Calls qelt with an object of the shared-runtime neighbour whose __index__ and __str__ throw a
C++ exception, where qelt reads the argument: which must end the process, the exception named
as foreign, before anything reaches Python (test_coexistence.py).

    python thrown_through_qelt.py conversion|restated-message
"""

from __future__ import annotations

import sys

import qelt
import shared_runtime_neighbour as neighbour


class RaisingTypeError:
    """An __index__ that raises a TypeError whose text is the neighbour's throwing __str__."""

    def __index__(self) -> int:
        raise TypeError(neighbour.Thrower())


(where,) = sys.argv[1:]
argument = {"conversion": neighbour.Thrower, "restated-message": RaisingTypeError}[where]()
try:
    qelt.sum_as_string(argument, 1)
except BaseException as error:
    print("reached python", repr(error))
print("went on")
