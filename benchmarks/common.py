"""Shared helpers for the benchmarks: timing and peak memory of the current process."""

import functools
import hashlib
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def round_time(fn, min_time=0.2, clock=time.perf_counter):
    """Time of one call of ``fn``, from one round that repeats the call until ``min_time``
    seconds have passed (fast calls are timed reliably). ``clock`` is wall time by default;
    ``time.thread_time`` (the calling thread's CPU time, user and system) is steadier on a loaded
    machine for calls that run on the calling thread."""
    calls, start = 0, clock()
    while True:
        fn()
        calls += 1
        elapsed = clock() - start
        if elapsed >= min_time:
            return elapsed / calls


def best_time(fn, repeat=5, min_time=0.2, clock=time.perf_counter):
    """Best time of one call of ``fn`` over ``repeat`` rounds of round_time."""
    return min(round_time(fn, min_time, clock) for _ in range(repeat))


def peak_rss_mib():
    """Peak resident set size of this process so far, in MiB (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# The floating-point limit of one core is measured on the machine at hand (measure_peaks): our
# kernels run 4-wide AVX2 multiplies and adds without FMA (the build forbids contraction), so
# the "of peak" columns divide by the measured rate of that mix. This figure (2 x 4 flops per
# cycle at 4.6 GHz) is used only when the probe cannot be built or run; --peak-gflops overrides
# both.
PEAK_GFLOPS = 36.8

_PROBE = pathlib.Path(__file__).resolve().parent / "peak_flops.cpp"
# The variants the probe reports, in GFLOP/s, and what each one is.
PEAK_VARIANTS = {
    "mul_add_4": "4-wide multiply + add (AVX2, no FMA: our kernels' limit)",
    "fma_4": "4-wide fused multiply-add (AVX2 + FMA)",
    "mul_add_8": "8-wide multiply + add (AVX-512, no FMA)",
    "fma_8": "8-wide fused multiply-add (AVX-512)",
}


@functools.lru_cache(maxsize=None)
def measure_peaks(rounds=10):
    """The machine's own limits, measured once per process: {"clock_ghz": ..., variant: GFLOP/s}
    for the variants of PEAK_VARIANTS the CPU has (benchmarks/peak_flops.cpp: independent
    chains of vector operations, best of `rounds`, thread CPU time). The probe is compiled once
    per source version into the temporary directory. Empty when no C++ compiler is found or the
    probe fails."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        return {}
    source = _PROBE.read_bytes()
    folder = pathlib.Path(tempfile.gettempdir()) / f"veltrane-peak-{hashlib.sha256(source).hexdigest()[:16]}"
    exe = folder / "peak_flops"
    try:
        if not exe.exists():
            folder.mkdir(parents=True, exist_ok=True)
            partial = folder / f"peak_flops.{os.getpid()}"
            subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", str(_PROBE), "-o", str(partial)],
                           check=True, capture_output=True, timeout=120)
            os.replace(partial, exe)   # another process may be building it too
        out = subprocess.run([str(exe), str(rounds)], check=True, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.SubprocessError):
        return {}
    peaks = {}
    for line in out.stdout.splitlines():
        name, value = line.split()
        peaks[name] = float(value)
    return peaks


def peak_gflops(argv=None):
    """The --peak-gflops value from the command line, else the measured 4-wide multiply + add
    rate of this machine (measure_peaks), else PEAK_GFLOPS (with a note on stderr)."""
    argv = sys.argv if argv is None else argv
    for k, arg in enumerate(argv):
        if arg == "--peak-gflops" and k + 1 < len(argv):
            return float(argv[k + 1])
        if arg.startswith("--peak-gflops="):
            return float(arg.split("=", 1)[1])
    measured = measure_peaks().get("mul_add_4")
    if measured is None:
        _note_fallback()
        return PEAK_GFLOPS
    return measured


@functools.lru_cache(maxsize=None)
def _note_fallback():
    print(f"(peak not measured: no C++ compiler or no AVX2; using {PEAK_GFLOPS} GFLOP/s)", file=sys.stderr)


def flop_fraction(flops, seconds, peak=None):
    """Achieved fraction of the floating-point limit: flops counted by the script over the
    seconds it took, divided by the limit (one core)."""
    return flops / seconds / ((peak or peak_gflops()) * 1e9)


def thread_scaling(make_call, parts, repeat=3):
    """Wall time of the same work done by one thread and by two threads.

    ``make_call(part)`` returns a zero-argument callable computing one part of the batch (each
    with its own calculator where the family has one); ``parts`` is the batch split in two. One
    thread runs both parts in turn; two threads run one part each. Returns (t1, t2), the best
    of ``repeat`` rounds; t1 / t2 is the speed-up (2 at most on 2 free cores)."""
    import threading
    calls = [make_call(part) for part in parts]
    for call in calls:
        call()  # warm-up: tables, per-thread scratch, page faults
    t1 = t2 = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for call in calls:
            call()
        t1 = min(t1, time.perf_counter() - start)
        threads = [threading.Thread(target=call) for call in calls]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t2 = min(t2, time.perf_counter() - start)
    return t1, t2


def option(name, default, argv=None):
    """The word after `name` on the command line (for example --vs PATH), else `default`."""
    argv = sys.argv if argv is None else argv
    for k, arg in enumerate(argv):
        if arg == name and k + 1 < len(argv):
            return argv[k + 1]
    return default


def run_with_build(script, build, *args):
    """The words `script` prints when run with `args` in a fresh interpreter that imports the
    extension built in `build` (and this checkout's python/): one case of a build comparison."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=f"{os.path.abspath(build)}{os.pathsep}{os.path.join(root, 'python')}")
    return subprocess.run([sys.executable, os.path.abspath(script), *args], env=env, check=True,
                          capture_output=True, text=True).stdout.split()
