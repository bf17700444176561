"""The implementations under comparison, by the names the tables show."""

import importlib
import sys
from pathlib import Path

PURE_PYTHON = Path(__file__).resolve().parent / "peers" / "python"

# Table name -> module holding its sum_as_string. qelt is the installed one;
# the compiled peers live in the build folder, the pure one in its source folder.
MODULES = {
    "qelt": "qelt",
    "floor": "floor_sum",
    "nanobind": "nb_sum",
    "pybind11": "pb_sum",
    "cython": "cy_sum",
    "python": "pure_sum",
}
FLOOR = "floor"
BINDING_PEERS = ("nanobind", "pybind11", "cython")


def load(names, build_dir: Path) -> dict:
    for folder in (str(PURE_PYTHON), str(build_dir)):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    return {name: importlib.import_module(MODULES[name]).sum_as_string for name in names}
