"""Builds what the benchmark compiles for itself, in a scratch folder: the
peers, and, for profiles, a copy of qelt that keeps its symbols.

Everything is configured for the interpreter that runs the benchmark, so it
loads into the same process as the installed qelt.
"""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
PEERS = HERE / "peers"
REPOSITORY = HERE.parent


def _cmake(source: Path, build_dir: Path, *options: str, target: str | None = None) -> None:
    # cmake and ninja come as packages of this interpreter's environment,
    # whose scripts folder need not be on PATH when the venv is not active.
    env = dict(os.environ)
    env["PATH"] = sysconfig.get_path("scripts") + os.pathsep + env.get("PATH", "")
    configure = [
        "cmake",
        "-S",
        str(source),
        "-B",
        str(build_dir),
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        *options,
    ]
    make = ["cmake", "--build", str(build_dir), *(["--target", target] if target else [])]
    for command in (configure, make):
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"building {source} failed:\n{done.stdout}{done.stderr}")


def peers(build_dir: Path, bindings: bool = True) -> Path:
    """The peers; without bindings, the plain C ones alone, which need no
    binding library installed."""
    _cmake(PEERS, build_dir, f"-DBENCH_BINDING_PEERS={'ON' if bindings else 'OFF'}")
    return build_dir


def qelt_with_symbols(build_dir: Path) -> Path:
    """The folder of a qelt built from this repository as its wheel is, but
    not stripped and with debug information, so that a profile can name
    qelt's own functions and the files of what was inlined into them. The
    compiler makes the same code with -g as without it."""
    folder = build_dir / "qelt-symbols"
    _cmake(REPOSITORY, folder, "-DCMAKE_CXX_FLAGS=-g", target="qelt")
    return folder
