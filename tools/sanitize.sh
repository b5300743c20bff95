#!/usr/bin/env bash
# Builds the extension and the C++ test drivers with AddressSanitizer and UndefinedBehaviorSanitizer
# into ./build-asan and runs the whole test suite under them (extra arguments go to pytest).
# The interpreter itself is not instrumented, so the sanitizer runtimes are preloaded; leak
# detection is off because the interpreter keeps its own allocations until exit.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-asan tools/dev-build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=ON \
  -DVELTRANE_WERROR=ON -DVELTRANE_FUNCTION_CLONES=OFF

compiler="${CXX:-c++}"
runtimes="$("$compiler" -print-file-name=libasan.so):$("$compiler" -print-file-name=libubsan.so)"
export LD_PRELOAD="$runtimes${LD_PRELOAD:+:$LD_PRELOAD}"
# allocator_may_return_null: a refused allocation must reach the code as a null pointer (MemoryError),
# as it does without the sanitizer, instead of aborting the process.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export VELTRANE_NEIGHBOR_DUMP="$PWD/build-asan/neighbor_dump"
export VELTRANE_FEATOMIC_DUMP="$PWD/build-asan/featomic_dump"
export VELTRANE_MBTR_REACH="$PWD/build-asan/mbtr_reach"
# Sanitized code runs several times slower: the per-test bound is widened accordingly.
PYTHONPATH=build-asan:python python -m pytest -q -p no:cacheprovider --timeout=900 "$@"
