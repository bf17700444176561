"""Imports the test's own single-phase module, built in the folder given, first in a
subinterpreter, and prints as JSON which interpreter ran its init, beside the ids of the main
interpreter and the subinterpreter (test_subinterpreters.py).

    python single_phase_made_by.py FOLDER
"""

from __future__ import annotations

import json
import sys

import subinterpreters

(folder,) = sys.argv[1:]
sub = subinterpreters.create()
(made_by,) = subinterpreters.run_in(
    sub, f"import sys; sys.path.insert(0, {folder!r}); import single_phase; report(single_phase.made_by)"
)
print(json.dumps({"made by": made_by, "main": subinterpreters.current(), "sub": int(sub)}))
