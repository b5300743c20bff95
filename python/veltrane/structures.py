"""Small periodic structures and the flattened batch layout the compiled module takes.

A batch is five arrays: ``numbers`` (int32, N), ``positions`` (float64, N x 3, Angstrom),
``cells`` (float64, S x 3 x 3, rows are lattice vectors), ``pbc`` (int32, S x 3, all ones) and
``offsets`` (int64, S + 1): structure s owns atoms offsets[s] .. offsets[s+1]-1.

Molecules, slabs and wires enter the batch through :func:`closed_cell`, which replaces each
non-periodic direction by one so long that the periodic repetition sees nothing of it.
"""

from __future__ import annotations

import numpy as np

from .elements import atomic_numbers, symbol


class Structure:
    """One atomic structure: atomic numbers (or chemical symbols), Cartesian positions in
    Angstrom, cell vectors as rows in Angstrom and periodicity flags.

    ``cell`` may be a 3x3 matrix, three lengths of an orthorhombic cell, or None for an
    isolated molecule or cluster (no cell; ``pbc`` then defaults to all False, otherwise to
    all True). Shapes are checked here, so a mistake is reported where it was made."""

    __slots__ = ("numbers", "positions", "cell", "pbc")

    def __init__(self, numbers, positions, cell=None, pbc=None) -> None:
        self.numbers: np.ndarray = atomic_numbers(numbers, "numbers")
        n = len(self.numbers)
        positions = np.asarray(positions, dtype=np.float64)
        if positions.size == 0 and n == 0:
            positions = positions.reshape(0, 3)
        if positions.shape != (n, 3):
            raise ValueError(f"positions must have shape ({n}, 3) for {n} atoms, "
                             f"got {positions.shape}")
        self.positions: np.ndarray = positions
        if cell is None:
            matrix = np.zeros((3, 3))
        else:
            matrix = np.asarray(cell, dtype=np.float64)
            if matrix.shape == (3,):
                matrix = np.diag(matrix)
            if matrix.shape != (3, 3):
                raise ValueError("cell must be a 3x3 matrix (rows are lattice vectors) or three "
                                 f"lengths, got shape {matrix.shape}")
            if not np.all(np.isfinite(matrix)):
                raise ValueError("cell must be finite")
        self.cell: np.ndarray = matrix
        if pbc is None:
            pbc = cell is not None
        flags = np.broadcast_to(np.asarray(pbc), (3,)) if np.ndim(pbc) == 0 else np.asarray(pbc)
        if flags.shape != (3,):
            raise ValueError(f"pbc must be one flag or three flags, got shape {flags.shape}")
        self.pbc: np.ndarray = flags.astype(bool).copy()

    def __len__(self) -> int:
        return len(self.numbers)

    def __repr__(self) -> str:
        formula = "".join(f"{symbol(z)}{c if c > 1 else ''}"
                          for z, c in zip(*np.unique(self.numbers, return_counts=True)))
        return f"Structure({formula or 'empty'}, pbc={self.pbc.tolist()})"

    @property
    def periodic(self) -> bool:
        """True when the structure is periodic along all three cell vectors."""
        return bool(self.pbc.all())

    @classmethod
    def from_ase(cls, atoms) -> "Structure":
        """A structure from an ASE ``Atoms`` object (atomic numbers, Cartesian positions, cell
        rows in Angstrom and the ``pbc`` flags)."""
        return cls(atoms.get_atomic_numbers(), atoms.get_positions(),
                   np.asarray(atoms.get_cell()[:], dtype=np.float64),
                   np.asarray(atoms.get_pbc(), dtype=bool))

    def batch(self) -> dict:
        """This structure alone as a batch (keyword arguments of the compute functions)."""
        return make_batch([self])


def as_structure(item) -> Structure:
    """A :class:`Structure` from a Structure or anything with ASE's ``Atoms`` accessors."""
    if isinstance(item, Structure):
        return item
    if hasattr(item, "get_atomic_numbers") and hasattr(item, "get_positions"):
        return Structure.from_ase(item)
    raise TypeError("structures must be veltrane.Structure or ase.Atoms objects, "
                    f"got {type(item).__name__}")


def as_structures(structures) -> tuple[list[Structure], bool]:
    """``(list of Structure, single)``: one Structure or Atoms becomes a list of one, and
    ``single`` records it so results can be returned in the shape the caller passed."""
    if isinstance(structures, Structure) or hasattr(structures, "get_atomic_numbers"):
        return [as_structure(structures)], True
    if isinstance(structures, (str, bytes, dict)) or not hasattr(structures, "__iter__"):
        raise TypeError("structures must be an ase.Atoms, a veltrane.Structure or a sequence "
                        f"of them, got {type(structures).__name__}")
    return [as_structure(s) for s in structures], False


def closed_cell(structure: Structure, reach: float) -> np.ndarray:
    """The cell of ``structure`` with every non-periodic direction replaced by a vector
    perpendicular to the periodic ones, long enough that no periodic image of any atom lies
    within ``reach`` of any atom.

    Along the replaced directions an image is displaced by at least the new length L, while two
    atoms are at most D apart across those directions (D is the diagonal of the atoms' bounding
    box in the perpendicular coordinates), so every image is at least L - D away. L = D + reach
    + 1 Angstrom leaves a margin above the inclusive cutoff, and the descriptor of the
    periodically repeated system is that of the isolated one. Positions are left as they are."""
    pbc = structure.pbc
    if pbc.all():
        return structure.cell
    periodic = structure.cell[pbc]
    lengths = np.linalg.norm(periodic, axis=1)
    if np.any(lengths == 0.0):
        axis = int(np.flatnonzero(pbc)[np.argmin(lengths)])
        raise ValueError(f"cell vector {axis} is periodic but has zero length")
    if len(periodic) == 0:
        open_basis = np.eye(3)
    elif len(periodic) == 1:
        a = periodic[0] / lengths[0]
        trial = np.eye(3)[np.argmin(np.abs(a))]
        u = trial - (trial @ a) * a
        u /= np.linalg.norm(u)
        open_basis = np.array([u, np.cross(a, u)])
    else:
        normal = np.cross(periodic[0], periodic[1])
        size = np.linalg.norm(normal)
        if not size > 1e-12 * lengths[0] * lengths[1]:
            raise ValueError("the two periodic cell vectors are parallel")
        open_basis = (normal / size)[None, :]
    coordinates = structure.positions @ open_basis.T
    extent = float(np.linalg.norm(np.ptp(coordinates, axis=0))) if len(coordinates) else 0.0
    length = extent + float(reach) + 1.0
    cell = structure.cell.copy()
    cell[~pbc] = length * open_basis
    return cell


def make_batch(structures, cells=None) -> dict:
    """Flatten a sequence of :class:`Structure` (or ASE ``Atoms``) into the five batch arrays
    (as a dict of keyword arguments for the compute functions). The structures must be
    periodic along all three cell vectors unless ``cells`` gives a replacement cell for each
    (as :func:`closed_cell` does for molecules, slabs and wires)."""
    structures = [as_structure(s) for s in structures]
    if cells is None:
        if not all(s.periodic for s in structures):
            raise ValueError("only fully periodic structures are supported")
        cells = [s.cell for s in structures]
    counts = np.fromiter((len(s) for s in structures), dtype=np.int64, count=len(structures))
    offsets = np.zeros(len(structures) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    return {
        "numbers": np.concatenate([s.numbers for s in structures]).astype(np.int32)
        if structures else np.zeros(0, np.int32),
        "positions": np.concatenate([s.positions for s in structures]).reshape(-1, 3)
        if structures else np.zeros((0, 3)),
        "cells": np.array(cells, dtype=np.float64).reshape(-1, 3, 3),
        "pbc": np.ones((len(structures), 3), dtype=np.int32),
        "offsets": offsets,
    }


def supercell(structure: Structure, reps=(2, 2, 2)) -> Structure:
    """Repeat a structure reps[k] times along lattice vector k (atoms of image 0 first)."""
    cell = structure.cell
    shifts = [np.array([i, j, k]) @ cell
              for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])]
    positions = np.concatenate([structure.positions + t for t in shifts])
    numbers = np.tile(structure.numbers, len(shifts))
    return Structure(numbers, positions, cell * np.asarray(reps, dtype=float)[:, None],
                     structure.pbc)


def diamond_si(reps=(1, 1, 1), a: float = 5.431) -> Structure:
    """Diamond-structure silicon: the 8-atom conventional cell repeated ``reps`` times."""
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.concatenate([fcc, fcc + 0.25])
    base = Structure(np.full(8, 14), frac * a, np.eye(3) * a)
    return supercell(base, reps)


def rock_salt(reps=(1, 1, 1), a: float = 5.64) -> Structure:
    """Rock-salt NaCl: 8-atom conventional cell (4 Na, 4 Cl) repeated ``reps`` times."""
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.concatenate([fcc, fcc + [0.5, 0, 0]])
    base = Structure([11] * 4 + [17] * 4, frac * a, np.eye(3) * a)
    return supercell(base, reps)


def water_box(n_molecules: int = 64, density: float = 1.0, seed: int = 0) -> Structure:
    """A liquid-water-like cubic box: rigid H2O molecules (O-H 0.9572 A, 104.52 deg) at random
    orientations on a jittered cubic lattice, sized for ``density`` g/cm^3."""
    rng = np.random.default_rng(seed)
    mass = 18.015 / 6.02214076e23  # g per molecule
    side = (n_molecules * mass / density) ** (1.0 / 3.0) * 1e8  # Angstrom
    per_axis = int(np.ceil(n_molecules ** (1.0 / 3.0)))
    spacing = side / per_axis
    sites = np.array([[i, j, k] for i in range(per_axis) for j in range(per_axis)
                      for k in range(per_axis)][:n_molecules], dtype=float)
    half = np.deg2rad(104.52) / 2
    local = np.array([[0, 0, 0], [0.9572 * np.sin(half), 0, 0.9572 * np.cos(half)],
                      [-0.9572 * np.sin(half), 0, 0.9572 * np.cos(half)]])
    numbers, positions = [], []
    for site in sites:
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        centre = (site + 0.5) * spacing + rng.uniform(-0.15, 0.15, 3) * spacing
        positions.append(local @ q.T + centre)
        numbers += [8, 1, 1]
    return Structure(numbers, np.concatenate(positions), np.eye(3) * side)
