"""What the package ships and what it is built for: one exported entry, CPython 3.12 only, and
a wheel that holds the extension without anything of the tests."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def installed_extension() -> Path:
    """The shared library that installing the qelt distribution put in place."""
    files = metadata.files("qelt") or []
    libraries = [file for file in files if file.name.startswith("qelt.") and file.suffix == ".so"]
    assert len(libraries) == 1, libraries
    return Path(libraries[0].locate())


def defined_dynamic_symbols(library: Path) -> dict[str, str]:
    """The library's own dynamic symbols, by name, with nm's letter for their kind."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the dynamic symbol table")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", str(library)], capture_output=True, text=True, check=True
    )
    symbols = {}
    for line in listing.stdout.splitlines():
        *_, kind, name = line.split()
        symbols[name] = kind
    return symbols


def test_the_installed_library_exports_only_its_init_function():
    # One global function (T) and nothing else: no other code, no data, no weak or unique
    # symbols that the compiler might have let through.
    assert defined_dynamic_symbols(installed_extension()) == {"PyInit_qelt": "T"}


DESCRIBE = (
    "import json, os, sys, sysconfig; "
    "print(json.dumps([sys.implementation.name, sys.version_info[:2], sys.executable, "
    "os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))]))"
)


def other_interpreter(workdir: Path) -> str | None:
    """A working CPython that is not 3.12 and has its development headers, if there is one."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 15) if minor != 12]
    if root := os.environ.get("PYENV_ROOT"):
        candidates += sorted(str(path) for path in Path(root).glob("versions/*/bin/python3.*[0-9]"))
    for candidate in filter(None, candidates):
        try:
            described = subprocess.run(
                [candidate, "-c", DESCRIBE], capture_output=True, text=True, cwd=workdir, timeout=30
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if described.returncode != 0:
            continue  # e.g. a version manager's shim for a version it has not activated
        implementation, version, executable, has_headers = json.loads(described.stdout)
        if implementation == "cpython" and tuple(version) != (3, 12) and has_headers:
            return executable
    return None


def test_configuring_for_another_interpreter_stops_saying_qelt_needs_cpython_312(tmp_path, build_tool):
    interpreter = other_interpreter(tmp_path)
    if interpreter is None:
        pytest.skip("no CPython other than 3.12 with development headers is installed")
    configure = [
        build_tool("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}", f"-DPython_EXECUTABLE={interpreter}",
    ]  # fmt: skip
    result = subprocess.run(configure, capture_output=True, text=True, timeout=120)

    assert result.returncode != 0
    message = " ".join(result.stderr.split())  # CMake wraps long messages
    assert "qelt needs CPython 3.12" in message


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("wheel")
    build = [sys.executable, "-m", "pip", "wheel", "--no-deps", "--quiet", "-w", str(folder), ROOT]
    result = subprocess.run(build, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    (built,) = folder.glob("*.whl")
    return built


@pytest.mark.slow  # builds the wheel from the source tree, some ten seconds
def test_the_wheel_holds_the_extension_for_cpython_312_and_nothing_of_the_tests(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    extensions = [name for name in names if name.startswith("qelt.") and name.endswith(".so")]
    stubs = [name for name in names if name.endswith(".pyi")]
    records = [name for name in names if name.split("/")[0].endswith(".dist-info")]

    assert len(extensions) == 1 and "/" not in extensions[0]
    assert ".cpython-312-" in extensions[0]
    # The extension is built on 3.12's own C API, not the stable one, so the tag is 3.12's.
    assert "-cp312-cp312-" in wheel.name
    if (ROOT / "src" / "qelt.pyi").exists():
        assert "qelt.pyi" in names
    assert not [name for name in names if name.startswith("tests/") or "probe" in name]
    assert sorted(extensions + stubs + records) == sorted(names), "nothing else is shipped"
