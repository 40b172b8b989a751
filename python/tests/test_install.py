"""The package as users get it: installed with the library by cmake --install, and by pip
from the tree, then imported by Debian's interpreter from somewhere else."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[1]
BUILD = os.environ.get("RKCOM_BUILD_DIR")
CMAKE = os.environ.get("RKCOM_CMAKE", "cmake")

# Asks the simulated instrument through the package it imports, and says where both came from.
PROBE = """
import rkcom, pyvisa_rkcom
with rkcom.rksim(answers={"ID?": "RKSIM,1.0"}) as name, rkcom.open(name) as port:
    answer = port.query(b"ID?\\r")
print(rkcom.__file__)
print(rkcom.load_library().path)
print(pyvisa_rkcom.__file__)
print(answer.decode())
"""


def run_probe(pythonpath: Path, cwd: Path, **env) -> list:
    e = {k: v for k, v in os.environ.items() if k not in ("RKCOM_LIBRARY", "RKCOM_RKSIM", "PYTHONPATH")}
    e.update(PYTHONPATH=str(pythonpath), **env)
    out = subprocess.run([sys.executable, "-c", PROBE], cwd=cwd, env=e, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.mark.skipif(not BUILD, reason="RKCOM_BUILD_DIR names no build to install")
def test_cmake_install_finds_its_library_and_simulator(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=300)
    site = prefix / "lib/python3/dist-packages"
    pkg, lib, visa, answer = run_probe(site, tmp_path)
    assert Path(pkg).is_relative_to(site)
    assert Path(visa).is_relative_to(site)
    assert Path(lib).resolve().is_relative_to(prefix.resolve())
    assert answer == "RKSIM,1.0"


def test_pip_install_from_the_tree(tmp_path):
    # A copy, so that the build leaves nothing in the source tree.
    src = tmp_path / "src"
    shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    target = tmp_path / "site"
    out = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                          "--target", str(target), str(src)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    env = {k: os.environ[k] for k in ("RKCOM_LIBRARY", "RKCOM_RKSIM") if k in os.environ}
    pkg, lib, visa, answer = run_probe(target, tmp_path, **env)
    assert Path(pkg).is_relative_to(target) and Path(visa).is_relative_to(target)
    assert answer == "RKSIM,1.0"
