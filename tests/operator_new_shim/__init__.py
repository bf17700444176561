"""Arms the operator-new shim (operator_new_shim.cpp beside this file) in a child interpreter
that was started with it preloaded (the run_child fixture's new_shim=True)."""

from __future__ import annotations

import ctypes
import os

# Counting starts at 0; NEVER as the first number fails nothing, as the end fails all from there.
NEVER = 2**64 - 1
PATH_VARIABLE = "QELT_NEW_SHIM"


class OperatorNewShim:
    def __init__(self) -> None:
        library = ctypes.CDLL(os.environ[PATH_VARIABLE])
        self._arm = library.qelt_new_shim_arm
        self._arm.argtypes, self._arm.restype = [ctypes.c_size_t, ctypes.c_size_t], None
        self._disarm = library.qelt_new_shim_disarm
        self._disarm.argtypes, self._disarm.restype = [], ctypes.c_size_t
        self._live_blocks = library.qelt_new_shim_live_blocks
        self._live_blocks.argtypes, self._live_blocks.restype = [], ctypes.c_ssize_t
        self._hold_deleted = library.qelt_new_shim_hold_deleted
        self._hold_deleted.argtypes, self._hold_deleted.restype = [], None
        self._release_held = library.qelt_new_shim_release_held
        self._release_held.argtypes, self._release_held.restype = [], ctypes.c_size_t

    def arm(self, first: int = NEVER, end: int = NEVER) -> None:
        """Counts the calls of operator new from now on and fails those numbered first up to,
        not including, end."""
        self._arm(first, end)

    def disarm(self) -> int:
        """Stops counting and failing; returns how many calls were counted."""
        return self._disarm()

    def live_blocks(self) -> int:
        """How many blocks operator new has given that operator delete has not taken back."""
        return self._live_blocks()

    def hold_deleted(self) -> None:
        """Holds every block that operator delete takes from now on, filled with a pattern,
        rather than freeing it."""
        self._hold_deleted()

    def release_held(self) -> int:
        """Stops holding deleted blocks and frees those held; returns how many of them were
        written after they were deleted."""
        return self._release_held()
