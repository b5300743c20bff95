"""Independent numpy evaluation of MLIP-4 scalar basis functions: moment tensors built as full
numpy arrays from a brute-force neighbour list, contracted with einsum."""

import string

import numpy as np
from numpy.polynomial import chebyshev

from helpers.reference import brute_force_pairs


def chebyshev_basis(d, B, mindist, maxdist):
    """(d - maxdist)^2 T_k(xi), zero from maxdist on."""
    if d >= maxdist:
        return np.zeros(B)
    xi = (2 * d - (maxdist + mindist)) / (maxdist - mindist)
    return np.array([(d - maxdist) ** 2 * chebyshev.chebval(xi, np.eye(B)[k]) for k in range(B)])


def moment_tensors(structure, species, coeffs, radial, max_rank, scaling=1.0):
    """M[atom][mu][nu]: sum over neighbours of R_mu(d) u^(x nu), as arrays of shape (3,)*nu.
    ``radial(d)`` gives the B basis values; coeffs has shape (S, S, F, B)."""
    S, _, F, B = coeffs.shape
    maxdist = radial.maxdist
    pairs = brute_force_pairs(structure.positions, structure.cell, maxdist)
    out = []
    for i in range(len(structure)):
        si = species.index(structure.numbers[i])
        M = [[np.zeros((3,) * nu) for nu in range(max_rank + 1)] for _ in range(F)]
        for (ci, j, *shift), v in pairs.items():
            if ci != i or (j == i and shift == [0, 0, 0]):
                continue
            d = np.linalg.norm(v)
            sj = species.index(structure.numbers[j])
            Z = radial(d)
            u = v / d
            for mu in range(F):
                R = scaling * coeffs[si, sj, mu] @ Z
                t = np.array(R)
                for nu in range(max_rank + 1):
                    M[mu][nu] = M[mu][nu] + t
                    t = np.multiply.outer(t, u)
        out.append(M)
    return out


def contract(M, mus, A):
    """Full contraction of the scalar basis function (mus, A) of one atom's tensors M."""
    A = np.asarray(A)
    k = len(mus)
    letters = iter(string.ascii_letters)
    subs = [[] for _ in range(k)]
    for i in range(k):
        for j in range(i + 1, k):
            for _ in range(A[i, j]):
                c = next(letters)
                subs[i].append(c)
                subs[j].append(c)
    assert all(len(subs[i]) == A[i, i] for i in range(k)), "not a scalar"
    expr = ",".join("".join(s) for s in subs) + "->"
    return float(np.einsum(expr, *[M[mus[i]][A[i, i]] for i in range(k)]))


class Radial:
    def __init__(self, fn, maxdist):
        self.fn, self.maxdist = fn, maxdist

    def __call__(self, d):
        return self.fn(d)
