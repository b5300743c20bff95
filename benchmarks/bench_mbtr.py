"""MBTR cost on fixed structures: global k=2 (distances) and k=3 (angles) rows per structure,
and local (per-atom) rows, with grid_n 100 and exponential weighting at the default scale 0.5
and threshold 0.001 (neighbour reach 13.8 A for k=2, 6.9 A for k=3).

Grids: distances on [0, 6] A with sigma 0.1 A (the default grid); angles on [0, 180] degrees
with sigma 2 degrees. Each contribution evaluates only the bins within about 8.5 sigma of its
centre (beyond that erf has saturated and the bin receives exactly 0), so the cost follows
contributions x bins touched rather than contributions x grid_n.

Floating-point work counted: about 60 flops per (contribution x bin touched). A bin needs the
erf of its two edges, shared with the neighbouring bin when the edge rounds alike (about 1.3
erf per bin); glibc's erf is a rational approximation of degree 6 to 7 over degree 6 to 7, plus
two exponentials beyond |z| = 1.25, about 40 flops; the arguments, the difference, the scaling
and the accumulation add about 10. The fraction is of one core's limit (common.PEAK_GFLOPS):
erf is a chain of dependent scalar operations and function calls, far from the vector limit.

    PYTHONPATH=build-dev:python python benchmarks/bench_mbtr.py [--peak-gflops G]
"""

import math
import os
import sys

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from veltrane.structures import diamond_si, rock_salt  # noqa: E402

TERMS = {
    "k=2": dict(geometry=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k=3": dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
}
SCALE, THRESHOLD, GRID_N = 0.5, 0.001, 100
FLOPS_PER_CONTRIBUTION_BIN = 60


def contributions(structure, term, local):
    """Number of broadened contributions (weight kept, value within 8 sigma of the grid),
    counted from the neighbour graph."""
    reach = -math.log(THRESHOLD) / SCALE * (0.5 if term == "k=3" else 1.0)
    offsets, _, _, vectors, d2 = dc.build_neighbor_graph(
        structure.numbers, structure.positions, structure.cell, np.ones(3, np.int32), reach)
    grid = TERMS[term]
    total = 0
    for i in range(len(structure)):
        r = np.sqrt(d2[offsets[i]:offsets[i + 1]])
        v = vectors[offsets[i]:offsets[i + 1]][r > 1e-12]
        r = r[r > 1e-12]
        if term == "k=2":
            kept = (np.exp(-SCALE * r) >= THRESHOLD) & (r <= grid["grid_max"] + 8 * grid["grid_sigma"])
            total += kept.sum() if local else 0.5 * kept.sum()
            continue
        j, k = np.triu_indices(len(r), 1)
        perimeter = r[j] + r[k] + np.linalg.norm(v[j] - v[k], axis=1)
        total += (3 if local else 1) * (np.exp(-SCALE * perimeter) >= THRESHOLD).sum()
    return int(total)


def bins_touched(term):
    """Bins evaluated per contribution: about 8.5 sigma on each side plus one margin bin."""
    grid = TERMS[term]
    dx = (grid["grid_max"] - grid["grid_min"]) / (GRID_N - 1)
    return min(GRID_N, 2 * math.ceil(6 * math.sqrt(2) * grid["grid_sigma"] / dx) + 3)


def main():
    structures = {
        "diamond Si (64 atoms)": (diamond_si((2, 2, 2)), [14]),
        "rock-salt NaCl (128 atoms)": (rock_salt((4, 2, 2)), [11, 17]),
    }
    print(f"{'structure':28s} {'term':5s} {'mode':7s} {'ms/structure':>13s} {'us/atom':>10s} "
          f"{'contributions':>14s} {'ns/(contribution*bin)':>22s} {'of peak':>8s}")
    for name, (structure, species) in structures.items():
        batch = structure.batch()
        n = len(structure)
        for term, grid in TERMS.items():
            for local in (False, True):
                def call():
                    dc.compute_mbtr(**batch, species=species, weighting=1, grid_n=GRID_N,
                                    scale=SCALE, threshold=THRESHOLD, local=local, **grid)
                seconds = best_time(call, repeat=3, min_time=0.3)
                mode = "local" if local else "global"
                count = contributions(structure, term, local)
                per_bin = seconds / (count * bins_touched(term)) * 1e9
                flops = FLOPS_PER_CONTRIBUTION_BIN * count * bins_touched(term)
                print(f"{name:28s} {term:5s} {mode:7s} {seconds * 1e3:13.3f} {seconds / n * 1e6:10.2f} "
                      f"{count:14d} {per_bin:22.2f} {flop_fraction(flops, seconds):8.2%}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
