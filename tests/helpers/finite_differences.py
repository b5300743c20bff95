"""Central finite differences of a plain descriptor call, for checking analytic gradients.

`plain(batch) -> (R, F)` is the plain call on a batch dict (numbers, positions, cells, pbc,
offsets). Positions move one coordinate at a time; the strain is the homogeneous deformation
x -> (I + eps) x of every position and every cell vector."""

import numpy as np


def dense(index, grads, rows, atoms):
    """The sparse (index, gradients) pair as a dense (rows, atoms, 3, F) array."""
    out = np.zeros((rows, atoms) + grads.shape[1:])
    out[index[:, 0], index[:, 1]] = grads
    return out


def position_derivatives(plain, batch, h):
    """d plain / d positions[a, c] as (R, n_atoms, 3, F)."""
    n_atoms = len(batch["numbers"])
    columns = []
    for a in range(n_atoms):
        for c in range(3):
            plus, minus = dict(batch), dict(batch)
            plus["positions"] = batch["positions"].copy()
            minus["positions"] = batch["positions"].copy()
            plus["positions"][a, c] += h
            minus["positions"][a, c] -= h
            columns.append((plain(plus) - plain(minus)) / (2 * h))
    values = np.stack(columns, axis=1)  # (R, n_atoms * 3, F)
    return values.reshape(values.shape[0], n_atoms, 3, values.shape[-1])


def strained(batch, eps):
    b = dict(batch)
    deformation = np.eye(3) + eps
    b["positions"] = batch["positions"] @ deformation.T
    b["cells"] = batch["cells"] @ deformation.T
    return b


def strain_derivatives(plain, batch, h):
    """d plain / d eps[i, j] at eps = 0 as (R, 3, 3, F)."""
    out = None
    for i in range(3):
        for j in range(3):
            eps = np.zeros((3, 3))
            eps[i, j] = h
            d = (plain(strained(batch, eps)) - plain(strained(batch, -eps))) / (2 * h)
            if out is None:
                out = np.zeros((d.shape[0], 3, 3, d.shape[1]))
            out[:, i, j] = d
    return out
