"""Independent SOAP reference: expansion coefficients by direct numerical quadrature and the
power-spectrum layouts written out from their definitions.

Nothing here shares code or closed forms with the compiled expansion: neighbours come from a
brute-force image enumeration, harmonics from scipy, and the projections
    c^Z_nlm = int g_nl(|x|) Y_lm(x^) rho_Z(x) d^3x,   rho_Z(x) = sum_j g_j exp(-|x - v_j|^2/(2 s^2))
are integrated numerically: a Gauss-Legendre x trapezoid angular rule on spheres about the
centre, then Gauss-Legendre in r (Gaussian-type basis) or the basis's own grid (polynomial).
"""

import math

import numpy as np
from scipy.special import sph_harm_y

from helpers.reference import brute_force_pairs


def real_harmonics(l_max, points):
    """Orthonormal real spherical harmonics of the directions of `points` (P, 3), as a list over
    l of arrays (2l+1, P). Any orthonormal real basis gives the same power spectrum."""
    x, y, z = points.T
    r = np.sqrt(x * x + y * y + z * z)
    theta = np.arccos(np.clip(np.divide(z, r, out=np.ones_like(r), where=r > 0), -1, 1))
    phi = np.arctan2(y, x)
    out = []
    for l in range(l_max + 1):
        rows = []
        for m in range(-l, l + 1):
            ylm = sph_harm_y(l, abs(m), theta, phi)
            if m == 0:
                rows.append(ylm.real)
            elif m > 0:
                rows.append(math.sqrt(2) * (-1) ** m * ylm.real)
            else:
                rows.append(math.sqrt(2) * (-1) ** m * ylm.imag)
        out.append(np.array(rows))
    return out


def weight(options, r, is_self, species_index):
    g = 1.0
    if options.weighting_has_function:
        u = r / options.weighting_r0
        c, d, m = options.weighting_c, options.weighting_d, options.weighting_m
        if options.weighting_function == 1:
            g = c * (1 + 2 * u**3 - 3 * u**2) ** m if r <= options.weighting_r0 else 0.0
        elif options.weighting_function == 2:
            g = c / (d + u**m)
        else:
            g = c / (d + math.exp(-u))
    if is_self and options.weighting_has_w0:
        g = options.weighting_w0
    if options.species_weights:
        g *= options.species_weights[species_index]
    return g


def neighbours(structure, options):
    """Per centre atom: list of (vector, weight, species index) of every image within
    r_cut + sqrt(2 ln 1000) sigma."""
    cutoff = options.r_cut + math.sqrt(2 * math.log(1000)) * options.sigma
    pairs = brute_force_pairs(structure.positions, structure.cell, cutoff)
    index = {int(z): k for k, z in enumerate(options.species)}
    out = [[] for _ in range(len(structure))]
    for (i, j, *shift), v in pairs.items():
        s = index[int(structure.numbers[j])]
        r = float(np.linalg.norm(v))
        out[i].append((np.asarray(v), weight(options, r, i == j and shift == [0, 0, 0], s), s))
    return out


def _gto_radial(options, l, r):
    n = options.n_max
    alpha = np.asarray(options.alphas[l * n:(l + 1) * n])
    beta = np.asarray(options.betas[l * n * n:(l + 1) * n * n]).reshape(n, n)
    return beta @ (r[None, :] ** l * np.exp(-alpha[:, None] * r[None, :] ** 2))  # (N, P)


def angular_projection(structure, options, atom, radii, n_theta=48, n_phi=96):
    """rho[Z][l] arrays (R, 2l+1): the density of each species on the sphere of each radius,
    projected on Y_lm by a Gauss-Legendre (cos theta) x trapezoid (phi) rule."""
    ct, wt = np.polynomial.legendre.leggauss(n_theta)
    phi = np.arange(n_phi) * 2 * np.pi / n_phi
    st = np.sqrt(1 - ct**2)
    dirs = np.stack([np.outer(st, np.cos(phi)), np.outer(st, np.sin(phi)),
                     np.outer(ct, np.ones(n_phi))], -1).reshape(-1, 3)
    wdir = np.outer(wt, np.full(n_phi, 2 * np.pi / n_phi)).ravel()
    ylm = real_harmonics(options.l_max, dirs)
    kappa = 1 / (2 * options.sigma**2)
    dens = np.zeros((len(options.species), len(radii), len(dirs)))
    for v, g, s in neighbours(structure, options)[atom]:
        x = radii[:, None, None] * dirs[None, :, :] - v
        dens[s] += g * np.exp(-kappa * np.einsum("gpk,gpk->gp", x, x))
    return [[(dens[s] * wdir) @ ylm[l].T for l in range(options.l_max + 1)]
            for s in range(len(options.species))]


def coefficients_gto(structure, options, atom, points=120):
    """c[Z][l] arrays (N, 2l+1): int g_nl(r) rho_lm(r) r^2 dr by Gauss-Legendre on [0, R], R far
    beyond both the density (cutoff + 4 sigma) and the slowest basis Gaussian."""
    alpha_min = min(options.alphas)
    reach = max(options.r_cut + 3.72 * options.sigma + 4 * options.sigma,
                math.sqrt(40 / alpha_min))
    x, w = np.polynomial.legendre.leggauss(points)
    r = 0.5 * reach * (x + 1)
    w = 0.5 * reach * w
    rho = angular_projection(structure, options, atom, r)
    return [[(_gto_radial(options, l, r) * (w * r * r)) @ rho[s][l]
             for l in range(options.l_max + 1)] for s in range(len(options.species))]


def coefficients_grid(structure, options, atom):
    """c[Z][l] arrays (N, 2l+1) for the polynomial basis: the angular projection on each grid
    sphere, then the radial quadrature sum_k w_k r_k^2 R_n(r_k) rho_lm(r_k)."""
    grid = np.asarray(options.radial_grid)
    values = np.asarray(options.radial_values).reshape(options.n_max, len(grid))
    tk = np.asarray(options.radial_weights) * grid**2 * values  # (N, G)
    rho = angular_projection(structure, options, atom, grid, n_theta=64, n_phi=128)
    return [[tk @ rho[s][l] for l in range(options.l_max + 1)] for s in range(len(options.species))]


def coefficients(structure, options, atom):
    if options.radial_basis == 0:
        return coefficients_gto(structure, options, atom)
    return coefficients_grid(structure, options, atom)


def power_spectrum(c, options):
    """Features of coefficients c[Z][l] (N, 2l+1) in the layout of options.compression."""
    n_max, l_max = options.n_max, options.l_max
    pref = [math.pi * math.sqrt(8 / (2 * l + 1)) for l in range(l_max + 1)]
    species = range(len(c))
    out = []
    if options.compression == 1:
        total = [sum(c[s][l] for s in species) for l in range(l_max + 1)]
        for l in range(l_max + 1):
            for n in range(n_max):
                for k in range(n, n_max):
                    out.append(pref[l] * total[l][n] @ total[l][k])
    elif options.compression == 2:
        total = [sum(c[s][l] for s in species) for l in range(l_max + 1)]
        for s in species:
            for l in range(l_max + 1):
                for n in range(n_max):
                    for k in range(n_max):
                        out.append(pref[l] * c[s][l][n] @ total[l][k])
    elif options.compression == 3:
        for s in species:
            for l in range(l_max + 1):
                for n in range(n_max):
                    for k in range(n, n_max):
                        out.append(pref[l] * c[s][l][n] @ c[s][l][k])
    else:
        for s1 in species:
            for s2 in species:
                if s2 < s1:
                    continue
                for l in range(l_max + 1):
                    for n in range(n_max):
                        for k in range(n if s1 == s2 else 0, n_max):
                            out.append(pref[l] * c[s1][l][n] @ c[s2][l][k])
    return np.array(out)
