"""MTP descriptor cost per atom on a 512-atom two-species diamond cell (Si/Ge zinc blende,
a = 5.431 A, 4x4x4 conventional cells), one core.

Run: PYTHONPATH=build-dev:python python benchmarks/bench_mtp.py

Floating-point count (multiplies, adds and subtracts on useful values; cos and divisions are
not counted), per neighbour pair inside [min_dist, max_dist] and per atom:
  built-in, F radial functions of B polynomials, n = species * F * B channels, rank L
    per pair   5 for s and the cutoff, 2 (B - 1) for the Chebyshev values, F (B + 2) for the
               radial values, F B (1 + 2 (3 + 9 + ... + 3^L)) for the tensor products and sums
    per atom   n (1 + 3 + ... + 3^(L/2)) for the traces, 2 * 3^l n (n + 1) / 2 per rank l for
               the channel dot products (the padding of the 4 x 4 tiles not counted)
  MLIP-2 file, B basis size, F radial functions, basic moments (mu, a, b, c)
    per pair   5 for xi and the envelope, 2 (B - 1) Chebyshev, B scaling, 2 F B for the radial
               functions, 3 max(a, b, c) + max(a + b + c) for the power chains, 4 per basic moment
    per atom   3 per product rule
The limit is this machine's own, measured at start-up (common.peak_gflops; --peak-gflops overrides it).
"""

import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from helpers.mlip2_writer import random_potential, write_mlip2  # noqa: E402
from veltrane.structures import Structure, diamond_si  # noqa: E402


def structure():
    si = diamond_si((4, 4, 4))
    numbers = np.tile([14] * 4 + [32] * 4, len(si) // 8)
    return Structure(numbers, si.positions, si.cell)


def pairs_per_atom(s, min_dist, max_dist):
    _, _, _, _, d2 = dc.build_neighbor_graph(s.numbers, s.positions, s.cell, np.ones(3, np.int32), max_dist)
    d = np.sqrt(d2)
    return np.count_nonzero((d2 > 0) & (d >= min_dist) & (d <= max_dist)) / len(s)


def builtin_flops(pairs, species, F, B, L):
    n = species * F * B
    per_pair = 5 + 2 * (B - 1) + F * (B + 2) + F * B * (1 + 2 * sum(3**l for l in range(1, L + 1)))
    per_atom = n * sum(3**q for q in range(L // 2 + 1)) + sum(3**l * n * (n + 1) for l in range(L + 1))
    return pairs * per_pair + per_atom


def mlip2_flops(pairs, pot):
    B, F = pot["radial_basis_size"], pot["radial_funcs_count"]
    basic = pot["alpha_index_basic"]
    chains = 3 * max(max(a, b, c) for _, a, b, c in basic) + max(a + b + c for _, a, b, c in basic)
    per_pair = 5 + 2 * (B - 1) + B + 2 * F * B + chains + 4 * len(basic)
    return pairs * per_pair + 3 * len(pot["alpha_index_times"])


def run(name, calc, batch, atoms, flops):
    seconds = best_time(lambda: calc.compute(**batch), repeat=3)
    print(f"{name:<52} {calc.feature_count:>8d} {seconds * 1e6 / atoms:>12.2f} {seconds * 1e3:>10.2f} "
          f"{flops / 1e3:>10.1f} {flop_fraction(flops, seconds / atoms):>8.2%}")


def main():
    s = structure()
    batch = s.batch()
    print(f"{'case (512 atoms, cutoff 5 A)':<52} {'features':>8} {'us/atom':>12} {'ms/call':>10} {'kflop/atom':>10} {'of peak':>8}")

    for rank in (2, 4, 5):
        o = dc.MtpOptions()
        o.species = [14, 32]
        o.max_rank, o.radial_basis_size, o.radial_funcs_count = rank, 8, 2
        o.min_dist, o.max_dist = 0.0, 5.0
        run(f"built-in max_rank {rank}, 2 species, B 8, F 2", dc.MtpCalculator(o), batch, len(s),
            builtin_flops(pairs_per_atom(s, 0.0, 5.0), 2, 2, 8, rank))

    # A potential of the size of a level-16 MLIP-2 fit: F = 4 radial functions of B = 8
    # polynomials, 69 basic moments up to rank 4, ~600 product rules, 92 scalar outputs.
    pot = random_potential(np.random.default_rng(16), species_count=2, radial_funcs_count=4,
                           radial_basis_size=8, max_power=[4, 3, 2, 1], times_count=600,
                           scalar_count=92, min_dist=2.0, max_dist=5.0)
    with tempfile.TemporaryDirectory() as tmp:
        o = dc.MtpOptions()
        o.species = [14, 32]
        o.potential_path = write_mlip2(os.path.join(tmp, "level16.mtp"), pot)
        calc = dc.MtpCalculator(o)
    run(f"MLIP-2 {len(pot['alpha_index_basic'])} basic / "
        f"{len(pot['alpha_index_times'])} products / 92 outputs", calc, batch, len(s),
        mlip2_flops(pairs_per_atom(s, 0.0, 5.0), pot))
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
