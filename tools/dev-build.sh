#!/usr/bin/env bash
# Incremental developer build into ./build-dev; run tests afterwards with
#   PYTHONPATH=build-dev:python python -m pytest -q
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build build-dev -j "${JOBS:-2}"
