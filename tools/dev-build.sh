#!/usr/bin/env bash
# Incremental developer build into ./build-dev (or $BUILD_DIR); run tests afterwards with
#   PYTHONPATH=build-dev:python python -m pytest -q
# Extra arguments are CMake options and override the defaults here (e.g. -DVELTRANE_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
  # Several work trees of the repository share one compiler cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "${BUILD_DIR:-build-dev}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TEST_DRIVERS=ON "${launcher[@]}" "$@" \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build "${BUILD_DIR:-build-dev}" -j "${JOBS:-2}"
