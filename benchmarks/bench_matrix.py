"""Cost of the global matrix descriptors on fixed structures.

1. Ewald sum matrix of a 64-atom rock-salt cell (default accuracy 1e-5, derived alpha and
   cutoffs), next to a numpy/BLAS floor for the floating-point work the sums require: one
   cos/sin of G.r per atom for every kept G, the pair sums
   F(G) (cos(th_j - th_i) + sin(th_j - th_i)) of every ordered pair (i, j) over G as one
   matrix product (BLAS gemm), and erfc(alpha d)/d over the real-space terms inside the
   cutoff of every ordered pair. (The matrix keeps each G and each ordered pair as its own
   term, in a fixed order, so that results are reproducible to the last bit; the floor
   is free to use any order.)
2. Eigenspectrum of the Coulomb matrix of a 200-atom structure, next to the matrix alone
   ("none") and LAPACK's eigvalsh of the same matrix.

Floating-point count (multiplies, adds and subtracts; cos, sin, exp, erfc, sqrt and divisions
are not counted):
  Ewald   per box vector G: 23 to form G and |G|^2; per kept G: 5 per atom for G.r and 9 per
          ordered pair (cos and sin of the angle difference, weighted sum); per atom j: 3 n for
          the offsets and, per translation of its box, 15 for the lattice vector and 8 per atom
          (offset and |u|^2), plus 2 per term inside the cutoff; 8 per matrix entry to combine
  eigenspectrum   (4/3) n^3 for the Householder tridiagonalisation (the dominant term; the
          matrix itself and the O(n^2) QL iterations are not counted)
The limit is this machine's own, measured at start-up (common.peak_gflops; --peak-gflops overrides it).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_matrix.py
"""

import itertools
import math
import os
import sys

# Single-threaded BLAS/LAPACK: the descriptors run on one thread.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from scipy.linalg.blas import dgemm  # noqa: E402
from scipy.special import erfc  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time, flop_fraction, peak_rss_mib  # noqa: E402

import _descriptor_cpp as dc  # noqa: E402
from veltrane.structures import diamond_si, rock_salt  # noqa: E402


def ewald_floor(structure, accuracy=1e-5):
    """The sums' arithmetic done by numpy/BLAS with the same alpha, cutoffs and terms."""
    n, cell, r = len(structure), structure.cell, structure.positions
    volume = abs(np.linalg.det(cell))
    alpha = (n / volume**2) ** (1 / 6) * math.sqrt(math.pi)
    f = math.sqrt(-math.log(accuracy))
    g_cut, r_cut = 2 * alpha * f, f / alpha
    recip = 2 * np.pi * np.linalg.inv(cell).T
    m = [math.ceil(g_cut / np.linalg.norm(recip[k])) + 1 for k in range(3)]
    ks = np.array(list(itertools.product(*(range(-k, k + 1) for k in m))))
    g = ks @ recip
    g2 = np.einsum("ij,ij->i", g, g)
    keep = (g2 > 1e-24) & (g2 <= g_cut**2)
    g, weight = g[keep], np.exp(-g2[keep] / (4 * alpha**2)) / g2[keep]

    frac = r @ np.linalg.inv(cell)
    wrapped = (frac - np.floor(frac)) @ cell
    reach = [math.ceil(r_cut * np.linalg.norm(recip[k]) / (2 * np.pi)) + 1 for k in range(3)]
    shifts = np.array(list(itertools.product(*(range(-k, k + 1) for k in reach)))) @ cell
    d = np.linalg.norm(wrapped[:, None, None] - r[None, :, None] + shifts[None, None], axis=-1)
    d = d[(d > 1e-8) & (d <= r_cut)]

    def work():
        theta = g @ r.T
        c, s = np.cos(theta), np.sin(theta)
        # sum_G F (c_i c_j + s_i s_j + c_i s_j - s_i c_j) = X^T Y
        x = np.concatenate([c * weight[:, None], s * weight[:, None]])
        y = np.concatenate([c + s, s - c])
        pair = dgemm(1.0, x, y, trans_a=1)
        return pair, np.sum(erfc(alpha * d) / d)

    # The boxes the matrix walks: reciprocal indices |i_k| <= m_k + 1 (m_k as above, every box
    # vector costs the test of |G|), and per atom j its own translation box.
    n_box = np.prod([2 * k + 1 for k in m])
    inv = np.linalg.inv(cell)
    reach_k = [r_cut * np.linalg.norm(inv[:, k]) + 0.01 for k in range(3)]
    translations = 0
    for j in range(n):
        q = r[j] @ inv
        translations += np.prod([math.ceil(q[k] + reach_k[k]) - 1 - math.floor(q[k] - reach_k[k]) + 1
                                 for k in range(3)])
    flops = (23 * n_box + len(g) * (5 * n + 9 * n * n) + 3 * n * n + translations * (15 + 8 * n)
             + 2 * len(d) + 8 * n * n)
    return work, len(g), len(d), flops


def main():
    print(f"{'case':<44} {'per structure':>14} {'per atom':>11} {'floor':>11} {'ratio':>6}")

    salt = rock_salt((2, 2, 2))
    batch = salt.batch()
    t = best_time(lambda: dc.compute_matrix(**batch, n_atoms_max=64, permutation="none", kind=1))
    floor_fn, n_g, n_real, flops = ewald_floor(salt)
    t_floor = best_time(floor_fn)
    print(f"{'Ewald matrix, rock salt 64 atoms':<44} {t * 1e6:11.1f} us {t / 64 * 1e6:8.2f} us "
          f"{t_floor * 1e6:8.1f} us {t / t_floor:6.2f}")
    print(f"    ({n_g} G vectors x 4096 ordered atom pairs, {n_real} real-space terms inside the cutoff; "
          f"{flops / 1e6:.1f} Mflop, {flops / t * 1e-9:.2f} GFLOP/s, {flop_fraction(flops, t):.1%} of peak)")

    si = diamond_si((5, 5, 1))
    batch = si.batch()
    n = len(si)
    t_eig = best_time(lambda: dc.compute_coulomb_matrix(**batch, n_atoms_max=n, permutation="eigenspectrum"))
    t_none = best_time(lambda: dc.compute_coulomb_matrix(**batch, n_atoms_max=n, permutation="none"))
    m = dc.compute_coulomb_matrix(**batch, n_atoms_max=n, permutation="none").reshape(n, n)
    t_lapack = best_time(lambda: np.linalg.eigvalsh(m))
    print(f"{'Coulomb eigenspectrum, diamond Si 200 atoms':<44} {t_eig * 1e6:11.1f} us "
          f"{t_eig / n * 1e6:8.2f} us {t_lapack * 1e6:8.1f} us {t_eig / t_lapack:6.2f}")
    flops = 4 / 3 * n**3
    print(f"    (matrix alone, 'none': {t_none * 1e6:.1f} us; floor = LAPACK eigvalsh of the same matrix; "
          f"{flops / 1e6:.1f} Mflop, {flops / (t_eig - t_none) * 1e-9:.2f} GFLOP/s, "
          f"{flop_fraction(flops, t_eig - t_none):.1%} of peak for the eigenvalues)")
    sine = best_time(lambda: dc.compute_matrix(**batch, n_atoms_max=n, permutation="eigenspectrum", kind=0))
    print(f"{'sine eigenspectrum, diamond Si 200 atoms':<44} {sine * 1e6:11.1f} us {sine / n * 1e6:8.2f} us")
    print(f"peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
