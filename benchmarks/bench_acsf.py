"""ACSF cost per atom on one core.

Parameter set (a typical Behler-Parrinello set): r_c = 6 A; 8 G2 centred at 0 with eta from
0.003 to 0.4 1/A^2; 4 G4 sharing eta = 0.005 with (zeta, lambda) = (1, +-1), (4, +-1); 2 G5 with
eta = 0.01 and (zeta, lambda) = (1, -1), (2, 1).

Structures: diamond Si, 512 atoms (4 x 4 x 4 conventional cells), and a water-like box of 64
molecules (192 atoms, 1 g/cm^3). Rows: one structure per call, and the same structure eight
times in one batch (one neighbour list per structure). The neighbour list alone
(build_neighbor_graph at the same cutoff) is shown for scale.

Floating-point count (multiplies, adds and subtracts on useful values; exp, cos, pow, sqrt and
divisions are not counted), from the neighbour list of the structure:
  per neighbour (radial)        4 for the cutoff and G1, 5 per G2, 3 per G3
  per neighbour pair (j, k)     15 for the geometry (|r_k - r_j|^2, cos theta, r_j^2 + r_k^2);
                                2 per distinct G5 (zeta, lambda) power (+1 when zeta = 2);
                                1 per distinct G5 eta; 5 per G5
  per pair with r_jk <= r_c     3 for f_c(r_jk); 2 per G4-only power (+1 when zeta = 2);
                                2 per distinct G4 eta; 6 per G4
The limit is that of common.PEAK_GFLOPS (pass --peak-gflops for another machine).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_acsf.py
"""

import os
import sys

# numpy's BLAS worker threads spin after a linear-algebra call (the water box is built with QR)
# and would compete with the timed single-core computation.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from veltrane.structures import diamond_si, make_batch, water_box  # noqa: E402

R_CUT = 6.0
G2 = [(eta, 0.0) for eta in (0.003, 0.01, 0.02, 0.035, 0.06, 0.1, 0.2, 0.4)]
G4 = [(0.005, 1.0, 1.0), (0.005, 1.0, -1.0), (0.005, 4.0, 1.0), (0.005, 4.0, -1.0)]
G5 = [(0.01, 1.0, -1.0), (0.01, 2.0, 1.0)]


def options(species, radial_only=False):
    o = dc.AcsfOptions()
    o.species = species
    o.r_cut = R_CUT
    o.g2_params = [x for p in G2 for x in p]
    o.n_g2 = len(G2)
    if not radial_only:
        o.g4_params = [x for p in G4 for x in p]
        o.n_g4 = len(G4)
        o.g5_params = [x for p in G5 for x in p]
        o.n_g5 = len(G5)
    return o


def flops_per_atom(structure, radial_only):
    """The count of the docstring for one structure, divided by its atoms."""
    one = np.ones(3, np.int32)
    offsets, _, _, vectors, d2 = dc.build_neighbor_graph(structure.numbers, structure.positions,
                                                         structure.cell, one, R_CUT)
    radial = 4 + 5 * len(G2)
    g5_powers = {(z, lam) for _, z, lam in G5}
    g4_powers = {(z, lam) for _, z, lam in G4} - g5_powers
    all_pairs = 15 + sum(2 + (z == 2.0) for z, _ in g5_powers) + len({e for e, _, _ in G5}) + 5 * len(G5)
    near_pairs = 3 + sum(2 + (z == 2.0) for z, _ in g4_powers) + 2 * len({e for e, _, _ in G4}) + 6 * len(G4)
    total = 0
    for i in range(len(structure)):
        v = vectors[offsets[i]:offsets[i + 1]][d2[offsets[i]:offsets[i + 1]] > 0]
        total += radial * len(v)
        if radial_only or len(v) < 2:
            continue
        jk = np.triu(np.ones((len(v), len(v)), bool), 1)
        sep = np.sqrt(((v[:, None, :] - v[None, :, :]) ** 2).sum(-1))
        total += all_pairs * jk.sum() + near_pairs * (jk & (sep <= R_CUT)).sum()
    return total / len(structure)


def main():
    cases = [("diamond Si, 512 atoms", diamond_si((4, 4, 4)), [14]),
             ("water box, 192 atoms", water_box(64, seed=0), [1, 8])]
    print(f"ACSF, r_c = {R_CUT} A, {len(G2)} G2, {len(G4)} G4 (shared eta), {len(G5)} G5")
    print(f"{'structure':<24} {'what':<34} {'features':>8} {'us/atom':>9} {'kflop/atom':>10} "
          f"{'GFLOP/s':>8} {'of peak':>8}")
    for name, structure, species in cases:
        batch = structure.batch()
        n = len(structure)
        one = np.ones(3, np.int32)
        t = best_time(lambda: dc.build_neighbor_graph(structure.numbers, structure.positions,
                                                      structure.cell, one, R_CUT))
        print(f"{name:<24} {'neighbour list only':<34} {'':>8} {t / n * 1e6:9.2f}")
        for label, radial_only in (("G1 + G2 (radial)", True), ("G1 + G2 + G4 + G5", False)):
            calc = dc.AcsfCalculator(options(species, radial_only))
            t = best_time(lambda: calc.compute(**batch), repeat=3)
            flops = flops_per_atom(structure, radial_only)
            print(f"{name:<24} {label + ', one structure':<34} {calc.feature_count:>8} {t / n * 1e6:9.2f} "
                  f"{flops / 1e3:10.1f} {flops / (t / n) * 1e-9:8.2f} {flop_fraction(flops, t / n):8.2%}")
        calc = dc.AcsfCalculator(options(species))
        eight = make_batch([structure] * 8)
        t = best_time(lambda: calc.compute(**eight), repeat=3)
        print(f"{name:<24} {'G1 + G2 + G4 + G5, 8 per batch':<34} {calc.feature_count:>8} "
              f"{t / (8 * n) * 1e6:9.2f}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
