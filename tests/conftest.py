"""Shared fixtures: the probe extension and a child interpreter."""

from __future__ import annotations

import importlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

import operator_new_shim
from helpers import CHILDREN, scaled

# A test that hangs ends its worker process instead of the run (hang_guard.py says how).
pytest_plugins = ["hang_guard"]

ROOT = Path(__file__).resolve().parent.parent
TESTS = Path(__file__).resolve().parent
# Separate build folders keep parallel runs (and sanitizer builds) from sharing objects.
PROBE_BUILD = Path(os.environ.get("QELT_PROBE_BUILD_DIR", ROOT / "build" / "probe"))
PROBE_CMAKE_ARGS = os.environ.get("QELT_PROBE_CMAKE_ARGS", "").split()

# The suite's own profiles of hypothesis, whose example counts follow the stress scale, as the
# fuzz tests' do. No example has a time limit: a slow one is no fault of the code, and the
# sanitizer and valgrind runs slow every example down. "default" is a developer's run; "ci" is
# every run of CI (hypothesis loads it when CI is set, and .ci/valgrind names it), where the
# examples are the same at each run, none is saved, and a failing one is printed for replaying.
settings.register_profile("default", settings.get_profile("default"), max_examples=scaled(100, least=10), deadline=None)
settings.register_profile(
    "ci",
    settings.get_profile("default"),
    derandomize=True,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)


def _tool(name: str) -> str:
    """The tool from this interpreter's environment (the test extra installs it), else PATH."""
    local = Path(sysconfig.get_path("scripts")) / name
    found = str(local) if local.exists() else shutil.which(name)
    if found is None:
        pytest.fail(f"{name} is needed to build the probe extension; install the test extra")
    return found


def _build_probes() -> Path:
    cmake = _tool("cmake")
    configure = [
        cmake, "-S", str(ROOT), "-B", str(PROBE_BUILD), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
        f"-DPython_EXECUTABLE={sys.executable}",
        # Warnings fail the developers' builds, never a user's install.
        "-DQELT_PROBE=ON", "-DQELT_WERROR=ON", *PROBE_CMAKE_ARGS,
    ]  # fmt: skip
    # Only the probes: a qelt built here would shadow the installed one in child interpreters.
    build = [cmake, "--build", str(PROBE_BUILD), "--target", "qelt_probes"]
    for command in (configure, build):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            pytest.fail(f"building the probes failed:\n{result.stdout}\n{result.stderr}")
    return PROBE_BUILD


@pytest.fixture(scope="session")
def build_tool():
    """Finds a build tool (cmake, ninja) the way the probe build does."""
    return _tool


@pytest.fixture(scope="session")
def probe_dir() -> Path:
    return _build_probes()


def _built_module(probe_dir: Path, name: str):
    if str(probe_dir) not in sys.path:
        sys.path.insert(0, str(probe_dir))
    return importlib.import_module(name)


@pytest.fixture(scope="session")
def probe(probe_dir: Path):
    """The test-only extension qelt_probe, which drives the runtime's internals."""
    return _built_module(probe_dir, "qelt_probe")


@pytest.fixture(scope="session")
def neighbour(probe_dir: Path):
    """The test-only extension on the shared C++ runtime (shared_runtime_neighbour.cpp)."""
    return _built_module(probe_dir, "shared_runtime_neighbour")


@pytest.fixture(scope="session")
def native_fault(probe):
    """The probe's own NativeFault type."""
    return probe.native_fault_type()


def child_environment(probe_dir: Path, new_shim: bool = False, unbuffered: bool = False) -> dict[str, str]:
    """The environment of a child interpreter that can import qelt, the probe and the tests'
    helpers; with new_shim, it also has the operator-new shim preloaded (armed through
    operator_new_shim). Its sys.stdout and sys.stderr are buffered, as by default, unless
    unbuffered is given: whatever the environment of the tests sets."""
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(probe_dir), str(TESTS), env.get("PYTHONPATH")]))
    if new_shim:
        shim = probe_dir / "libqelt_new_shim.so"
        env["LD_PRELOAD"] = " ".join(filter(None, [str(shim), env.get("LD_PRELOAD")]))
        env[operator_new_shim.PATH_VARIABLE] = str(shim)
        if "ASAN_OPTIONS" in env:
            # The shim stands in for the sanitizer's operator new only when it is looked up
            # first, and the sanitizer's runtime would otherwise insist on coming first.
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


@pytest.fixture(scope="session")
def new_shim_environment(probe_dir: Path) -> dict[str, str]:
    """The environment of a child interpreter with the operator-new shim preloaded."""
    return child_environment(probe_dir, new_shim=True)


@pytest.fixture(scope="session")
def preloading_environment(probe_dir: Path):
    """The environment of a child interpreter, as child_environment makes it, with the library
    preloaded before anything else it preloads."""

    def environment(library: Path) -> dict[str, str]:
        env = child_environment(probe_dir)
        env["LD_PRELOAD"] = " ".join(filter(None, [str(library), env.get("LD_PRELOAD")]))
        return env

    return environment


@pytest.fixture(scope="session")
def compile_source(probe_dir: Path, tmp_path_factory):
    """Compiles a source text, as snippet.cpp, against the runtime's headers with the probes' own
    compiler, checking syntax and types only; returns the compiler's run. For what must not
    compile."""
    cache = (probe_dir / "CMakeCache.txt").read_text()
    compiler = next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("CMAKE_CXX_COMPILER:"))
    command = [compiler, "-std=c++23", "-fsyntax-only", f"-I{ROOT / 'src'}", f"-I{sysconfig.get_paths()['include']}"]

    def run(source_text: str) -> subprocess.CompletedProcess[str]:
        source = tmp_path_factory.mktemp("snippet") / "snippet.cpp"
        source.write_text(source_text)
        return subprocess.run([*command, str(source)], capture_output=True, text=True)

    return run


# qemu's user mode, which runs the aarch64 wheels' tests, reports a signal that ended the
# program it emulates on that program's stderr, after all that the program wrote; the tests read
# what the child itself wrote.
EMULATOR_SIGNAL_REPORT = re.compile(r"qemu: uncaught target signal \d+ \([^)\n]*\) - [^\n]*\n\Z")


@pytest.fixture
def run_child(probe_dir: Path):
    """Runs a program of tests/children with the arguments in a fresh interpreter that can
    import qelt, the probe and the tests' helpers; returns the result.

    For what ends the process or writes to file descriptor 2 (its stderr is what the child wrote,
    without an emulator's report of the signal that ended it). With new_shim=True the child has
    the operator-new shim preloaded; with unbuffered=True its standard streams are unbuffered;
    variables, if given, are set in its environment besides.
    """

    def run(
        program: str,
        *args: object,
        timeout: float = 60,
        new_shim: bool = False,
        unbuffered: bool = False,
        variables: dict[str, str] | None = None,
    ) -> subprocess.CompletedProcess[str]:
        env = child_environment(probe_dir, new_shim, unbuffered) | (variables or {})
        child = subprocess.run(
            [sys.executable, str(CHILDREN / program), *map(str, args)],
            capture_output=True, text=True, env=env, timeout=timeout,
        )  # fmt: skip
        child.stderr = EMULATOR_SIGNAL_REPORT.sub("", child.stderr)
        return child

    return run


# A function body compiled against the runtime's headers: the top of its file, and where a
# refusal of the body itself is reported.
SNIPPET_HEAD = (
    "".join(
        f"#include {header}\n"
        for header in ('"entry/entry.hpp"', '"errors/errors.hpp"', "<optional>", "<string>", "<utility>")
    )
    + "void snippet() {\n"
)
SNIPPET_LINE = f"snippet.cpp:{SNIPPET_HEAD.count(chr(10)) + 1}:"


@pytest.fixture(scope="session")
def compile_snippet(compile_source):
    """Compiles a function body after SNIPPET_HEAD; returns the compiler's run."""
    return lambda body: compile_source(f"{SNIPPET_HEAD}{body}\n}}\n")


@pytest.fixture(scope="session")
def snippet_line() -> str:
    """The compiler's prefix of a finding at the snippet's own body."""
    return SNIPPET_LINE
