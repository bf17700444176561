"""Fails when a part of src/ includes a part above it: the parts are layered, in this order."""

import re
import sys
from pathlib import Path

ORDER = ["fault", "python", "process", "scope", "text", "errors", "entry", "values", "binding", "module"]
INCLUDE = re.compile(r'^#include "([a-z_]+)/', re.MULTILINE)

src = Path(__file__).resolve().parent.parent / "src"
parts = sorted(path.name for path in src.iterdir() if path.is_dir())
if sorted(ORDER) != parts:
    sys.exit(f"layers: the parts of src/ are {parts}, but the order names {ORDER}")
upward = [
    f"{path.relative_to(src)} includes {target}/"
    for path in sorted(src.rglob("*.[ch]pp"))
    for target in INCLUDE.findall(path.read_text())
    if ORDER.index(target) > ORDER.index(path.parent.name)
]
if upward:
    sys.exit("layers: a part includes one above it:\n  " + "\n  ".join(upward))
print(f"layers: {len(parts)} parts, each including only those below it")
