"""Derivatives of descriptor rows with respect to atomic positions and to the cell.

``create(structures, gradients=True)`` returns ``(rows, grads)`` where ``grads`` is a
:class:`Gradients`: a sparse list of the (row, atom) pairs whose derivative is not identically
zero, with one (3, F) block each, and optionally the strain derivatives of every row. Rows and
atoms are numbered as in the concatenated result (atoms in structure order, as given).
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np


class Gradients:
    """Sparse derivatives of R rows of F features.

    ``index`` (G, 2) int64: entry g is (row r, atom a), sorted by r then a, no duplicates.
    ``values`` (G, 3, F): ``values[g, c, f]`` = d rows[r, f] / d positions[a, c] (moving atom a
    moves all its periodic images; the cell is fixed). Units: feature unit per Angstrom.
    ``strain`` (R, 3, 3, F) or None: d rows[r, f] / d eps[i, j] at eps = 0 under the homogeneous
    deformation x -> (I + eps) x of every position and cell vector; the virial part of a stress
    (divide by the volume for a stress per feature).
    ``row_offsets`` / ``atom_offsets``: structure s owns rows row_offsets[s] .. row_offsets[s+1]-1
    and atoms atom_offsets[s] .. atom_offsets[s+1]-1."""

    __slots__ = ("index", "values", "strain", "row_offsets", "atom_offsets")

    def __init__(self, index: np.ndarray, values: np.ndarray, strain: np.ndarray | None,
                 row_offsets: np.ndarray, atom_offsets: np.ndarray) -> None:
        self.index = index
        self.values = values
        self.strain = strain
        self.row_offsets = np.asarray(row_offsets, dtype=np.int64)
        self.atom_offsets = np.asarray(atom_offsets, dtype=np.int64)

    @property
    def n_rows(self) -> int:
        return int(self.row_offsets[-1])

    @property
    def n_atoms(self) -> int:
        return int(self.atom_offsets[-1])

    def __repr__(self) -> str:
        strain = "None" if self.strain is None else str(self.strain.shape)
        return (f"Gradients(rows={self.n_rows}, atoms={self.n_atoms}, entries={len(self.index)}, "
                f"features={self.values.shape[2]}, strain={strain})")

    def to_dense(self, n_atoms: int | None = None) -> np.ndarray:
        """The derivatives as a dense (R, n_atoms, 3, F) array (zeros where the index has no
        entry). ``n_atoms`` defaults to the number of atoms of the call. Needs R x n_atoms x 3 x F
        doubles: for large batches use :meth:`split` first."""
        n = self.n_atoms if n_atoms is None else int(n_atoms)
        if len(self.index) and n <= int(self.index[:, 1].max()):
            raise ValueError(f"n_atoms must exceed the largest atom index {int(self.index[:, 1].max())}, "
                             f"got {n}")
        out = np.zeros((self.n_rows, n) + self.values.shape[1:], dtype=self.values.dtype)
        out[self.index[:, 0], self.index[:, 1]] = self.values
        return out

    def split(self, offsets: Sequence[int] | np.ndarray | None = None) -> list[Gradients]:
        """One :class:`Gradients` per structure, its rows and atoms numbered from 0. ``offsets``
        are the row offsets per structure (as ``create(..., return_offsets=True)`` gives them;
        default: those of this result)."""
        rows = self.row_offsets if offsets is None else np.asarray(offsets, dtype=np.int64)
        if len(rows) != len(self.atom_offsets) or (len(rows) and int(rows[-1]) != self.n_rows):
            raise ValueError(f"offsets must give {len(self.atom_offsets)} row offsets ending at "
                             f"{self.n_rows}")
        bounds = np.searchsorted(self.index[:, 0], rows)
        parts = []
        for s in range(len(rows) - 1):
            a, b = int(bounds[s]), int(bounds[s + 1])
            index = self.index[a:b] - np.array([rows[s], self.atom_offsets[s]], dtype=np.int64)
            strain = None if self.strain is None else self.strain[rows[s]:rows[s + 1]]
            parts.append(Gradients(index, self.values[a:b], strain,
                                   np.array([0, rows[s + 1] - rows[s]]),
                                   np.array([0, self.atom_offsets[s + 1] - self.atom_offsets[s]])))
        return parts


def concatenate(parts: Sequence[tuple[np.ndarray, np.ndarray, np.ndarray | None]],
                row_starts: Sequence[int], atom_starts: Sequence[int], row_offsets: np.ndarray,
                atom_offsets: np.ndarray, features: int, strain: bool) -> Gradients:
    """Chunk results (index, values, strain) with chunk-local numbering into one
    :class:`Gradients` numbered over the whole call. Chunks are in structure order, so the
    concatenated index stays sorted."""
    if len(parts) == 1 and row_starts[0] == 0 and atom_starts[0] == 0:
        index, values, block = parts[0]
        return Gradients(index, values, block, row_offsets, atom_offsets)
    shifted = [index + np.array([r, a], dtype=np.int64)
               for (index, _, _), r, a in zip(parts, row_starts, atom_starts)]
    index = np.concatenate(shifted) if shifted else np.zeros((0, 2), np.int64)
    values = (np.concatenate([v for _, v, _ in parts]) if parts
              else np.zeros((0, 3, features)))
    block = None
    if strain:
        block = (np.concatenate([s for _, _, s in parts]) if parts
                 else np.zeros((0, 3, 3, features)))
    return Gradients(index, values, block, row_offsets, atom_offsets)
