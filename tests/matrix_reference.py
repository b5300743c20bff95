"""Independent numpy references for the matrix descriptor tests: a textbook Ewald energy of
point charges in a neutralising background, and the sine matrix written from its formula."""

import itertools
import math

import numpy as np
from scipy.special import erfc


def ewald_energy(charges, positions, cell, alpha, r_cut, g_cut):
    """Electrostatic energy (e^2/Angstrom) of point charges plus a uniform neutralising
    background, by the Ewald split with screening ``alpha`` summed to ``r_cut`` / ``g_cut``.
    Real space: explicit images; reciprocal space: |S(G)|^2 with the complex structure factor."""
    q = np.asarray(charges, dtype=float)
    r = np.asarray(positions, dtype=float)
    cell = np.asarray(cell, dtype=float)
    volume = abs(np.linalg.det(cell))
    recip = 2 * np.pi * np.linalg.inv(cell).T  # rows: reciprocal lattice vectors

    # Real space: every image within r_cut of every pair (i, j), i == j without L = 0.
    reach = [int(math.ceil(r_cut * np.linalg.norm(recip[k]) / (2 * np.pi))) + 2 for k in range(3)]
    shifts = np.array(list(itertools.product(*(range(-m, m + 1) for m in reach)))) @ cell
    d = r[:, None, None, :] - r[None, :, None, :] + shifts[None, None, :, :]
    dist = np.linalg.norm(d, axis=-1)
    keep = (dist > 1e-10) & (dist <= r_cut)
    pair = np.where(keep, erfc(alpha * np.where(keep, dist, 1.0)) / np.where(keep, dist, 1.0), 0.0)
    e_real = 0.5 * np.einsum("i,j,ijl->", q, q, pair)

    # Reciprocal space.
    m = [int(math.ceil(g_cut / np.linalg.norm(recip[k]))) + 1 for k in range(3)]
    ks = np.array(list(itertools.product(*(range(-mk, mk + 1) for mk in m))))
    g = ks @ recip
    g2 = np.einsum("ij,ij->i", g, g)
    sel = (g2 > 1e-20) & (g2 <= g_cut * g_cut)
    g, g2 = g[sel], g2[sel]
    structure_factor = np.exp(1j * (g @ r.T)) @ q
    e_recip = (2 * np.pi / volume) * np.sum(np.exp(-g2 / (4 * alpha**2)) / g2 * np.abs(structure_factor) ** 2)

    e_self = -alpha / math.sqrt(math.pi) * np.sum(q * q)
    e_background = -math.pi * np.sum(q) ** 2 / (2 * volume * alpha**2)
    return e_real + e_recip + e_self + e_background


def sine_matrix(numbers, positions, cell, exponent):
    """Sine matrix from its definition: Z_i Z_j / |sum_k sin^2(pi f_k) a_k| with f the
    fractional coordinates of r_i - r_j, and 0.5 Z_i^exponent on the diagonal."""
    z = np.asarray(numbers, dtype=float)
    r = np.asarray(positions, dtype=float)
    cell = np.asarray(cell, dtype=float)
    frac = (r[:, None, :] - r[None, :, :]) @ np.linalg.inv(cell)
    v = np.sin(np.pi * frac) ** 2 @ cell
    norm = np.linalg.norm(v, axis=-1)
    with np.errstate(divide="ignore"):
        m = np.where(norm > 1e-14, np.outer(z, z) / norm, 0.0)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m
