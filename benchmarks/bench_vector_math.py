"""Cost of the vector maths routines (src/numerics/vector_math.hpp) next to the C library's, in
ns per value on one core: each routine runs over 4096 values (in cache) many times in one call
of the private `_vector_math` entry, timed by the calling thread's CPU time; the table gives the
median of several rounds.

Modes: `scalar` (the double routine one value at a time), `lanes` (four values per step, the
AVX2 clone where the CPU has it), `library` (the C library's exp / erf, and exp(-x * x)).

Floating-point work per value (additions, multiplications, the division; selections and bit
operations not counted): exp 34; exp(-x^2) 47 (the exact square, then exp); erf by region: the
series 25 (|x| < 0.84375), the polynomial about 1 28 (|x| < 1.25), the rational form with its
exact square and exp 78 (|x| < 5.93), none beyond. A step of four values evaluates each region
one of its values falls in, so values spread over all regions cost up to 131 per value; that
case has no flop count. The "of peak" column divides the flops of the lanes mode by its time and
by one core's limit (common.peak_gflops()).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_vector_math.py
"""

import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import flop_fraction, round_time  # noqa: E402

COUNT = 4096
REPEATS = 200
ROUNDS = 7
MODES = ("scalar", "lanes", "library")

_rng = np.random.default_rng(28)
# (function, what the values are, the values, flops per value)
CASES = [
    ("exp", "x in [-20, 0] (Gaussians)", _rng.uniform(-20.0, 0.0, COUNT), 34),
    ("exp", "x in [-700, 700]", _rng.uniform(-700.0, 700.0, COUNT), 34),
    ("exp_minus_square", "x in [-6, 6]", _rng.uniform(-6.0, 6.0, COUNT), 47),
    ("erf", "x in [-6, 6] (every region)", _rng.uniform(-6.0, 6.0, COUNT), None),
    ("erf", "x in [-0.8, 0.8] (series)", _rng.uniform(-0.8, 0.8, COUNT), 25),
    ("erf", "x in [1.5, 5] (rational)", _rng.uniform(1.5, 5.0, COUNT), 78),
    ("erf", "|x| in [6, 40] (+-1)", _rng.choice([-1.0, 1.0], COUNT) * _rng.uniform(6.0, 40.0, COUNT), 0),
]


def ns_per_value(function, x, mode):
    call = lambda: dc._vector_math(function, x, mode, REPEATS)  # noqa: E731
    call()
    rounds = [round_time(call, min_time=0.05, clock=time.thread_time) for _ in range(ROUNDS)]
    return statistics.median(rounds) / (len(x) * REPEATS) * 1e9


def main():
    print(f"vector maths: ns per value (median of {ROUNDS} rounds, thread CPU time), {COUNT} values")
    print(f"{'function':<17} {'values':<29} {'scalar':>8} {'lanes':>8} {'libm':>8} "
          f"{'libm/lanes':>10} {'of peak':>8}")
    for function, label, x, flops in CASES:
        t = {mode: ns_per_value(function, x, mode) for mode in MODES}
        peak = f"{flop_fraction(flops, t['lanes'] * 1e-9):8.2%}" if flops else f"{'-':>8}"
        print(f"{function:<17} {label:<29} {t['scalar']:8.2f} {t['lanes']:8.2f} {t['library']:8.2f} "
              f"{t['library'] / t['lanes']:10.2f} {peak}")


if __name__ == "__main__":
    main()
