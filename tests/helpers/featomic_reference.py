"""Independent numpy constructions for the Featomic-compatible tests: the orthonormal GTO radial
functions (overlaps by quadrature, Löwdin by numpy's eigensolver), real spherical harmonics from
scipy's complex ones, a compiled driver for the internal special functions, and brute-force
periodic neighbours."""

import subprocess

import numpy as np
import pytest

from helpers.drivers import cpp_driver
from scipy import special



def gauss_legendre(a, b, n):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (b - a) * x + 0.5 * (b + a), 0.5 * (b - a) * w


def gto_basis(n_functions, radius):
    """(sigmas, C) with R_j(x) = sum_a C[a, j] x^a exp(-x^2 / (2 sigma_a^2)) orthonormal under
    int R_i R_j x^2 dx; the overlap is integrated numerically, not from the closed form."""
    sig = np.array([radius * max(1.0, np.sqrt(n)) / n_functions for n in range(n_functions)])
    x, w = gauss_legendre(0.0, 12.0 * sig.max(), 400)
    raw = np.array([x ** a * np.exp(-x ** 2 / (2 * s ** 2)) for a, s in enumerate(sig)])
    raw /= np.sqrt((raw ** 2 * x ** 2 * w).sum(axis=1))[:, None]
    overlap = (raw * x ** 2 * w) @ raw.T
    val, vec = np.linalg.eigh(overlap)
    inv_sqrt = vec @ np.diag(val ** -0.5) @ vec.T
    norm = np.array([np.sqrt(2.0 / (special.gamma(a + 1.5) * s ** (2 * a + 3))) for a, s in enumerate(sig)])
    return sig, norm[:, None] * inv_sqrt


def radial_functions(sig, coeffs, x):
    x = np.asarray(x, float)
    raw = np.array([x ** a * np.exp(-x ** 2 / (2 * s ** 2)) for a, s in enumerate(sig)])
    return coeffs.T @ raw


def real_harmonics(max_l, vectors):
    """Y[l(l+1)+m] without the Condon-Shortley phase, from scipy's complex harmonics."""
    v = np.atleast_2d(vectors)
    r = np.linalg.norm(v, axis=1)
    theta = np.arccos(np.clip(v[:, 2] / r, -1, 1))
    phi = np.arctan2(v[:, 1], v[:, 0])
    out = np.zeros((len(v), (max_l + 1) ** 2))
    for l in range(max_l + 1):
        for m in range(-l, l + 1):
            y = special.sph_harm_y(l, abs(m), theta, phi) * (-1) ** abs(m)  # remove the CS phase
            if m == 0:
                val = y.real
            elif m > 0:
                val = np.sqrt(2) * y.real
            else:
                val = np.sqrt(2) * y.imag
            out[:, l * l + l + m] = val
    return out


def periodic_neighbours(positions, cell, cutoff):
    """Every (i, j, shift, vector) with |r_j + shift.cell - r_i| <= cutoff, brute force."""
    positions = np.asarray(positions, float)
    inv = np.linalg.inv(cell)
    reach = np.ceil(cutoff * np.linalg.norm(inv, axis=0)).astype(int) + 2
    out = []
    for i, ri in enumerate(positions):
        for j, rj in enumerate(positions):
            for a in range(-reach[0], reach[0] + 1):
                for b in range(-reach[1], reach[1] + 1):
                    for c in range(-reach[2], reach[2] + 1):
                        v = rj + np.array([a, b, c]) @ cell - ri
                        if v @ v <= cutoff ** 2:
                            out.append((i, j, (a, b, c), v))
    return out


@pytest.fixture(scope="session")
def featomic_driver(tmp_path_factory):
    exe = cpp_driver("featomic_dump", tmp_path_factory.mktemp("cpp"))

    def run(lines):
        out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True,
                             text=True, check=True).stdout.splitlines()
        return [line[6:] if line.startswith("error ") else np.array(line.split(), float)
                for line in out]

    return run
