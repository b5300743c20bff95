"""Shared helpers for the benchmarks: timing and peak memory of the current process."""

import resource
import time


def best_time(fn, repeat=5, min_time=0.2):
    """Best wall time of one call of ``fn`` over ``repeat`` rounds; each round repeats the call
    until ``min_time`` seconds have passed, to time fast calls reliably."""
    best = float("inf")
    for _ in range(repeat):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls)
    return best


def peak_rss_mib():
    """Peak resident set size of this process so far, in MiB (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
