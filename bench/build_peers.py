"""Builds the compiled peers into a scratch folder and returns where they are.

The peers are configured for the interpreter that runs the benchmark, so they
load into the same process as the installed qelt.
"""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

SOURCE = Path(__file__).resolve().parent / "peers"


def build(build_dir: Path) -> Path:
    # cmake and ninja come as packages of this interpreter's environment,
    # whose scripts folder need not be on PATH when the venv is not active.
    env = dict(os.environ)
    env["PATH"] = sysconfig.get_path("scripts") + os.pathsep + env.get("PATH", "")
    configure = [
        "cmake", "-S", str(SOURCE), "-B", str(build_dir), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
    ]
    for command in (configure, ["cmake", "--build", str(build_dir)]):
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"building the peers failed:\n{done.stdout}{done.stderr}")
    return build_dir
