"""C00PS-MLFF cost per atom on one core, defaults (r_c = 6 A, n_radial 8, l_max 4, radial counts
[8, 7, 7, 6, 6]).

Structures: diamond Si, 512 atoms (4 x 4 x 4 conventional cells), species [14]; a water-like box
of 64 molecules (192 atoms), species [1, 8].

Rows: the module call (addition-theorem angular block), then a small C++ driver
(c00ps_mlff_angular.cpp, compiled here with the build's flags) timing the calculator core with
the addition theorem and with the literal double sum over neighbour pairs, with their largest
deviation relative to each row's largest entry. The flop estimates count multiplies and adds of
the angular block only (the basis values cost about 40 sin/cos-bound evaluations per neighbour).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_c00ps_mlff.py
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import _descriptor_cpp as dc  # noqa: E402
from common import best_time, peak_rss_mib  # noqa: E402
from veltrane.structures import diamond_si, water_box  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The driver with the calculator and everything below it (batch model, neighbours, numerics).
SOURCES = ["benchmarks/c00ps_mlff_angular.cpp"] + sorted(
    str(p.relative_to(ROOT)) for folder in ("src/core", "src/neighbors", "src/numerics", "src/descriptors/c00ps_mlff")
    for p in (ROOT / folder).glob("*.cpp"))


def build_driver(directory):
    exe = pathlib.Path(directory) / "c00ps_mlff_angular"
    compiler = shutil.which("g++") or shutil.which("c++")
    subprocess.run([compiler, "-std=c++20", "-O3", "-DNDEBUG", "-ffp-contract=off", f"-I{ROOT / 'src'}",
                    *[str(ROOT / s) for s in SOURCES], "-o", str(exe)], check=True)
    return exe


def neighbour_count(structure, r_cut=6.0):
    # build_neighbor_graph: (offsets, neighbours, shifts, vectors, distances), self pairs included
    offsets, *_ = dc.build_neighbor_graph(structure.numbers, structure.positions, structure.cell,
                                          np.ones(3, np.int32), r_cut)
    return offsets[-1] / len(structure) - 1


def angular_flops(counts, n_species, neighbours):
    fast = sum(neighbours * c * (2 * l + 1) * 2 + (n_species * c) * (n_species * c + 1) / 2 * (2 * l + 1) * 2
               + neighbours * c * (c + 1) for l, c in enumerate(counts))
    # double sum: per ordered pair, Legendre recurrence (~5 per degree) and c_l^2 products of 4 flops
    slow = neighbours * (neighbours - 1) * sum(5 + 4 * c * c for c in counts)
    return fast, slow


def main():
    cases = [("diamond Si, 512 atoms", diamond_si((4, 4, 4)), [14]),
             ("water box, 192 atoms", water_box(64, seed=0), [1, 8])]
    print("C00PS-MLFF defaults: r_c 6 A, n_radial 8, l_max 4, cosine cutoff")
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_driver(tmp)
        print(f"{'structure':<22} {'features':>8} {'nbrs':>6} {'module us/atom':>15} {'core fast':>10} "
              f"{'core pairs':>11} {'ratio':>6} {'max dev':>9} {'fast GF/s':>9} {'pairs GF/s':>10}")
        for name, s, species in cases:
            options = dc.C00PSMlffOptions()
            options.species = species
            calc = dc.C00PSMlffCalculator(options)
            batch = s.batch()
            t = best_time(lambda: calc.compute(**batch), repeat=3)
            text = f"{len(species)} {' '.join(map(str, species))} {len(s)}\n"
            text += "\n".join(f"{z} " + " ".join(repr(float(v)) for v in p) for z, p in zip(s.numbers, s.positions))
            text += "\n" + " ".join(repr(float(v)) for v in s.cell.ravel()) + "\n"
            run = subprocess.run([str(exe)], input=text, capture_output=True, text=True)
            if run.returncode != 0:
                raise RuntimeError(run.stderr)
            fast, slow, dev, width = run.stdout.split()
            fast, slow = float(fast), float(slow)
            nbrs = neighbour_count(s)
            f_fast, f_slow = angular_flops(calc.radial_counts, len(species), nbrs)
            print(f"{name:<22} {calc.feature_count:>8} {nbrs:6.1f} {t / len(s) * 1e6:15.2f} {fast:10.2f} "
                  f"{slow:11.2f} {slow / fast:6.1f} {float(dev):9.1e} {f_fast / fast * 1e-3:9.2f} "
                  f"{f_slow / slow * 1e-3:10.2f}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
