"""NEP descriptor cost per atom on a 512-atom, two-element structure (rock-salt NaCl 4x4x4,
positions jittered by 0.05 A), model n_max 4/4, basis 8/8, l_max 4, flags 1 and 2 set.

    PYTHONPATH=build-dev:python python benchmarks/bench_nep.py

Floating-point count (multiplies, adds and subtracts on useful values; cos, sqrt and divisions
are not counted), with n radial and n' angular indices (n_max + 1), basis lengths K + 1, and
l_max = 4 (24 accumulator entries):
  basis f_0 ... f_K at one distance   7 + 2 (K - 1) for the Chebyshev recurrence + 2 K
  per neighbour inside the radial cutoff    the basis, n (2 (K + 1) - 1) for the expansion, n
                                            for the sums
  per neighbour inside the angular cutoff   the basis again (the cutoffs differ), n' (2 (K + 1) - 1),
                                            6 l_max for (u_x + i u_y)^m, 7 for the powers of
                                            cos theta, 16 for the F_lm of l = 1 ... 4, and
                                            3 per accumulator entry and index: 72 n'
  per atom      n for the radial scaling; per angular index 5 l + 3 per order l and 25 + 12 + 2
                for the many-body flags 1 and 2
The limit is this machine's own, measured at start-up (common.peak_gflops; --peak-gflops overrides it).
"""

import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402
from helpers.nep_model_writer import write_nep_model  # noqa: E402
from veltrane.structures import Structure, rock_salt  # noqa: E402


N_RADIAL = N_ANGULAR = 5   # n_max 4
K = 8                      # basis size
L_MAX = 4


def flops_per_atom(pairs_radial, pairs_angular):
    basis = 7 + 2 * (K - 1) + 2 * K
    radial = basis + N_RADIAL * (2 * (K + 1) - 1) + N_RADIAL
    angular = basis + N_ANGULAR * (2 * (K + 1) - 1) + 6 * L_MAX + 7 + 16 + 3 * 24 * N_ANGULAR
    per_atom = N_RADIAL + N_ANGULAR * (sum(5 * l + 3 for l in range(1, L_MAX + 1)) + 25 + 12 + 2)
    return pairs_radial * radial + pairs_angular * angular + per_atom


def main():
    base = rock_salt((4, 4, 4))
    rng = np.random.default_rng(0)
    structure = Structure(base.numbers, base.positions + rng.normal(0, 0.05, base.positions.shape),
                          base.cell)
    batch = structure.batch()
    n = len(structure)
    print(f"NEP descriptors, {n}-atom NaCl (2 types), n_max 4/4, basis 8/8, l_max 4, flags 1-2")
    print(f"{'cutoffs (A)':>12} {'num_threads':>11} {'features':>8} {'pairs/atom':>10} "
          f"{'us/atom':>8} {'ms/call':>8} {'kflop/atom':>10} {'of peak':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for rc in [(5.0, 4.0), (6.0, 4.0), (8.0, 4.0)]:
            params = write_nep_model(pathlib.Path(tmp) / f"nep_{rc[0]}.txt",
                                     elements=("Na", "Cl"), cutoffs=rc, n_max=(4, 4),
                                     basis_size=(8, 8), l_max=4, flags=(1, 1), ann=(30, 0))
            _, _, _, _, d2 = dc.build_neighbor_graph(batch["numbers"], batch["positions"],
                                                     batch["cells"][0], batch["pbc"][0], rc[0])
            pairs = (np.count_nonzero(d2 > 0)) / n
            # Radial pairs: r < rc_radial (the graph's cutoff is inclusive); angular: r < rc_angular.
            flops = flops_per_atom(np.count_nonzero((d2 > 0) & (d2 < rc[0] ** 2)) / n,
                                   np.count_nonzero((d2 > 0) & (d2 < rc[1] ** 2)) / n)
            for threads in (1, 0):
                options = dc.NepOptions()
                options.model_path = params["path"]
                options.num_threads = threads
                calc = dc.NepCalculator(options)
                seconds = best_time(lambda: calc.compute(**batch))
                print(f"{rc[0]:>5.1f} / {rc[1]:<4.1f} {threads:>11} {calc.feature_count:>8} "
                      f"{pairs:>10.1f} {seconds / n * 1e6:>8.2f} {seconds * 1e3:>8.2f} {flops / 1e3:>10.1f} "
                      f"{flop_fraction(flops, seconds / n):>8.2%}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
