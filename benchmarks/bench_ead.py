"""EAD cost per atom on one core: diamond Si, 512 atoms (4 x 4 x 4 conventional cells),
max_degree 3 (20 monomials), 8 eta x 8 rs, cutoff 6 A.

Work per neighbour pair inside the cutoff: 64 exponentials, 3 (L+1) pow calls, then for each of
the 20 monomials a 64-wide multiply-add chain (3 multiplies + 1 add per (eta, mu) entry): about
20 * 64 * 4 = 5120 flops. Per atom the squares add 20 * 64 * 2 flops. The table shows the flop
rate this implies and its fraction of one core's limit (common.peak_gflops, measured at start-up).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_ead.py
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from veltrane.structures import diamond_si, water_box  # noqa: E402

ETA = list(np.geomspace(0.05, 4.0, 8))
RS = list(np.linspace(0.0, 5.0, 8))


def pairs_per_atom(s, cutoff):
    offsets, *_ = dc.build_neighbor_graph(s.numbers, s.positions, s.cell, np.ones(3, np.int32), cutoff)
    return offsets[-1] / len(s) - 1


def main():
    print("EAD: max_degree 3, 8 eta x 8 rs, cutoff 6 A")
    print(f"{'structure':<24} {'features':>8} {'pairs':>6} {'us/atom':>9} {'GFLOP/s':>8} {'of peak':>8}")
    for name, s in (("diamond Si, 512 atoms", diamond_si((4, 4, 4))), ("water box, 192 atoms", water_box(64))):
        batch = s.batch()
        t = best_time(lambda: dc.compute_ead(**batch, max_degree=3, cutoff=6.0, eta=ETA, rs=RS), repeat=3)
        pairs = pairs_per_atom(s, 6.0)
        flops = pairs * 20 * 64 * 4 + 20 * 64 * 2
        per_atom = t / len(s)
        print(f"{name:<24} {4 * 64:>8} {pairs:6.1f} {per_atom * 1e6:9.2f} {flops / per_atom * 1e-9:8.2f} "
              f"{flop_fraction(flops, per_atom):8.2%}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
