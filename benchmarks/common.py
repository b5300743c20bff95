"""Shared helpers for the benchmarks: timing and peak memory of the current process."""

import resource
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


# Floating-point limit of one core of the machine the figures are quoted for: 4-wide AVX2 double
# multiplies and adds, one of each per cycle (no FMA: the build forbids contraction), at the
# 4.6 GHz the profile measured: 2 x 4 x 4.6 = 36.8 GFLOP/s. Pass --peak-gflops to a
# script (or edit here) on another machine.
PEAK_GFLOPS = 36.8


def peak_gflops(argv=None):
    """The --peak-gflops value from the command line, else PEAK_GFLOPS."""
    import sys
    argv = sys.argv if argv is None else argv
    for k, arg in enumerate(argv):
        if arg == "--peak-gflops" and k + 1 < len(argv):
            return float(argv[k + 1])
        if arg.startswith("--peak-gflops="):
            return float(arg.split("=", 1)[1])
    return PEAK_GFLOPS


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
