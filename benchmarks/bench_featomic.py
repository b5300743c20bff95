"""Featomic-compatible spherical expansion, power spectrum and LODE: per-atom cost, beside our
SOAP calculator at the same radial count, angular order and cutoff.

Fixed cases: diamond Si (512 atoms) and a liquid-water-like box (192 atoms) at cutoff 5 A,
Gaussian width 0.3 A, (max_radial, max_angular) = (6, 4) and (14, 7); LODE (p = 1, k_cutoff 2.5,
max_radial 6, max_angular 4) on a 64-atom rock-salt cell. Every timed call gets the structure
rigidly translated by a fresh random vector, so no call is served from the radial-value memos
that earlier calls of the process filled (a trajectory never repeats exact positions); within
one call, repeated distances (crystals) still hit the memo. Each case runs in its own process.

Floating-point work per atom (excluding the radial integrals): the expansion accumulates
2 (L+1)^2 N flops per neighbour; the power spectrum needs (L+1)^2 N^2 multiply-adds per species
pair. The radial integrals cost, per distinct neighbour distance, one Clenshaw sum of degree 15
per raw function from the per-thread tables (3 x 16 flops each, (L+1) N functions) and the basis
matrix, (L+1) N^2 multiply-adds (without a verified table: (L+1) N 1F1 evaluations, each 10-60
dependent multiply-multiply-divide steps). The tables are built by the warm-up call.

    PYTHONPATH=build-dev:python python benchmarks/bench_featomic.py
"""

import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

STRUCTURES = ["Si 512", "water 192"]
SETTINGS = [(6, 4), (14, 7)]


def structure(name):
    from veltrane.structures import diamond_si, rock_salt, water_box
    return {"Si 512": lambda: diamond_si((4, 4, 4)), "water 192": lambda: water_box(64, seed=0),
            "NaCl 64": lambda: rock_salt((2, 2, 2))}[name]()


def timed(fn, batches, repeat=3):
    import time
    best = float("inf")
    for b in batches[:repeat]:
        start = time.perf_counter()
        fn(b)
        best = min(best, time.perf_counter() - start)
    return best


def run_case(name, what, max_radial, max_angular):
    import numpy as np

    import _descriptor_cpp as dc
    from veltrane.soap_basis import make_soap_options
    from veltrane.structures import Structure

    s = structure(name)
    rng = np.random.default_rng(1)
    batches = [Structure(s.numbers, s.positions + rng.uniform(-1, 1, 3), s.cell).batch() for _ in range(4)]
    species = sorted(set(s.numbers.tolist()))
    nr, la = int(max_radial), int(max_angular)
    if what == "soap":
        # SOAP's Gaussian-type basis is numerically singular at 15 functions within 5 A; its
        # polynomial basis is the comparison there (marked "p").
        try:
            calc, tag = dc.SoapCalculator(make_soap_options(species, r_cut=5.0, n_max=nr + 1, l_max=la,
                                                            sigma=0.3)), ""
        except ValueError:
            calc, tag = dc.SoapCalculator(make_soap_options(species, r_cut=5.0, n_max=nr + 1, l_max=la,
                                                            sigma=0.3, basis="polynomial")), "p"
        fn = lambda b: calc.compute(**b, inner_average=False)  # noqa: E731
    else:
        kind = {"expansion": 0, "power": 3, "lode": 4}[what]
        fn = lambda b: dc.compute_featomic_spherical(**b, species=species, cutoff=5.0, density_width=0.3,  # noqa: E731
                                                     max_radial=nr, max_angular=la, kind=kind)
    fn(batches[-1])  # builds the bases and tables once
    print(f"{timed(fn, batches) / len(s) * 1e6:.1f} {tag if what == 'soap' else ''}")


def main():
    if len(sys.argv) == 5:
        run_case(*sys.argv[1:])
        return
    print(f"{'structure':<10} {'N':>3} {'L':>3} {'expansion':>10} {'power':>8} {'SOAP':>8}  (us/atom)")
    cases = [(name, nr, la) for name in STRUCTURES for nr, la in SETTINGS]
    for name, nr, la in cases:
        row = []
        for what in ("expansion", "power", "soap"):
            out = subprocess.run([sys.executable, __file__, name, what, str(nr), str(la)], check=True,
                                 capture_output=True, text=True).stdout.split()
            row.append(float(out[0]))
            tag = out[1] if len(out) > 1 else ""
        print(f"{name:<10} {nr + 1:>3} {la:>3} {row[0]:>10.1f} {row[1]:>8.1f} {row[2]:>8.1f}{tag}")
    out = subprocess.run([sys.executable, __file__, "NaCl 64", "lode", "6", "4"], check=True,
                         capture_output=True, text=True).stdout.split()
    print(f"LODE NaCl 64 (p = 1, k_cutoff 2.5, N 7, L 4): {float(out[0]):.1f} us/atom")


if __name__ == "__main__":
    main()
