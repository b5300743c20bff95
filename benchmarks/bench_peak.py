"""The floating-point limit of one core of this machine, as the other scripts' "of peak" columns
use it (common.peak_gflops: the 4-wide multiply + add rate, our kernels' limit), with the other
variants the CPU has: fused multiply-add, 8-wide AVX-512. Measured by benchmarks/peak_flops.cpp
(independent chains of vector operations, best of several rounds, thread CPU time), with the
clock it ran at and the flops per cycle that implies.

Run: PYTHONPATH=build-dev:python python benchmarks/bench_peak.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from common import PEAK_VARIANTS, measure_peaks, peak_gflops  # noqa: E402


def main():
    peaks = measure_peaks()
    if not peaks:
        print("the probe could not be built or run (no C++ compiler?)")
        return
    clock = peaks.get("clock_ghz")
    print(f"clock while measuring: {clock:.2f} GHz")
    print(f"{'variant':<58} {'GFLOP/s':>8} {'flops/cycle':>12}")
    for name, what in PEAK_VARIANTS.items():
        if name in peaks:
            print(f"{what:<58} {peaks[name]:8.1f} {peaks[name] / clock:12.1f}")
        else:
            print(f"{what:<58} {'(no)':>8}")
    print(f"'of peak' columns divide by {peak_gflops():.1f} GFLOP/s")


if __name__ == "__main__":
    main()
