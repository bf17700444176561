"""Reads the sanitizer logs of a test run and fails on every report that counts.

Every memory error counts, whatever process reported it. A leak counts only when a frame of
this project is on the stack that allocated it: the interpreter, and the build tools that ran
under the same preloaded runtime, leak at exit by design, and the interpreter is built
without frame pointers, so its stacks end at its own allocator and never reach the extension
that called it. Python objects that this project leaks are caught by the reference-count
checks of the tests instead.

Usage: python3.12 .ci/sanitizer_reports.py LOG_FOLDER
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

# A frame in this project's sources (paths are relative: the build maps the source folder
# away), or in one of its extension libraries when a frame has no source line.
PROJECT_FRAME = re.compile(
    r"^\s*#\d+ .*(?:"
    r"[\s(/](?:src/(?:boundary|module)|tests/probe)/[^\s:]+:\d+"  # a source line
    r"|(?:qelt/__init__|qelt_probe)\.cpython-[^\s/]*\.so)",  # an extension library
    re.MULTILINE,
)
REPORT_START = re.compile(r"^==\d+==ERROR: ", re.MULTILINE)
LEAK_START = re.compile(r"^(?:Direct|Indirect) leak of ", re.MULTILINE)


def split_at(pattern: re.Pattern[str], text: str) -> list[str]:
    starts = [match.start() for match in pattern.finditer(text)]
    return [text[start:end] for start, end in zip(starts, [*starts[1:], len(text)], strict=True)]


def counted_reports(log: str) -> tuple[list[str], int]:
    """The reports of one log that count, and how many leaks were left to the interpreter."""
    counted: list[str] = []
    ignored = 0
    for report in split_at(REPORT_START, log):
        if "ERROR: LeakSanitizer:" not in report.splitlines()[0]:
            counted.append(report)
            continue
        for leak in split_at(LEAK_START, report):
            leak = leak.split("\nSUMMARY:")[0]
            if PROJECT_FRAME.search(leak):
                counted.append(leak)
            else:
                ignored += 1
    return counted, ignored


def main(folder: Path) -> int:
    logs = sorted(path for path in folder.iterdir() if path.is_file())
    counted: list[tuple[Path, str]] = []
    ignored = 0
    for path in logs:
        reports, left = counted_reports(path.read_text(errors="replace"))
        counted.extend((path, report) for report in reports)
        ignored += left
    for path, report in counted:
        print(f"--- {path.name}\n{report.rstrip()}\n")
    print(
        f"sanitizers: {len(counted)} reports from this project's code "
        f"({len(logs)} logs read; {ignored} leaks at exit allocated by the interpreter or by tools)"
    )
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
