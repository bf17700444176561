"""The README and the manual: every example runs and prints what the page says, on the running
interpreter, and the README reads whole on a package index, which shows it without the repository."""

from __future__ import annotations

import doctest
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# A fenced block of Python, as the pages write their examples; the fence's own lines are no
# part of an example's expected output.
PYTHON_BLOCK = re.compile(r"^```(?:python|pycon)[^\n]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def page_id(page: Path) -> str:
    return str(page.relative_to(ROOT))


def examples_of(page: Path) -> list[doctest.Example]:
    """The page's interactive examples in order, each with its line in the page."""
    text = page.read_text(encoding="utf-8")
    parser = doctest.DocTestParser()
    found = []
    for block in PYTHON_BLOCK.finditer(text):
        first_line = text.count("\n", 0, block.start(1))
        for example in parser.get_examples(block.group(1), name=page.name):
            example.lineno += first_line
            found.append(example)
    return found


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_example_on_the_page_prints_what_the_page_says(page):
    # One namespace per page, as a reader running the page's examples in order has.
    test = doctest.DocTest(examples_of(page), {"__name__": "__main__"}, page.name, str(page), 0, None)
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=report.append, clear_globs=True)
    assert result.failed == 0, "".join(report)


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_prompt_on_the_page_is_in_a_block_that_runs(page):
    # A ">>>" outside a python block (in a block of another language, say) would never be run.
    text = page.read_text(encoding="utf-8")
    prompts = {text.count("\n", 0, match.start()) + 1 for match in re.finditer(r"^\s*>>>", text, re.MULTILINE)}
    run = {example.lineno + 1 for example in examples_of(page)}
    assert prompts <= run, f"{page_id(page)}: examples at lines {sorted(prompts - run)} are not run"


# A Markdown link or image whose target has no scheme, or an HTML one: a package index shows the
# README alone, where such a target leads nowhere.
RELATIVE_TARGET = re.compile(r"\]\((?![a-z][a-z0-9+.-]*:)[^)]*\)|\]:\s*(?![a-z][a-z0-9+.-]*:)\S+|<(?:img|a)\s", re.I)


def test_the_readme_links_to_no_file_of_the_repository():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    assert RELATIVE_TARGET.findall(text) == []
