"""The C++ drivers of tests/cpp, built as CMake targets (VELTRANE_TEST_DRIVERS)."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cpp_driver(target, scratch):
    """The executable of CMake target `target`: $VELTRANE_<TARGET>, the developer build's copy,
    or a fresh build of that target alone (no Python extension) in `scratch`."""
    given = os.environ.get("VELTRANE_" + target.upper())
    if given:
        return pathlib.Path(given)
    built = ROOT / "build-dev" / target
    if built.exists():
        return built
    if shutil.which("cmake") is None or (shutil.which("g++") or shutil.which("c++")) is None:
        pytest.skip(f"no CMake or C++ compiler to build the {target} driver")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(scratch), "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTRANE_EXTENSION=OFF", "-DVELTRANE_TEST_DRIVERS=ON"], check=True,
                   capture_output=True)
    subprocess.run(["cmake", "--build", str(scratch), "--target", target], check=True,
                   capture_output=True)
    return scratch / target
