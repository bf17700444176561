"""The implementations under comparison, by the names the tables show."""

import importlib
import os
import sys
from collections import namedtuple

# The callgrind driver imports this module in every run: it keeps to light imports.
PURE_PYTHON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "python")

# name: as the tables and the chart show it; module: the one holding its
# sum_as_string; how: how it is written, for the legend.
Implementation = namedtuple("Implementation", "name module group how")


LIMIT = "the limit"
AS_WRITTEN = "as its users write it"
SHARED = "same helpers"

# qelt is the installed one; the compiled peers live in the build folder, the
# pure one in its source folder.
IMPLEMENTATIONS = (
    Implementation("qelt", "qelt", "qelt", "this repository, installed in the running interpreter"),
    Implementation(
        "empty dispatch",
        "empty_sum",
        LIMIT,
        "C, `METH_FASTCALL | METH_KEYWORDS`, returns a constant: the cost of the call alone",
    ),
    Implementation(
        "hand-tuned",
        "handtuned_sum",
        LIMIT,
        "C with qelt's results and errors for every input (checked before timing), "
        "at the least cost: compact ints read in place, keywords by identity, "
        "digits written into a `PyUnicode_New` buffer",
    ),
    Implementation("nanobind", "nb_typed", AS_WRITTEN, "`uint64_t` parameters, a `std::string` result"),
    Implementation("pybind11", "pb_typed", AS_WRITTEN, "`uint64_t` parameters, a `std::string` result"),
    Implementation("Cython", "cy_typed", AS_WRITTEN, '`unsigned long long` parameters, returns `f"{a + b}"`'),
    Implementation("pure Python", "pure_sum", AS_WRITTEN, "`operator.index` and `str`, with qelt's rules"),
    Implementation(
        "floor", "floor_sum", SHARED, "C on the interpreter's API with the shared helpers and a plain binder"
    ),
    Implementation("nanobind+helpers", "nb_sum", SHARED, "nanobind taking handles, the shared helpers"),
    Implementation("pybind11+helpers", "pb_sum", SHARED, "pybind11 taking handles, the shared helpers"),
    Implementation("Cython+helpers", "cy_sum", SHARED, "untyped `def`, the shared helpers"),
)
BY_NAME = {i.name: i for i in IMPLEMENTATIONS}
NAMES = tuple(BY_NAME)

# Ratios are read against the hand-tuned version: the same behaviour as qelt
# at the least cost the interpreter allows.
REFERENCE = "hand-tuned"
EMPTY = "empty dispatch"
# qelt must be ahead of these, in every case.
PEERS = tuple(i.name for i in IMPLEMENTATIONS if i.group in (AS_WRITTEN, SHARED))


def load(names, build_dir) -> dict:
    for folder in (PURE_PYTHON, str(build_dir)):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    return {name: importlib.import_module(BY_NAME[name].module).sum_as_string for name in names}
