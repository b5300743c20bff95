"""MLIP-4 evaluation cost per atom on the 512-atom Si/Ge zinc-blende cell of bench_mtp.py,
next to an MLIP-2 potential of comparable level in the same run.

The MLIP-4 potential has ~100 scalar basis functions over F = 4 radial functions of B = 8
Chebyshev values (2 species, cutoff 5 A), with the tensor ranks of the MLIP-2 potential
(M_mu^nu, nu <= 4, 3, 2, 1 for mu = 0 ... 3): the scalars M_mu^0, the pair contractions
M_a^nu . M_b^nu and triangle contractions of three tensors. Work per atom: per
neighbour, 2*F*B flops for the radial functions and ~4 per accumulated moment (only components
with u_z power 0 or 1 are accumulated: 2 nu + 1 per rank instead of (nu+1)(nu+2)/2); per atom,
3 flops per product term of the evaluation graph.

Run: PYTHONPATH=build-dev:python python benchmarks/bench_mtp_mlip4.py
"""

import itertools
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from bench_mtp import structure  # noqa: E402
from common import best_time, peak_rss_mib  # noqa: E402
from helpers.mlip2_writer import random_potential, write_mlip2  # noqa: E402
from helpers.mlip4_writer import potential, write_mlip4  # noqa: E402


def run(name, calc, batch, atoms):
    seconds = best_time(lambda: calc.compute(**batch), repeat=3)
    print(f"{name:<52} {calc.feature_count:>8d} {seconds * 1e6 / atoms:>12.2f} {seconds * 1e3:>10.2f}")
    return seconds


def level_basis(ranks=(4, 3, 2, 1), count=100):
    """Scalar basis functions over tensors M_mu^nu with nu <= ranks[mu] (the basic moments of the
    MLIP-2 potential below): M_mu^0, pair contractions, then triangles, up to `count`."""
    F = len(ranks)
    out = [([mu], [[0]]) for mu in range(F)]
    for nu in range(1, max(ranks) + 1):
        for a, b in itertools.combinations_with_replacement(range(F), 2):
            if nu <= min(ranks[a], ranks[b]):
                out.append(([a, b], [[nu, nu], [nu, nu]]))
    for p, q, r in [(1, 1, 0), (1, 1, 1), (2, 1, 0), (1, 0, 1), (2, 1, 1), (2, 2, 0), (1, 2, 2)]:
        for a, b, c in itertools.product(range(F), repeat=3):
            if len(out) >= count:
                return out
            if b <= c and p + q <= ranks[a] and p + r <= ranks[b] and q + r <= ranks[c]:
                out.append(([a, b, c], [[p + q, p, q], [p, p + r, r], [q, r, q + r]]))
    return out


def main():
    s = structure()
    batch = s.batch()
    print(f"{'case (512 atoms, cutoff 5 A)':<52} {'features':>8} {'us/atom':>12} {'ms/call':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        pot = random_potential(np.random.default_rng(16), species_count=2, radial_funcs_count=4,
                               radial_basis_size=8, max_power=[4, 3, 2, 1], times_count=600,
                               scalar_count=92, min_dist=2.0, max_dist=5.0)
        o = dc.MtpOptions()
        o.species = [14, 32]
        o.potential_path = write_mlip2(os.path.join(tmp, "level16.mtp"), pot)
        mlip2 = dc.MtpCalculator(o)
        t2 = run(f"MLIP-2 {len(pot['alpha_index_basic'])} basic / "
                 f"{len(pot['alpha_index_times'])} products / 92 outputs", mlip2, batch, len(s))

        basis = level_basis()
        for orth in (False, True):
            doc = potential(basis, species=[14, 32], rng=np.random.default_rng(4), is_orth=orth,
                            radial=("RadialBasisChebyshev",
                                    {"basis_size": 8, "mindist": 2.0, "maxdist": 5.0}))
            o.potential_path = write_mlip4(os.path.join(tmp, f"level{orth}.json"), doc)
            start = time.perf_counter()
            mlip4 = dc.MtpCalculator(o)
            load = time.perf_counter() - start
            t4 = run(f"MLIP-4 {len(basis)} basis functions, is_orth {orth}", mlip4, batch, len(s))
            print(f"  load {load * 1e3:.1f} ms; MLIP-4 / MLIP-2 time per atom {t4 / t2:.2f}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
