"""Prints the line and branch coverage of each file that gcovr measured, and writes the lines
that no test ran, with their text, to uncovered.txt.

Usage: coverage_report.py WORK, the folder to which .ci/coverage had gcovr write coverage.json
(every line's count) and summary.json (each file's totals).
"""

import json
import sys
from pathlib import Path


def percent(covered: int, total: int) -> str:
    return f"{100 * covered / total:.1f}%" if total else "-"


def table(summary: dict) -> list[str]:
    rows = [(entry["filename"], entry) for entry in summary["files"]] + [("total", summary)]
    width = max(len(name) for name, _ in rows)
    lines = [f"{'file':<{width}}  {'lines':>15}  {'branches':>15}"]
    for name, entry in rows:
        line = f"{entry['line_covered']}/{entry['line_total']} {percent(entry['line_covered'], entry['line_total']):>6}"
        branch_share = percent(entry["branch_covered"], entry["branch_total"])
        branch = f"{entry['branch_covered']}/{entry['branch_total']} {branch_share:>6}"
        lines.append(f"{name:<{width}}  {line:>15}  {branch:>15}")
    return lines


def uncovered(coverage: dict) -> list[str]:
    found = []
    for entry in sorted(coverage["files"], key=lambda entry: entry["file"]):
        # A line of an inline function or template has one record per copy the compiler
        # made: it ran when any copy did.
        counts: dict[int, int] = {}
        for line in entry["lines"]:
            counts[line["line_number"]] = counts.get(line["line_number"], 0) + line["count"]
        text = Path(entry["file"]).read_text().splitlines()
        found += [f"{entry['file']}:{n}: {text[n - 1].strip()}" for n, count in sorted(counts.items()) if count == 0]
    return found


def main() -> None:
    work = Path(sys.argv[1])
    print("\n".join(table(json.loads((work / "summary.json").read_text()))))
    missed = uncovered(json.loads((work / "coverage.json").read_text()))
    (work / "uncovered.txt").write_text("".join(f"{line}\n" for line in missed))
    print(f"coverage: {len(missed)} lines that no test ran, in {work / 'uncovered.txt'}")


if __name__ == "__main__":
    main()
