"""Small structures shared by the PyXtal-compatible descriptor tests."""

import numpy as np


def cluster(displacements, numbers, box=30.0):
    """Atom 0 at the centre of a large cubic cell, the others at the given displacements from
    it; the cell is large enough that no periodic image comes within any cutoff used."""
    positions = np.vstack([[0.0, 0.0, 0.0], np.asarray(displacements, float).reshape(-1, 3)]) + box / 2
    return dict(numbers=np.asarray(numbers, np.int32), positions=positions, cells=np.eye(3)[None] * box,
                pbc=np.ones((1, 3), np.int32), offsets=np.array([0, len(numbers)], np.int64))


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


DISPLACEMENTS = np.array([[1.1, 0.3, -0.4], [-0.5, 1.6, 0.9], [0.2, -0.7, -2.1]])
NUMBERS = [14, 8, 1, 8]
