"""What the package ships and what it is built for: one exported entry, CPython 3.12 to 3.15
and a C++23 compiler only, a wheel that holds the extension without anything of the tests, and a
source archive that holds what building and testing need."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest
import qelt

ROOT = Path(__file__).resolve().parent.parent
# The minor versions of CPython 3 that qelt is built and tested for.
SUPPORTED_MINORS = (12, 13, 14, 15)


def defined_dynamic_symbols(library: Path) -> dict[str, str]:
    """The library's own dynamic symbols, by name, with nm's letter for their kind."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the dynamic symbol table")
    listing = subprocess.run([nm, "-D", "--defined-only", str(library)], capture_output=True, text=True, check=True)
    symbols = {}
    for line in listing.stdout.splitlines():
        *_, kind, name = line.split()
        symbols[name] = kind
    return symbols


def test_the_installed_library_exports_only_its_init_function():
    # One global function (T) and nothing else: no other code, no data, no weak or unique
    # symbols that the compiler might have let through.
    # The library that `import qelt` loads: an editable install keeps it in its build folder.
    assert defined_dynamic_symbols(Path(qelt.__file__)) == {"PyInit_qelt": "T"}


# The newest symbol version that manylinux2014 (glibc 2.17, the C++ runtime of GCC 4.8) has of
# each library the extension links to; a wheel that needs a newer one installs only on newer
# systems.
MANYLINUX2014_NEWEST = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
SYMBOL_VERSION = re.compile(r"\((?P<library>GLIBC|GLIBCXX|CXXABI|GCC)_(?P<version>[0-9.]+)\)\s+(?P<symbol>\S+)$")


@pytest.fixture
def objdump() -> str:
    """objdump, for the installed library as a wheel ships it."""
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.fail("objdump (binutils) is needed to read the dynamic symbol table")
    sections = subprocess.run([objdump, "-h", qelt.__file__], capture_output=True, text=True, check=True)
    if ".debug_info" in sections.stdout:
        # A build for the sanitizers or valgrind, never shipped: less optimised, it keeps calls
        # (such as the allocator's length check) that the release build leaves out, and the
        # sanitizers' build loads the shared C++ runtime.
        pytest.skip("a build with debug information is not the one a wheel ships")
    return objdump


def test_the_installed_library_needs_no_symbol_version_newer_than_manylinux2014_has(objdump):
    listing = subprocess.run([objdump, "-T", qelt.__file__], capture_output=True, text=True, check=True)
    needed = [match for line in listing.stdout.splitlines() if (match := SYMBOL_VERSION.search(line))]
    too_new = [
        f"{match['symbol']}@{match['library']}_{match['version']}"
        for match in needed
        if tuple(map(int, match["version"].split("."))) > MANYLINUX2014_NEWEST[match["library"]]
    ]

    assert {match["library"] for match in needed} >= {"GLIBC", "GCC"}, "the listing was not read"
    assert too_new == []


def test_the_installed_library_carries_its_cpp_runtime_and_shares_only_the_unwinder(objdump):
    # Loading the shared C++ library would cost an import ten times a C module's; the unwinder
    # is the one every module's exceptions and a thread's forced unwinding pass through.
    headers = subprocess.run([objdump, "-p", qelt.__file__], capture_output=True, text=True, check=True)
    needed = re.findall(r"^\s*NEEDED\s+(\S+)$", headers.stdout, re.MULTILINE)

    assert "libgcc_s.so.1" in needed
    assert not [library for library in needed if library.startswith("libstdc++")]


DESCRIBE = (
    "import json, os, sys, sysconfig; "
    "print(json.dumps([sys.implementation.name, sys.version_info[:2], sys.executable, "
    "os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))]))"
)


def other_interpreter(workdir: Path) -> str | None:
    """A working CPython other than 3.12 to 3.15 with its development headers, if there is one."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 17) if minor not in SUPPORTED_MINORS]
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
        if implementation == "cpython" and tuple(version) not in {(3, m) for m in SUPPORTED_MINORS} and has_headers:
            return executable
    return None


@pytest.fixture
def configure(tmp_path, build_tool):
    """Configures the project in a fresh folder; returns the result with its error text unwrapped."""

    def run(interpreter: str = sys.executable, compiler: str | None = None) -> tuple[int, str]:
        command = [
            build_tool("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}", f"-DPython_EXECUTABLE={interpreter}",
        ]  # fmt: skip
        env = dict(os.environ, CXX=compiler) if compiler else None
        result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
        return result.returncode, " ".join(result.stderr.split())  # CMake wraps long messages

    return run


def test_configuring_for_another_interpreter_stops_saying_which_cpython_qelt_needs(tmp_path, configure):
    interpreter = other_interpreter(tmp_path)
    if interpreter is None:
        pytest.skip("no CPython other than 3.12 to 3.15 with development headers is installed")
    status, message = configure(interpreter=interpreter)

    assert status != 0
    assert message.count("CMake Error") == 1
    assert (
        "qelt needs CPython 3.12, 3.13, 3.14 or 3.15 with the interpreter lock (not a free-threaded build), "
        "but this build found"
    ) in message


# This interpreter as a free-threaded build describes itself to a build: abiflags "t", and
# headers whose pyconfig.h defines Py_GIL_DISABLED (a copy of its own); none is installed here.
STAND_IN_CUSTOMIZE = """
import sys
import sysconfig

# The real variables are read first: their module is named by the real abiflags.
sysconfig.get_config_vars().update(ABIFLAGS="t", Py_GIL_DISABLED=1, INCLUDEPY={include!r})
sys.abiflags = "t"
_path = sysconfig.get_path
sysconfig.get_path = lambda name, *args, **kwargs: (
    {include!r} if name in ("include", "platinclude") else _path(name, *args, **kwargs)
)
"""


@pytest.fixture
def free_threaded_stand_in(tmp_path) -> Path:
    include = tmp_path / "include"
    shutil.copytree(sysconfig.get_paths()["include"], include)
    with (include / "pyconfig.h").open("a") as config:
        config.write("\n#define Py_GIL_DISABLED 1\n")
    customize = tmp_path / "customize"
    customize.mkdir()
    (customize / "sitecustomize.py").write_text(STAND_IN_CUSTOMIZE.format(include=str(include)))
    interpreter = tmp_path / f"python3.{sys.version_info.minor}t"
    interpreter.write_text(
        f'#!/bin/sh\nPYTHONPATH={shlex.quote(str(customize))} exec {shlex.quote(sys.executable)} "$@"\n'
    )
    interpreter.chmod(0o755)
    return interpreter


def test_configuring_for_a_free_threaded_build_of_a_supported_version_stops_before_compiling(
    configure, free_threaded_stand_in
):
    status, message = configure(interpreter=str(free_threaded_stand_in))

    assert status != 0
    assert message.count("CMake Error") == 1
    version = ".".join(map(str, sys.version_info[:3]))
    assert (
        "qelt needs CPython 3.12, 3.13, 3.14 or 3.15 with the interpreter lock (not a free-threaded build), "
        f"but this build found a free-threaded Python {version} at {free_threaded_stand_in}."
    ) in message


# Compilers that a Linux distribution ships beside a working one, with what each one lacks.
@pytest.mark.parametrize(
    ("compiler", "lacking"),
    [
        ("g++-11", "std::expected"),  # no <expected> at all
        ("clang++-14", "std::expected and std::source_location"),
        ("clang++-16", "std::expected"),  # libstdc++'s needs a newer concepts level
    ],
)
def test_configuring_with_a_compiler_that_lacks_what_qelt_needs_stops_with_one_sentence(configure, compiler, lacking):
    path = shutil.which(compiler)
    if path is None:
        pytest.skip(f"{compiler} is not installed")
    status, message = configure(compiler=path)

    assert status != 0
    # One error, before anything is compiled, instead of hundreds from every file.
    assert message.count("CMake Error") == 1
    assert "qelt needs a C++23 compiler and standard library, but " in message
    assert f" at {path} lacks {lacking}: build it with g++ 12 or newer or clang 19 or newer" in message


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("wheel")
    build = [sys.executable, "-m", "pip", "wheel", "--no-deps", "--quiet", "-w", str(folder), ROOT]
    result = subprocess.run(build, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    (built,) = folder.glob("*.whl")
    return built


@pytest.mark.slow  # builds the wheel from the source tree, some ten seconds
def test_the_wheel_holds_one_typed_package_for_the_building_cpython_and_nothing_of_the_tests(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    records = [name for name in names if name.split("/")[0].endswith(".dist-info")]
    package = sorted(set(names) - set(records))
    extensions = [name for name in package if name.endswith(".so")]

    # The package's __init__ is the extension itself, beside its stub and the marker that
    # makes type checkers read the stub: one top-level entry and nothing else.
    tag = f"{sys.version_info.major}{sys.version_info.minor}"
    # A debug build's ABI carries its flag, "d".
    abi = tag + sys.abiflags
    assert len(extensions) == 1
    assert extensions[0].startswith(f"qelt/__init__.cpython-{abi}-")
    assert package == sorted([extensions[0], "qelt/__init__.pyi", "qelt/py.typed"])
    # The extension is built on its version's own C API, not the stable one, so the tag is its.
    assert f"-cp{tag}-cp{abi}-" in wheel.name
    # The licence asks that its text go with every copy.
    assert [name for name in records if name.endswith("/licenses/LICENSE")]


@pytest.fixture(scope="module")
def sdist_names(tmp_path_factory) -> set[str]:
    """The files of the source archive, relative to its top folder."""
    folder = tmp_path_factory.mktemp("sdist")
    build = [sys.executable, "-m", "build", "--sdist", "--outdir", str(folder), str(ROOT)]
    result = subprocess.run(build, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    (archive,) = folder.glob("*.tar.gz")
    with tarfile.open(archive) as members:
        return {member.name.partition("/")[2] for member in members if member.isfile()}


def sources(folder: str) -> set[str]:
    suffixes = {".cpp", ".hpp", ".py", ".pyi"}
    found = (ROOT / folder).rglob("*")
    return {path.relative_to(ROOT).as_posix() for path in found if path.suffix in suffixes}


@pytest.mark.slow  # sets up a build environment, some seconds
def test_the_source_archive_holds_what_building_and_testing_need_and_nothing_generated(sdist_names):
    assert {"CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md", "PKG-INFO"} <= sdist_names
    assert sources("src") | sources("tests") <= sdist_names
    # Not CI's scripts or the linters' settings, which only a checkout runs, nor measured results.
    unwanted = [
        name for name in sdist_names
        if name.startswith((".ci/", ".clang-", "bench/results/", "build/", ".venv/"))
    ]  # fmt: skip
    assert unwanted == []
