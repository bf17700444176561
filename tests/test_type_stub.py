"""The installed type stub: type checkers see sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

mypy_api = pytest.importorskip("mypy.api")


def check(tmp_path: Path, source: str) -> tuple[str, int]:
    module = tmp_path / "client.py"
    module.write_text(textwrap.dedent(source))
    # Run from the temporary folder so that only the installed module, not the checkout, is seen.
    stdout, stderr, status = mypy_api.run(
        ["--python-executable", sys.executable, "--no-incremental", "--strict", str(module)]
    )
    return stdout + stderr, status


def pyright(tmp_path: Path, source: str) -> tuple[str, int]:
    module = tmp_path / "client.py"
    module.write_text(textwrap.dedent(source))
    command = [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(module)]
    result = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=300)
    return result.stdout + result.stderr, result.returncode


# Each checker finds the stub in the installed package: one that did not would see Any.
@pytest.mark.parametrize(
    ("checker", "revealed"),
    [
        (check, 'Revealed type is "def (a: typing.SupportsIndex, b: typing.SupportsIndex) -> str"'),
        (pyright, 'Type of "qelt.sum_as_string" is "(a: SupportsIndex, b: SupportsIndex) -> str"'),
    ],
    ids=["mypy", "pyright"],
)
def test_each_type_checker_reads_the_signature_from_the_installed_package(tmp_path, monkeypatch, checker, revealed):
    monkeypatch.chdir(tmp_path)
    output, status = checker(tmp_path, "import qelt\nreveal_type(qelt.sum_as_string)\n")
    assert status == 0, output
    assert revealed in output


def test_calls_that_fit_the_signature_type_check_and_return_str(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    output, status = check(
        tmp_path,
        """
        import qelt

        class Seven:
            def __index__(self) -> int:
                return 7

        reveal_type(qelt.sum_as_string(1, 2))
        text: str = qelt.sum_as_string(a=True, b=Seven())
        assert qelt.__all__ == ["sum_as_string"]
        """,
    )
    assert status == 0, output
    assert 'Revealed type is "str"' in output


@pytest.mark.parametrize(
    ("call", "complaint"),
    [
        ('qelt.sum_as_string("1", 2)', 'Argument 1 to "sum_as_string" has incompatible type "str"'),
        ("qelt.sum_as_string(1, 2.5)", 'Argument 2 to "sum_as_string" has incompatible type "float"'),
        ("qelt.sum_as_string(1)", 'Missing positional argument "b"'),
        ("qelt.sum_as_string(1, 2, c=3)", 'Unexpected keyword argument "c"'),
        ("x: int = qelt.sum_as_string(1, 2)", 'Incompatible types in assignment (expression has type "str"'),
    ],
)
def test_calls_that_do_not_fit_are_flagged(tmp_path, monkeypatch, call, complaint):
    monkeypatch.chdir(tmp_path)
    output, status = check(tmp_path, f"import qelt\n{call}\n")
    assert status == 1
    assert complaint in output
