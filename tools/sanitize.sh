#!/usr/bin/env bash
# Runs the test suite under the sanitizers (extra arguments go to pytest).
#
#   tools/sanitize.sh [pytest arguments]
#       AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow included) into
#       ./build-asan, the whole suite (or the tests named in the arguments).
#   tools/sanitize.sh --thread [pytest arguments]
#       ThreadSanitizer into ./build-tsan, the tests that run calls on several threads: the frame
#       contract, the Python layer's parallel chunks and the neighbour graph's per-thread result
#       memory (or the tests named in the arguments).
#
# The interpreter itself is not instrumented, so the sanitizer runtime is preloaded into the real
# interpreter binary (not a shell shim in front of it, which would load the runtime into the
# shell); leak detection is off because the interpreter keeps its own allocations until exit.
# The AVX2 clones are off in both modes (their load-time resolvers run before the runtime is
# ready).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=address
if [[ "${1:-}" == "--thread" ]]; then
  mode=thread
  shift
fi

compiler="${CXX:-c++}"
python_bin="$(python -c 'import os, sys; print(os.path.realpath(sys.executable))')"

if [[ "$mode" == address ]]; then
  build=build-asan
  BUILD_DIR=$build tools/dev-build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=ON \
    -DVELTRANE_SANITIZE_THREAD=OFF -DVELTRANE_WERROR=ON -DVELTRANE_FUNCTION_CLONES=OFF
  runtimes="$("$compiler" -print-file-name=libasan.so):$("$compiler" -print-file-name=libubsan.so)"
  # allocator_may_return_null: a refused allocation must reach the code as a null pointer
  # (MemoryError), as it does without the sanitizer, instead of aborting the process.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
  tests=()
else
  build=build-tsan
  BUILD_DIR=$build tools/dev-build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=OFF \
    -DVELTRANE_SANITIZE_THREAD=ON -DVELTRANE_WERROR=ON -DVELTRANE_FUNCTION_CLONES=OFF
  runtimes="$("$compiler" -print-file-name=libtsan.so)"
  # tools/tsan.supp: glibc frees a finished thread's thread-local blocks in _dl_deallocate_tls
  # without the runtime seeing the thread's accesses ordered before it. die_after_fork=0: the
  # tests fork while other threads run (the child only computes and exits).
  export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:die_after_fork=0:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp:${TSAN_OPTIONS:-}"
  tests=(tests/test_contract.py tests/test_veltrane_parallel.py tests/test_neighbor_graph_results.py)
  # Named tests replace the default set.
  for arg in "$@"; do
    if [[ "$arg" == tests/* ]]; then
      tests=()
      break
    fi
  done
fi

export LD_PRELOAD="$runtimes${LD_PRELOAD:+:$LD_PRELOAD}"
export VELTRANE_NEIGHBOR_DUMP="$PWD/$build/neighbor_dump"
export VELTRANE_FEATOMIC_DUMP="$PWD/$build/featomic_dump"
export VELTRANE_MBTR_REACH="$PWD/$build/mbtr_reach"
# Sanitized code runs several times slower: the per-test bound is widened accordingly.
PYTHONPATH=$build:python "$python_bin" -m pytest -q -p no:cacheprovider --timeout=900 "${tests[@]}" "$@"
