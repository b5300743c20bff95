"""Cost of the derivatives next to the values, per family: compute_gradients (or
compute_X_gradients) per atom against the plain call per atom, on diamond Si (512 atoms) and a
water-like box (64 molecules, 192 atoms), with the ratio and the memory of the result.

Columns: us/atom of the plain call; us/atom of the gradient call without and with the strain
block; their ratios to the plain call (goal: <= 3, and strain=False never slower than
strain=True); G the number of (row, atom) entries; MiB the memory of the gradient result
(index, gradients and strain block).

A family joins by adding rows to CASES (one list of cases).

    PYTHONPATH=build-dev:python python benchmarks/bench_gradients.py [family ...]
"""

import os
import sys
from dataclasses import dataclass, field
from typing import Callable

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time  # noqa: E402
from veltrane.structures import diamond_si, make_batch, rock_salt, water_box  # noqa: E402


@dataclass
class Case:
    family: str
    name: str
    plain: Callable      # plain(**batch, **params) -> values
    gradients: Callable  # gradients(**batch, **params, strain=...) -> (values, index, gradients, strain)
    params: dict = field(default_factory=dict)
    # structure -> extra params that depend on it (species lists, padding sizes)
    per_structure: Callable = lambda structure: {}
    # (label, structure) pairs in place of STRUCTURES, for results that grow too fast with the
    # atom count (a matrix row of n^2 entries differentiated by n atoms: 3 n^3 doubles)
    structures: list | None = None


def species_of(structure):
    return {"species": sorted(set(structure.numbers.tolist()))}


def mbtr(name, **params):
    return Case("mbtr", name, dc.compute_mbtr, dc.compute_mbtr_gradients, params, species_of)


def padded(structure):
    return {"n_atoms_max": len(structure.numbers)}


def matrix(name, plain, gradients, structures=None, **params):
    return Case("matrix", name, plain, gradients, params, padded, structures)


SMALL = [("rock salt 64", rock_salt((2, 2, 2))), ("water box 48", water_box(16))]

CASES = [
    # MBTR: pair terms on the default distance grid with the default exponential weighting
    # (global: reach 13.8 A); local rows with a smooth cutoff at 5 A (an atom row lists every
    # atom within the reach, so its memory grows with the cube of the cutoff); angle terms on a
    # 2-degree grid.
    mbtr("k=2 global exp", geometry=1),
    mbtr("k=2 local smooth 5 A", geometry=1, weighting=3, r_cut=5.0, local=True),
    mbtr("k=3 global exp", geometry=3, grid_max=180.0, grid_sigma=2.0),
    mbtr("k=3 local smooth 4 A", geometry=3, grid_max=180.0, grid_sigma=2.0, weighting=3, r_cut=4.0, local=True),
    # Matrices: eigenspectra (n values per row; the derivatives need the eigenvectors, O(n^3)),
    # the matrix modes on smaller structures (n^2 values per row), the Ewald sums (derived
    # screening and cutoffs) on small periodic cells.
    matrix("coulomb eigenspectrum", dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients,
           permutation="eigenspectrum"),
    matrix("sine eigenspectrum", dc.compute_matrix, dc.compute_matrix_gradients, permutation="eigenspectrum",
           kind=0),
    matrix("coulomb sorted_l2", dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients, SMALL,
           permutation="sorted_l2"),
    matrix("sine none", dc.compute_matrix, dc.compute_matrix_gradients, SMALL, permutation="none", kind=0),
    matrix("ewald eigenspectrum", dc.compute_matrix, dc.compute_matrix_gradients, SMALL,
           permutation="eigenspectrum", kind=1),
    matrix("ewald sorted_l2", dc.compute_matrix, dc.compute_matrix_gradients, SMALL, permutation="sorted_l2",
           kind=1),
]

STRUCTURES = [("diamond Si 512", diamond_si((4, 4, 4))), ("water box 192", water_box(64))]


def result_mib(result):
    _, index, grads, strain = result
    size = index.nbytes + grads.nbytes + (strain.nbytes if strain is not None else 0)
    return size / 2**20


def main(families):
    print(f"{'family':8} {'case':26} {'structure':15} {'plain us/atom':>13} {'grad':>10} {'grad+strain':>11} "
          f"{'ratio':>6} {'ratio+s':>7} {'G':>9} {'MiB':>8}")
    for case in CASES:
        if families and case.family not in families:
            continue
        for label, structure in case.structures or STRUCTURES:
            batch = make_batch([structure])
            params = {**case.params, **case.per_structure(structure)}
            n = len(structure.numbers)
            plain = best_time(lambda: case.plain(**batch, **params), repeat=3, min_time=0.1)
            grad = best_time(lambda: case.gradients(**batch, **params, strain=False), repeat=3, min_time=0.1)
            grad_strain = best_time(lambda: case.gradients(**batch, **params, strain=True), repeat=3, min_time=0.1)
            result = case.gradients(**batch, **params, strain=True)
            print(f"{case.family:8} {case.name:26} {label:15} {1e6 * plain / n:13.2f} {1e6 * grad / n:10.2f} "
                  f"{1e6 * grad_strain / n:11.2f} {grad / plain:6.2f} {grad_strain / plain:7.2f} "
                  f"{len(result[1]):9d} {result_mib(result):8.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
