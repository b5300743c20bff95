"""Independent numpy/scipy evaluation of the C00PS-MLFF descriptors: zeros of j_l bracketed on a
fine grid and refined by brentq, normalisers from the closed form
int_0^rc j_l(z r/rc)^2 r^2 dr = rc^3 j_(l+1)(z)^2 / 2 (z a zero of j_l), neighbours by brute
force, and the angular block as the matrix form G^T P G of the double sum over neighbour pairs."""

import numpy as np
from scipy.optimize import brentq
from scipy.special import eval_legendre, spherical_jn

from helpers.reference import brute_force_pairs


def bessel_zeros(l, count):
    """First ``count`` positive zeros of j_l."""
    upper = (count + l + 8) * np.pi
    grid = np.linspace(1e-3, upper, int(upper * 40))
    values = spherical_jn(l, grid)
    brackets = np.nonzero(values[:-1] * values[1:] < 0)[0][:count]
    return np.array([brentq(lambda t: spherical_jn(l, t), grid[i], grid[i + 1], xtol=1e-15, rtol=1e-15)
                     for i in brackets])


def basis(n_radial, l_max, r_cut):
    zeros = [bessel_zeros(l, n_radial) for l in range(l_max + 1)]
    limit = min(z[-1] for z in zeros)
    counts = [max(1, int(np.sum(z <= limit * (1 + 1e-12)))) for z in zeros]
    norms = [r_cut ** 1.5 * np.abs(spherical_jn(l + 1, zeros[l][:counts[l]])) / np.sqrt(2.0)
             for l in range(l_max + 1)]
    return zeros, counts, norms


def cutoff(code, r, r_cut):
    r = np.asarray(r, float)
    if code == 0:
        f = 0.5 * (np.cos(np.pi * r / r_cut) + 1)
    elif code == 1:
        w = 4 * r / r_cut - 3
        f = np.where(w < -1, 1.0, np.where(w < 1, (w ** 3 - 3 * w + 2) / 4, 0.0))
    else:
        ri = r_cut - 0.5 if r_cut > 0.5 else r_cut / 2
        f = np.where(r <= ri, 1.0,
                     (2 * r * r + r_cut ** 2 - 3 * ri ** 2) * (r_cut ** 2 - r * r) ** 2 / (r_cut ** 2 - ri ** 2) ** 3)
        if code == 3:
            f = f / (1 + (r / 2) ** 7)
    return np.where(r > r_cut, 0.0, f)


def rows(structure, species, *, r_cut=6.0, n_radial=8, l_max=4, cutoff_function=0, include_radial=True,
         include_angular=True, normalize_radial=False, normalize_angular=False, super_vector=False,
         radial_weight=1.0, angular_weight=1.0, exclude_self_interaction=True):
    zeros, counts, norms = basis(n_radial, l_max, r_cut)
    pairs = brute_force_pairs(structure.positions, structure.cell, r_cut)
    n_s = len(species)
    channel = {z: k for k, z in enumerate(species)}
    out = []
    for i in range(len(structure)):
        vec = np.array([v for (a, j, *_), v in pairs.items() if a == i and v @ v > 1e-24]).reshape(-1, 3)
        nbr = [j for (a, j, *_), v in pairs.items() if a == i and v @ v > 1e-24]
        ch = np.array([channel[structure.numbers[j]] for j in nbr], int)
        r = np.linalg.norm(vec, axis=1)
        fc = cutoff(cutoff_function, r, r_cut)
        blocks_r, blocks_a = [], []
        cos = np.clip(vec @ vec.T / np.outer(r, r), -1, 1) if len(r) else np.zeros((0, 0))
        for l in range(l_max + 1 if include_angular else 1):
            c = counts[l]
            g = np.zeros((len(r), n_s * c))
            for k in range(len(r)):
                g[k, ch[k] * c:(ch[k] + 1) * c] = spherical_jn(l, zeros[l][:c] * r[k] / r_cut) * fc[k] / norms[l]
            if l == 0:
                blocks_r.append(g.sum(axis=0) / np.sqrt(4 * np.pi))
            if include_angular:
                p = eval_legendre(l, cos) * (2 * l + 1) / (4 * np.pi)
                if exclude_self_interaction:
                    np.fill_diagonal(p, 0.0)
                a = np.sqrt(8 * np.pi ** 2 / (2 * l + 1)) * (g.T @ p @ g)
                blocks_a.append(a[np.triu_indices(n_s * c)])
        radial = blocks_r[0] if include_radial else np.zeros(0)
        angular = np.concatenate(blocks_a) if include_angular else np.zeros(0)
        if normalize_radial and radial @ radial > 1e-20:
            radial = radial / np.linalg.norm(radial)
        if normalize_angular and angular @ angular > 1e-20:
            angular = angular / np.linalg.norm(angular)
        if super_vector:
            radial, angular = radial * np.sqrt(radial_weight), angular * np.sqrt(angular_weight)
        row = np.concatenate([radial, angular])
        if super_vector and row @ row > 1e-20:
            row = row / np.linalg.norm(row)
        out.append(row)
    return np.array(out)
