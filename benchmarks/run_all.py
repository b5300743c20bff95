"""Runs every family's benchmark script in turn (each in its own process) and the one- against
two-thread comparison, printing each script's own table under its name.

    PYTHONPATH=build-dev:python python benchmarks/run_all.py [--peak-gflops G] [--only NAME ...]

--only keeps the scripts whose file name contains one of the given words (for example
--only mbtr neighbors). A script that fails is reported and the others still run; the exit
status is 1 if any failed.
"""

import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def scripts(only):
    for path in sorted(HERE.glob("bench_*.py")):
        if not only or any(word in path.name for word in only):
            yield path


def main(argv):
    only, forwarded, k = [], [], 0
    while k < len(argv):
        if argv[k] == "--only":
            k += 1
            while k < len(argv) and not argv[k].startswith("--"):
                only.append(argv[k])
                k += 1
            continue
        forwarded.append(argv[k])
        k += 1
    failed = []
    for path in scripts(only):
        print(f"=== {path.name}", flush=True)
        start = time.perf_counter()
        done = subprocess.run([sys.executable, str(path), *forwarded], env=os.environ.copy())
        print(f"--- {path.name}: {time.perf_counter() - start:.0f} s, exit {done.returncode}\n", flush=True)
        if done.returncode != 0:
            failed.append(path.name)
    if failed:
        print("failed:", *failed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
