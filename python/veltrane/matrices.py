"""Global matrix descriptors: Coulomb, sine and Ewald sum matrices, one row per structure,
zero-padded to ``n_atoms_max`` atoms."""

from __future__ import annotations

from typing import Any

import numpy as np

import _descriptor_cpp

from . import _params as check
from .descriptor import function_worker, Descriptor, StructureError, Worker
from .structures import Structure

PERMUTATIONS = {"none": 0, "sorted_l2": 1, "eigenspectrum": 2}
_DOCS = {
    "n_atoms_max": "atoms per matrix row; smaller structures are zero-padded (required)",
    "permutation": "'none' (input order), 'sorted_l2' (rows by decreasing norm) or "
                   "'eigenspectrum' (eigenvalues by decreasing magnitude); default 'sorted_l2'",
    "exponent": "diagonal 0.5 Z^exponent (default 2.4)",
}


class _Matrix(Descriptor):
    """Shared by the three matrix descriptors: the padded size, the permutation, the labels."""

    _kind: int = 0

    def _common(self, n_atoms_max: int, permutation: str, exponent: float) -> dict[str, Any]:
        return {"n_atoms_max": check.integer("n_atoms_max", n_atoms_max, minimum=1),
                "permutation": check.choice("permutation", permutation, PERMUTATIONS),
                "exponent": check.real("exponent", exponent, positive=True)}

    @property
    def per_atom(self) -> bool:
        return False

    def allowed_species(self) -> list[int] | None:
        return None

    def _prepare(self, structures: list[Structure]) -> dict:
        batch = super()._prepare(structures)
        limit = self._parameters["n_atoms_max"]
        counts = np.diff(batch["offsets"])
        if len(counts) and counts.max() > limit:
            index = int(np.argmax(counts > limit))
            raise StructureError(f"n_atoms_max: structure {{structure}} has {counts[index]} "
                                 f"atoms, more than n_atoms_max = {limit}", index)
        return batch

    def get_number_of_features(self) -> int:
        n = self._parameters["n_atoms_max"]
        return n if self._parameters["permutation"] == "eigenspectrum" else n * n

    def feature_labels(self) -> list[str]:
        n = self._parameters["n_atoms_max"]
        if self._parameters["permutation"] == "eigenspectrum":
            return [f"eigenvalue {i}" for i in range(n)]
        return [f"M[{i},{j}]" for i in range(n) for j in range(n)]

    def unflatten(self, rows: np.ndarray) -> np.ndarray:
        """Rows of a non-eigenspectrum permutation as (structures, n_atoms_max, n_atoms_max)."""
        n = self._parameters["n_atoms_max"]
        return np.asarray(rows).reshape(-1, n, n)

    def _new_worker(self) -> Worker:
        p = dict(self._parameters)
        extra = {k: v for k, v in p.items() if k not in ("n_atoms_max", "permutation",
                                                          "exponent")}
        for key in ("r_cut", "g_cut", "a"):
            if key in extra and extra[key] is None:
                extra[key] = 0.0
        # compute_matrix, and compute_matrix_gradients for create(..., gradients=True) (every
        # permutation but "random", which the compiled module refuses with its message).
        return function_worker(_descriptor_cpp.compute_matrix,
                               dict(n_atoms_max=p["n_atoms_max"], permutation=p["permutation"],
                                    exponent=p["exponent"], kind=self._kind, **extra))


class CoulombMatrix(_Matrix):
    """Coulomb matrix, one row per structure.

    0.5 Z_i^exponent on the diagonal and Z_i Z_j / |r_i - r_j| (Z^2/Angstrom) off it, from the positions as given (periodic images are not seen, so molecules, slabs and
    crystals are all accepted; wrap or unwrap molecules yourself). A structure without atoms
    gives a row of zeros."""

    name = "coulomb_matrix"
    parameter_docs = dict(_DOCS)

    def __init__(self, n_atoms_max: int, permutation: str = "sorted_l2",
                 exponent: float = 2.4) -> None:
        self._store(**self._common(n_atoms_max, permutation, exponent))
        self._check_compiled()

    _kind = 2

    def reach(self) -> float:
        return 0.0

    def _prepare(self, structures: list[Structure]) -> dict:
        """Also refuses two atoms at the same position, whose entry Z_i Z_j / 0 is infinite (the
        sine and Ewald sum matrices define that entry as 0 and need no such check)."""
        batch = super()._prepare(structures)
        for index, s in enumerate(structures):
            if len(s) < 2:
                continue
            order = np.lexsort(s.positions.T[::-1])
            ordered = s.positions[order]
            same = np.all(ordered[1:] == ordered[:-1], axis=1)
            if same.any():
                k = int(np.argmax(same))
                i, j = sorted((int(order[k]), int(order[k + 1])))
                raise StructureError(f"structure {{structure}}: atoms {i} and {j} are at the same "
                                     f"position {s.positions[i].tolist()}; their Coulomb matrix "
                                     "entry would be infinite", index)
        return batch


class SineMatrix(_Matrix):
    """Sine matrix of a periodic structure, one row per structure.

    0.5 Z_i^exponent on the diagonal and
    Z_i Z_j / |sum_k a_k sin^2(pi f_k)| off it, with a_k the cell vectors and f_k the fractional
    coordinates of r_i - r_j. It is defined by the periodicity, so every structure must be
    periodic along all three cell vectors."""

    name = "sine_matrix"
    parameter_docs = dict(_DOCS)
    _kind = 0

    def __init__(self, n_atoms_max: int, permutation: str = "sorted_l2",
                 exponent: float = 2.4) -> None:
        self._store(**self._common(n_atoms_max, permutation, exponent))
        self._check_compiled()

    def reach(self) -> None:
        return None


class EwaldSumMatrix(_Matrix):
    """Ewald sum matrix of a periodic structure, one row per structure.

    The interaction energies (e^2/Angstrom) of the nuclear charges with all
    periodic images in a neutralising background; the sum of the upper triangle and the
    diagonal is the Ewald energy of the cell. Needs periodic structures.

    ``accuracy`` (0 < accuracy < 1, default 1e-5) sets the real- and reciprocal-space cutoffs
    from the screening parameter ``a`` (1/Angstrom, derived from the density when None) and the
    weight ``w``; ``r_cut`` (Angstrom) and ``g_cut`` (1/Angstrom) override them together."""

    name = "ewald_sum_matrix"
    parameter_docs = dict(_DOCS, accuracy="target accuracy of the sums, 0 < a < 1 (default 1e-5)",
                          w="weight of the reciprocal against the real-space cost (default 1.0)",
                          r_cut="real-space cutoff, Angstrom (default: from accuracy)",
                          g_cut="reciprocal-space cutoff, 1/Angstrom (default: from accuracy)",
                          a="screening parameter, 1/Angstrom (default: from the density)")
    _kind = 1

    def __init__(self, n_atoms_max: int, permutation: str = "sorted_l2", exponent: float = 2.4,
                 accuracy: float = 1e-5, w: float = 1.0, r_cut: float | None = None,
                 g_cut: float | None = None, a: float | None = None) -> None:
        common = self._common(n_atoms_max, permutation, exponent)
        accuracy = check.real("accuracy", accuracy, positive=True)
        if not accuracy < 1:
            raise ValueError(f"accuracy must be below 1, got {accuracy}")
        w = check.real("w", w, positive=True)
        if (r_cut is None) != (g_cut is None):
            raise ValueError("r_cut and g_cut must be given together or not at all")
        if r_cut is not None:
            r_cut = check.real("r_cut", r_cut, positive=True, unit="Angstrom")
            g_cut = check.real("g_cut", g_cut, positive=True, unit="1/Angstrom")
        if a is not None:
            a = check.real("a", a, positive=True, unit="1/Angstrom")
        self._store(**common, accuracy=accuracy, w=w, r_cut=r_cut, g_cut=g_cut, a=a)
        self._check_compiled()

    def reach(self) -> None:
        return None
