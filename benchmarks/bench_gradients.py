"""Gradient cost per family: compute_gradients per atom next to compute per atom, one core.

    PYTHONPATH=build-dev:python python benchmarks/bench_gradients.py [--only NAME ...]

Structures: diamond Si (4x4x4 conventional cells, 512 atoms) and the water-like box (64
molecules, 192 atoms). For each case of CASES and structure the script prints the plain call's
time per atom, the gradient call's without and with the strain block, the ratio gradient / plain
(goal <= 3, the derivative of a neighbour's contribution costing a few more multiply-adds than its
value; strain=False never slower than strain=True) and the memory of the gradient result (index,
gradients and strain arrays).

Floating-point work of the derivatives (on top of the values, per neighbour pair):
  NEP  radial: K derivative terms of the basis (5 each) and n (2 (K + 1) - 1) for
       sum_k c_nk f_k'; angular, per pair inside the angular cutoff: the same for g_n', about
       10 per accumulator entry for y and dy/du, and per angular index 8 per entry for the
       contractions w.y and w.dy/du; per atom the weights dD/da (2 per three-body entry, forward
       mode over the read entries for each many-body invariant); the assembly adds and subtracts
       3 F per pair (and 9 F multiply-adds with the strain).

  MTP  per pair inside the cutoff: the radial functions and their derivatives again (about
       twice the values' radial work); built-in: per rank l the moments contracted with u^(l-1)
       (2 * 3^l * n), then 12 per (pair channel, channel) entry; potentials: per atom one backward
       sweep over the product rules or graph nodes (4 per rule and column), per pair 6 per
       (basic moment, column) for the contraction of the adjoint rows with the moment derivatives.
       The derivative of a potential's row has columns x basic moments terms per pair, so its
       cost grows with the potential's width where the values' does not.

A family joins by adding rows to CASES.
"""

import argparse
import pathlib
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import numpy as np  # noqa: E402

import _descriptor_cpp as dc  # noqa: E402
from common import best_time  # noqa: E402
from helpers.mlip2_writer import random_potential, write_mlip2  # noqa: E402
from helpers.mlip4_writer import potential as mlip4_potential  # noqa: E402
from helpers.mlip4_writer import write_mlip4  # noqa: E402
from helpers.nep_model_writer import write_nep_model  # noqa: E402
from veltrane.structures import diamond_si, water_box  # noqa: E402

SYMBOLS = {1: "H", 8: "O", 14: "Si"}


@dataclass
class Case:
    name: str
    # make(atomic numbers of the structure's species, a scratch directory) -> a calculator (with
    # compute and compute_gradients) or an object with the same two methods.
    make: Callable


def nep_case(name, **model):
    def make(species, directory):
        path = pathlib.Path(directory) / f"nep_{len(list(pathlib.Path(directory).iterdir()))}_{'_'.join(map(str, species))}.txt"
        params = write_nep_model(path, elements=tuple(SYMBOLS[z] for z in species), **model)
        options = dc.NepOptions()
        options.model_path = params["path"]
        return dc.NepCalculator(options)
    return Case(name, make)


def mtp_case(name, potential=None, **options):
    """An MTP calculator for the structure's species: the built-in basis with `options`, or the
    potential written by potential(species, path)."""
    def make(species, directory):
        o = dc.MtpOptions()
        o.species = list(species)
        for key, value in options.items():
            setattr(o, key, value)
        if potential is not None:
            o.potential_path = potential(species, pathlib.Path(directory) / f"mtp_{len(list(pathlib.Path(directory).iterdir()))}")
        return dc.MtpCalculator(o)
    return Case(name, make)


def level16_mlip2(species, path):
    # The size of a level-16 fit: F = 4 radial functions of B = 8, 69 basic moments up to rank 4,
    # 600 product rules, 92 outputs.
    return write_mlip2(path, random_potential(np.random.default_rng(16), species_count=len(species),
                                              radial_funcs_count=4, radial_basis_size=8, max_power=[4, 3, 2, 1],
                                              times_count=600, scalar_count=92, min_dist=2.0, max_dist=5.0))


def small_mlip4(species, path):
    # Scalars, pair contractions of ranks 1-3 and two triangles over F = 2 radial functions.
    functions = [([0], [[0]]), ([1], [[0]]), ([0, 0], [[1, 1], [1, 1]]), ([0, 1], [[1, 1], [1, 1]]),
                 ([1, 1], [[2, 2], [2, 2]]), ([0, 0], [[3, 3], [3, 3]]),
                 ([0, 1, 1], [[2, 1, 1], [1, 1, 0], [1, 0, 1]]), ([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]])]
    doc = mlip4_potential(functions, species=list(species), rng=np.random.default_rng(4),
                          radial=("RadialBasisChebyshev", {"basis_size": 8, "mindist": 2.0, "maxdist": 5.0}))
    return write_mlip4(path, doc)


CASES = [
    # A typical NEP model: cutoffs 5 / 4 A, n_max 4/4, basis 8/8, l_max 4, flags 1 and 2.
    nep_case("NEP 5/4 A l_max 4", cutoffs=(5.0, 4.0), n_max=(4, 4), basis_size=(8, 8), l_max=4,
             flags=(1, 1), ann=(30, 0)),
    mtp_case("MTP built-in L2 F2 B8 5 A", min_dist=0.0, max_dist=5.0, radial_basis_size=8, radial_funcs_count=2,
             max_rank=2),
    mtp_case("MTP built-in L4 F1 B4 5 A", min_dist=0.0, max_dist=5.0, radial_basis_size=4, radial_funcs_count=1,
             max_rank=4),
    mtp_case("MTP MLIP-2 level 16", potential=level16_mlip2),
    mtp_case("MTP MLIP-4 8 functions", potential=small_mlip4),
]


def result_mib(result):
    _, index, gradients, strain = result
    total = index.nbytes + gradients.nbytes + (strain.nbytes if strain is not None else 0)
    return total / 2**20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=[], help="cases whose name contains one of these")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    structures = [("Si 512", diamond_si((4, 4, 4))), ("water 192", water_box())]
    print(f"{'case':<28} {'structure':<10} {'us/atom':>8} {'grad':>8} {'+strain':>8} {'ratio':>6} "
          f"{'+strain':>7} {'MiB':>7} {'+strain':>7}")
    with tempfile.TemporaryDirectory() as directory:
        for case in CASES:
            if args.only and not any(o in case.name for o in args.only):
                continue
            for label, structure in structures:
                batch = structure.batch()
                n = len(structure)
                calc = case.make(sorted(set(int(z) for z in structure.numbers)), directory)
                plain = best_time(lambda: calc.compute(**batch), repeat=args.repeat)
                grad = best_time(lambda: calc.compute_gradients(**batch), repeat=args.repeat)
                strain = best_time(lambda: calc.compute_gradients(**batch, strain=True), repeat=args.repeat)
                memory = result_mib(calc.compute_gradients(**batch))
                memory_strain = result_mib(calc.compute_gradients(**batch, strain=True))
                print(f"{case.name:<28} {label:<10} {plain / n * 1e6:>8.2f} {grad / n * 1e6:>8.2f} "
                      f"{strain / n * 1e6:>8.2f} {grad / plain:>6.2f} {strain / plain:>7.2f} "
                      f"{memory:>7.1f} {memory_strain:>7.1f}")


if __name__ == "__main__":
    main()
