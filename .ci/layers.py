"""Fails when a part of src/ includes a part above it (the parts are layered, in this order),
or when units include each other in a circle: a unit is a header with its source file, and it
depends on every unit whose header either of them includes.

    python3.12 .ci/layers.py [SRC]       checks SRC (src/ of the checkout by default)
    python3.12 .ci/layers.py --planted   checks that a planted circle and a planted upward
                                         include are both found
"""

import re
import sys
import tempfile
from pathlib import Path

ORDER = ["fault", "python", "process", "scope", "text", "errors", "entry", "values", "binding", "module"]
# A quoted include: the unit it names (its path without the extension) and the part it lies in.
INCLUDE = re.compile(r'^#include "(([a-z_]+)/[^".]+)[^"]*"', re.MULTILINE)


def upward_includes(src: Path) -> list[str]:
    return [
        f"{path.relative_to(src)} includes {target}/"
        for path in sorted(src.rglob("*.[ch]pp"))
        for _, target in INCLUDE.findall(path.read_text())
        if ORDER.index(target) > ORDER.index(path.parent.name)
    ]


def unit_circles(src: Path) -> list[list[str]]:
    """Each circle of units, as the units on it from its least, found once."""
    depends: dict[str, set[str]] = {}
    for path in sorted(src.rglob("*.[ch]pp")):
        unit = path.relative_to(src).with_suffix("").as_posix()
        depends.setdefault(unit, set()).update(
            included for included, _ in INCLUDE.findall(path.read_text()) if included != unit
        )
    circles = []
    # The strongly connected components (Tarjan's), each of more than one unit a circle.
    index: dict[str, int] = {}
    lowest: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()

    def visit(unit: str) -> None:
        index[unit] = lowest[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for other in sorted(depends.get(unit, ())):
            if other not in index:
                visit(other)
                lowest[unit] = min(lowest[unit], lowest[other])
            elif other in on_stack:
                lowest[unit] = min(lowest[unit], index[other])
        if lowest[unit] == index[unit]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == unit:
                    break
            if len(component) > 1:
                circles.append(sorted(component))

    for unit in sorted(depends):
        if unit not in index:
            visit(unit)
    return sorted(circles)


def findings(src: Path) -> list[str]:
    parts = sorted(path.name for path in src.iterdir() if path.is_dir())
    if sorted(ORDER) != parts:
        return [f"the parts of src/ are {parts}, but the order names {ORDER}"]
    found = [f"a part includes one above it: {upward}" for upward in upward_includes(src)]
    found += [f"units include each other in a circle: {' <-> '.join(circle)}" for circle in unit_circles(src)]
    return found


def planted_tree(root: Path, files: dict[str, str]) -> Path:
    for part in ORDER:
        (root / part).mkdir(parents=True)
    for name, text in files.items():
        (root / name).write_text(text)
    return root


def check_planted() -> None:
    """The checks themselves: a tree with each kind of fault planted must fail as it should, and
    the same tree without it must pass."""
    clean = {
        "errors/low.hpp": '#include "fault/fault.hpp"\n',
        "errors/high.hpp": '#include "errors/low.hpp"\n',
        "errors/high.cpp": '#include "errors/high.hpp"\n#include "text/str.hpp"\n',
        "fault/fault.hpp": "",
        "text/str.hpp": "",
    }
    planted = {
        # The source file of the lower unit includes the higher one's header.
        "circle": ({"errors/low.cpp": '#include "errors/low.hpp"\n#include "errors/high.hpp"\n'}, "circle"),
        "upward": ({"text/str.cpp": '#include "errors/low.hpp"\n'}, "above it"),
    }
    with tempfile.TemporaryDirectory() as temporary:
        if found := findings(planted_tree(Path(temporary) / "clean", clean)):
            sys.exit(f"layers: the clean planted tree fails: {found}")
        for name, (extra, expected) in planted.items():
            found = findings(planted_tree(Path(temporary) / name, clean | extra))
            if len(found) != 1 or expected not in found[0]:
                sys.exit(f"layers: the planted {name} gives {found}")
    print(f"layers: each of the {len(planted)} planted faults found")


def main() -> None:
    if sys.argv[1:] == ["--planted"]:
        check_planted()
        return
    src = Path(sys.argv[1]) if sys.argv[1:] else Path(__file__).resolve().parent.parent / "src"
    if found := findings(src):
        sys.exit("layers:\n  " + "\n  ".join(found))
    units = len({path.with_suffix("") for path in src.rglob("*.[ch]pp")})
    print(f"layers: {len(ORDER)} parts, each including only those below it; {units} units, in no circle")


main()
