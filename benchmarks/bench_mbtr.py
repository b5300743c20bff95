"""MBTR cost on fixed structures: global k=2 (distances) and k=3 (angles) rows per structure,
and local (per-atom) rows, with grid_n 100 and exponential weighting at the default scale 0.5
and threshold 0.001 (neighbour reach 13.8 A for k=2, 6.9 A for k=3).

Grids: distances on [0, 6] A with sigma 0.1 A (the default grid); angles on [0, 180] degrees
with sigma 2 degrees. Each contribution visits only the bins that receive a non-zero value:
those with an edge within |z| < 6 of its centre, z = (edge - x) / (sigma sqrt 2) (beyond, erf is
exactly +-1 and the bin receives exactly 0), about 12 sqrt(2) sigma / dx + 1 bins.

Structures: perfect crystals (diamond Si, rock-salt NaCl), where the same distances and angles
recur bit for bit and the profile of a value already met is reused; and the same crystals with
thermal noise (Gaussian displacements of 0.05 A, fixed seed), where every value is new: the
general case, bounded by the C library's erf.

Floating-point work counted, per call:
- about 60 flops per (distinct value x bin) for the profile of a value met for the first time:
  a bin needs the erf of its two edges, shared with the neighbouring bin when the arguments
  round alike (about 1.2 erf per bin); glibc's erf is a rational approximation of degree 6 to 7
  over degree 6 to 7, plus two exponentials beyond |z| = 1.25, about 40 flops; the arguments,
  the difference and the scaling add about 10;
- 2 flops (a multiply and an add) per (contribution x bin) for adding w v to the block.
Distinct values are counted here from the neighbour graph with the same formula (the bits of
the distance, or of the cosine, which decides the angle). The fraction is of one core's limit
(common.PEAK_GFLOPS): erf is a chain of dependent scalar operations and function calls, far from
the vector limit.

    PYTHONPATH=build-dev:python python benchmarks/bench_mbtr.py [--peak-gflops G]
"""

import math
import os
import sys

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from veltrane.structures import Structure, diamond_si, rock_salt  # noqa: E402

TERMS = {
    "k=2": dict(geometry=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k=3": dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
}
SCALE, THRESHOLD, GRID_N = 0.5, 0.001, 100
FLOPS_PER_PROFILE_BIN = 60
FLOPS_PER_CONTRIBUTION_BIN = 2


def rattled(structure, amplitude=0.05, seed=0):
    rng = np.random.default_rng(seed)
    return Structure(structure.numbers, structure.positions + rng.normal(0.0, amplitude, structure.positions.shape),
                     structure.cell)


def guarded_cosine(a, b, o):
    den = 2.0 * a * b
    return np.clip(np.where(den > 0.0, (a * a + b * b - o * o) / np.where(den > 0.0, den, 1.0), 1.0), -1.0, 1.0)


def contributions(structure, term, local):
    """(broadened contributions, distinct values among them), counted from the neighbour
    graph: weight kept, value within 8 sigma of the grid."""
    reach = -math.log(THRESHOLD) / SCALE * (0.5 if term == "k=3" else 1.0)
    offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(
        structure.numbers, structure.positions, structure.cell, np.ones(3, np.int32), reach)
    grid = TERMS[term]
    total, values = 0, []
    for i in range(len(structure)):
        entries = slice(offsets[i], offsets[i + 1])
        r = np.sqrt(np.maximum(d2[entries], 0.0))
        keep = r > 1e-12
        if term == "k=2" and not local:
            # an in-cell pair once, from its lower index; a periodic one from both of its atoms
            keep &= ~(np.all(shifts[entries] == 0, axis=1) & (neighbors[entries] < i))
        v, r, dd = vectors[entries][keep], r[keep], d2[entries][keep]
        if term == "k=2":
            kept = (np.exp(-SCALE * r) >= THRESHOLD) & (r <= grid["grid_max"] + 8 * grid["grid_sigma"])
            total += kept.sum()
            values.append(r[kept])
            continue
        j, k = np.triu_indices(len(r), 1)
        dv = v[j] - v[k]
        r_jk = np.sqrt(dv[:, 0] * dv[:, 0] + dv[:, 1] * dv[:, 1] + dv[:, 2] * dv[:, 2])
        kept = np.exp(-SCALE * (r[j] + r[k] + r_jk)) >= THRESHOLD
        a, b, o = r[j][kept], r[k][kept], r_jk[kept]
        if local:
            total += 3 * kept.sum()
            values += [guarded_cosine(a, b, o), guarded_cosine(o, a, b), guarded_cosine(o, b, a)]
        else:
            total += kept.sum()
            values.append(np.clip((dd[j][kept] + dd[k][kept] - o * o) / (2.0 * a * b), -1.0, 1.0))
    distinct = len(np.unique(np.concatenate(values).view(np.uint64))) if values else 0
    return int(total), distinct


def bins_touched(term):
    """Bins visited per contribution: those with an edge within |z| < 6 of the centre."""
    grid = TERMS[term]
    dx = (grid["grid_max"] - grid["grid_min"]) / (GRID_N - 1)
    return min(GRID_N, 12 * math.sqrt(2) * grid["grid_sigma"] / dx + 1)


def main():
    si, nacl = diamond_si((2, 2, 2)), rock_salt((4, 2, 2))
    structures = {
        "diamond Si (64 atoms)": (si, [14]),
        "rock-salt NaCl (128 atoms)": (nacl, [11, 17]),
        "Si 64, thermal noise": (rattled(si), [14]),
        "NaCl 128, thermal noise": (rattled(nacl), [11, 17]),
    }
    print(f"{'structure':28s} {'term':5s} {'mode':7s} {'ms/structure':>13s} {'us/atom':>10s} "
          f"{'contributions':>14s} {'distinct':>9s} {'ns/(contribution*bin)':>22s} {'of peak':>8s}")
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
                count, distinct = contributions(structure, term, local)
                bins = bins_touched(term)
                per_bin = seconds / (count * bins) * 1e9
                flops = (FLOPS_PER_PROFILE_BIN * distinct + FLOPS_PER_CONTRIBUTION_BIN * count) * bins
                print(f"{name:28s} {term:5s} {mode:7s} {seconds * 1e3:13.3f} {seconds / n * 1e6:10.2f} "
                      f"{count:14d} {distinct:9d} {per_bin:22.2f} {flop_fraction(flops, seconds):8.2%}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
