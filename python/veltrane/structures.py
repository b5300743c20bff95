"""Small periodic structures and the flattened batch layout the compiled module takes.

A batch is five arrays: ``numbers`` (int32, N), ``positions`` (float64, N x 3, Angstrom),
``cells`` (float64, S x 3 x 3, rows are lattice vectors), ``pbc`` (int32, S x 3, all ones) and
``offsets`` (int64, S + 1): structure s owns atoms offsets[s] .. offsets[s+1]-1.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass
class Structure:
    numbers: np.ndarray   # (n,) int32 atomic numbers
    positions: np.ndarray  # (n, 3) Cartesian positions, Angstrom
    cell: np.ndarray      # (3, 3) lattice vectors as rows, Angstrom

    def __post_init__(self):
        self.numbers = np.asarray(self.numbers, dtype=np.int32).reshape(-1)
        self.positions = np.asarray(self.positions, dtype=np.float64).reshape(-1, 3)
        self.cell = np.asarray(self.cell, dtype=np.float64).reshape(3, 3)

    def __len__(self):
        return len(self.numbers)

    @classmethod
    def from_ase(cls, atoms) -> "Structure":
        """A structure from an ASE ``Atoms`` object (atomic numbers, Cartesian positions and
        cell rows, in Angstrom). The descriptors treat every structure as periodic along all
        three cell vectors, so the ``pbc`` flags of ``atoms`` must all be set."""
        if not all(bool(flag) for flag in atoms.get_pbc()):
            raise ValueError("only fully periodic structures are supported")
        return cls(atoms.get_atomic_numbers(), atoms.get_positions(), atoms.get_cell()[:])

    def batch(self) -> dict:
        """This structure alone as a batch (keyword arguments of the compute functions)."""
        return make_batch([self])


def make_batch(structures) -> dict:
    """Flatten a sequence of :class:`Structure` (or ASE ``Atoms``) into the five batch arrays
    (as a dict of keyword arguments for the compute functions)."""
    structures = [s if isinstance(s, Structure) else Structure.from_ase(s) for s in structures]
    counts = [len(s) for s in structures]
    offsets = np.zeros(len(structures) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum(counts)
    return {
        "numbers": np.concatenate([s.numbers for s in structures]).astype(np.int32)
        if structures else np.zeros(0, np.int32),
        "positions": np.concatenate([s.positions for s in structures]).reshape(-1, 3)
        if structures else np.zeros((0, 3)),
        "cells": np.array([s.cell for s in structures], dtype=np.float64).reshape(-1, 3, 3),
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
    return Structure(numbers, positions, cell * np.asarray(reps, dtype=float)[:, None])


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
