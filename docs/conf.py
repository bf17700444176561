"""Sphinx configuration of qelt's manual: Markdown pages through MyST, and an API page made from
the package's type stub, whose docstrings are the module's own."""

import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

project = "qelt"
author = "The qelt developers"
copyright = "The qelt developers"

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
# Headings get anchors, so that pages can link to a section by its name.
myst_heading_anchors = 3
# The manual's pages stand alone: the README and CONTRIBUTING.md are not among them.
root_doc = "index"
html_theme = "alabaster"
html_static_path: list[str] = []

# The API page documents the stub, which is what type checkers and editors show: the stub is
# run as the module qelt here, inside the build only, so that autodoc reads its signatures
# and docstrings without a built extension.
_stub = types.ModuleType("qelt")
_stub.__file__ = str(ROOT / "src" / "qelt.pyi")
exec(compile((ROOT / "src" / "qelt.pyi").read_text(), _stub.__file__, "exec"), _stub.__dict__)
sys.modules["qelt"] = _stub
autodoc_typehints = "signature"
