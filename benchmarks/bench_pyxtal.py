"""PyXtal-compatible descriptors: microseconds per atom on fixed structures, with the
floating-point work each evaluation implies and peak memory.

Structures: 512-atom diamond Si (4x4x4 conventional cells) and a 216-atom water-like box.
Settings (cutoff 3.5 A throughout; Si has its 4 nearest neighbours inside, water ~13):
  SO3  n_max 4, l_max 4   (Q = 90 quadrature nodes per neighbour)
  SO4  l_max 3            (2j_max 6, kind 2)
  SNAP twojmax 6          (kind 3, diagonal 3)

Flop model (multiply and add counted separately):
  SO3 per neighbour: Q nodes x (2 exp for sinh/cosh + ~3 (l_max+1) recurrence) +
      n_max (l_max+1) Q-point dot products (2 Q) + (l_max+1)^2 n_max complex updates (4);
      per atom: n_max(n_max+1)/2 sum_l (2l+1) x 4 for the power spectrum.
  SO4/SNAP per neighbour: the U recursion, 2 complex multiply-adds (8+8) per entry of the
      half-matrices, plus 4 per entry of U_tot accumulation; per atom: the coupling
      contraction, one complex (real x real x complex x complex = 2 + 6 + 2) term per
      (ma, mb, ma1, mb1) of each triple, plus the half-matrix dot product.

    PYTHONPATH=build-dev:python python benchmarks/bench_pyxtal.py
"""

import os
import sys

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from veltrane.structures import diamond_si, make_batch, water_box  # noqa: E402

CUTOFF = 3.5
SETTINGS = {
    "SO3 n4 l4": dict(kind=0, n_max=4, l_max=4),
    "SO4 l3": dict(kind=2, l_max=3),
    "SNAP 2j6": dict(kind=3, twojmax=6, diagonal=3),
}


def neighbours_per_atom(structure):
    offsets, _, _, _, d2 = dc.build_neighbor_graph(structure.numbers, structure.positions, structure.cell,
                                                   np.ones(3, np.int32), CUTOFF)
    return (np.count_nonzero((d2 > 1e-16) & (d2 < CUTOFF**2))) / len(structure)


def triples(two_j_max):
    return [(j1, j2, j) for j1 in range(two_j_max + 1) for j2 in range(j1 + 1)
            for j in range(j1 - j2, min(two_j_max, j1 + j2) + 1, 2) if j >= j1]


def flops_per_atom(args, neighbours):
    if args["kind"] == 0:
        n, l = args["n_max"], args["l_max"]
        q = 10 * (n + l + 1)
        per_neighbour = q * (2 * 20 + 3 * (l + 1)) + n * (l + 1) * 2 * q + (l + 1) ** 2 * n * 4
        return neighbours * per_neighbour + n * (n + 1) // 2 * (l + 1) ** 2 * 4
    big_j = args.get("twojmax", 2 * args.get("l_max", 3))
    half = sum((j + 1) * (j // 2 + 1) for j in range(big_j + 1))
    full = sum((j + 1) ** 2 for j in range(big_j + 1))
    per_neighbour = 16 * half + 4 * full
    contraction = 0
    for j1, j2, j in triples(big_j):
        shift = (j1 + j2 - j) // 2
        for mb in range(j // 2 + 1):
            nb = sum(1 for mb1 in range(j1 + 1) if 0 <= mb - mb1 + shift <= j2)
            for ma in range(j + 1):
                na = sum(1 for ma1 in range(j1 + 1) if 0 <= ma - ma1 + shift <= j2)
                contraction += 10 * na * nb + 4
    return neighbours * per_neighbour + contraction


def main():
    structures = {"diamond Si 512": diamond_si((4, 4, 4)), "water box 216": water_box(72, seed=3)}
    print(f"{'structure':<16}{'descriptor':<12}{'neigh/atom':>11}{'us/atom':>10}{'MFLOP/atom':>12}{'GFLOP/s':>9}{'of peak':>9}")
    for label, structure in structures.items():
        batch = make_batch([structure])
        neighbours = neighbours_per_atom(structure)
        for name, args in SETTINGS.items():
            seconds = best_time(lambda: dc.compute_pyxtal(**batch, cutoff=CUTOFF, **args), repeat=5)
            per_atom = seconds / len(structure)
            flops = flops_per_atom(args, neighbours)
            print(f"{label:<16}{name:<12}{neighbours:>11.1f}{per_atom * 1e6:>10.2f}{flops / 1e6:>12.3f}"
                  f"{flops / per_atom / 1e9:>9.2f}{flop_fraction(flops, per_atom):>9.2%}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
