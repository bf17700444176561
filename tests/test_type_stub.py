"""The type stub: it says what the module's declarations say, function by function, and type
checkers see sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str in the installed package."""

from __future__ import annotations

import ast
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import qelt

mypy_api = pytest.importorskip("mypy.api")

# The stub that the package ships (pyproject.toml installs it as qelt/__init__.pyi).
STUB = Path(__file__).resolve().parent.parent / "src" / "qelt.pyi"
STUB_TREE = ast.parse(STUB.read_text())
STUB_FUNCTIONS = {node.name: node for node in STUB_TREE.body if isinstance(node, ast.FunctionDef)}


def stub_parameters(node: ast.FunctionDef) -> list[tuple[str, inspect._ParameterKind, object]]:
    """Each parameter of a stub's function: its name, its kind and its default (inspect's empty
    when it has none)."""
    arguments = node.args
    positional = [*arguments.posonlyargs, *arguments.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults)) + [
        ast.literal_eval(default) for default in arguments.defaults
    ]
    kinds = [inspect.Parameter.POSITIONAL_ONLY] * len(arguments.posonlyargs) + [
        inspect.Parameter.POSITIONAL_OR_KEYWORD
    ] * len(arguments.args)
    parameters = [(argument.arg, kind, default) for argument, kind, default in zip(positional, kinds, defaults)]
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        parameters.append((argument.arg, inspect.Parameter.KEYWORD_ONLY, value))
    return parameters


def stub_all() -> list[str]:
    (listed,) = [
        ast.literal_eval(node.value)
        for node in STUB_TREE.body
        if isinstance(node, ast.Assign) and [target.id for target in node.targets] == ["__all__"]
    ]
    return listed


# --- The stub follows the declarations ---


def test_the_stub_lists_the_functions_the_module_lists():
    assert stub_all() == qelt.__all__
    assert list(STUB_FUNCTIONS) == qelt.__all__


@pytest.mark.parametrize("name", qelt.__all__)
def test_the_stub_gives_each_function_the_parameters_its_declaration_gives(name):
    declared = inspect.signature(getattr(qelt, name))
    assert stub_parameters(STUB_FUNCTIONS[name]) == [
        (parameter.name, parameter.kind, parameter.default) for parameter in declared.parameters.values()
    ]


@pytest.mark.parametrize("name", qelt.__all__)
def test_the_stub_lets_each_optional_parameter_take_none(name):
    node = STUB_FUNCTIONS[name]
    arguments = [*node.args.posonlyargs, *node.args.args, *node.args.kwonlyargs]
    for argument, (_, _, default) in zip(arguments, stub_parameters(node)):
        if default is None:
            assert "None" in ast.unparse(argument.annotation), argument.arg


@pytest.mark.parametrize("name", qelt.__all__)
def test_the_stubs_doc_of_each_function_opens_with_the_doc_of_its_declaration(name):
    # The stub may say more, in paragraphs of its own after the declared doc.
    doc = ast.get_docstring(STUB_FUNCTIONS[name])
    assert doc.split("\n\n")[0] == getattr(qelt, name).__doc__


def test_stubtest_finds_the_stub_and_the_module_agree(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "qelt"], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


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
