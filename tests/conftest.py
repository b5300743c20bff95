"""Shared structures for the test suite. Each fixture returns a fresh
:class:`veltrane.Structure`; ``helpers.batches.batch_of(...)`` flattens structures into the five
arrays."""

import numpy as np
import pytest

from veltrane.structures import Structure, make_batch, diamond_si, rock_salt, water_box


@pytest.fixture
def si_diamond():
    """8-atom conventional diamond Si cell, a = 5.431 A."""
    return diamond_si()


@pytest.fixture
def nacl():
    """8-atom conventional rock-salt NaCl cell, a = 5.64 A."""
    return rock_salt()


@pytest.fixture
def water():
    """24 water molecules (72 atoms) in a cubic box at 1 g/cm^3."""
    return water_box(24, seed=3)


@pytest.fixture
def triclinic():
    """Skewed triclinic cell with three atoms of two species."""
    cell = np.array([[4.0, 0.0, 0.0], [1.7, 3.6, 0.0], [-0.9, 1.1, 3.9]])
    frac = np.array([[0.1, 0.2, 0.3], [0.55, 0.45, 0.6], [0.8, 0.9, 0.15]])
    return Structure([8, 1, 1], frac @ cell, cell)


@pytest.fixture
def mixed():
    """Skewed triclinic cell with five atoms of two species (O, H), two of them O."""
    cell = np.array([[4.1, 0.0, 0.0], [0.8, 3.9, 0.0], [-0.6, 0.5, 4.4]])
    frac = np.array([[0.05, 0.1, 0.2], [0.5, 0.45, 0.55], [0.85, 0.2, 0.6], [0.3, 0.7, 0.95],
                     [0.6, 0.9, 0.3]])
    return Structure([8, 1, 1, 8, 1], frac @ cell, cell)


@pytest.fixture
def tiny_cell():
    """One atom in a 2.2 A cubic cell: every usual cutoff spans several cells."""
    return Structure([6], [[0.3, 0.2, 0.1]], np.eye(3) * 2.2)


@pytest.fixture
def empty_batch():
    """A batch with no structures at all."""
    return make_batch([])
