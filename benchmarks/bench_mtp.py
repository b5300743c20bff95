"""MTP descriptor cost per atom on a 512-atom two-species diamond cell (Si/Ge zinc blende,
a = 5.431 A, 4x4x4 conventional cells), one core.

Run: PYTHONPATH=build-dev:python python benchmarks/bench_mtp.py
"""

import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, peak_rss_mib  # noqa: E402
from mlip2_writer import random_potential, write_mlip2  # noqa: E402
from veltrane.structures import Structure, diamond_si  # noqa: E402


def structure():
    si = diamond_si((4, 4, 4))
    numbers = np.tile([14] * 4 + [32] * 4, len(si) // 8)
    return Structure(numbers, si.positions, si.cell)


def run(name, calc, batch, atoms):
    seconds = best_time(lambda: calc.compute(**batch), repeat=3)
    print(f"{name:<52} {calc.feature_count:>8d} {seconds * 1e6 / atoms:>12.2f} {seconds * 1e3:>10.2f}")


def main():
    s = structure()
    batch = s.batch()
    print(f"{'case (512 atoms, cutoff 5 A)':<52} {'features':>8} {'us/atom':>12} {'ms/call':>10}")

    for rank in (2, 4, 5):
        o = dc.MtpOptions()
        o.species = [14, 32]
        o.max_rank, o.radial_basis_size, o.radial_funcs_count = rank, 8, 2
        o.min_dist, o.max_dist = 0.0, 5.0
        run(f"built-in max_rank {rank}, 2 species, B 8, F 2", dc.MtpCalculator(o), batch, len(s))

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
        f"{len(pot['alpha_index_times'])} products / 92 outputs", calc, batch, len(s))
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
