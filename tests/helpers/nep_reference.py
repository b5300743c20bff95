"""Independent numpy evaluation of the NEP radial descriptors and three-body invariants.

Radial functions are evaluated with numpy's Chebyshev series; the three-body invariant of order
l is evaluated directly from its meaning as a sum over neighbour pairs (j, k) of
g_n(r_ij) g_n(r_ik) P_l(cos theta_jk), without any spherical harmonics.

Normalisation, derived once. The file's three-body block is sum_m w_lm |a_lm|^2 with
a_lm = sum_j g_n(r_ij) F_lm(cos theta_j) (u_x + i u_y)^m, where F_lm is d^m P_l / dc^m up to a
constant. With Y_lm = N_lm P_l^m(cos theta) e^{i m phi} and the addition theorem
sum_{m=-l..l} Y_lm(u_j) Y_lm(u_k)^* = (2l + 1)/(4 pi) P_l(u_j . u_k), the weights w_lm are
exactly those that turn sum_m w_lm |a_lm|^2 into sum_{m=-l..l} |sum_j g_j Y_lm(u_j)|^2, so

    block_l[n] = (2l + 1)/(4 pi) * sum_{j,k} g_n(r_ij) g_n(r_ik) P_l(u_ij . u_ik)

(j = k included). For l = 1: w = 3/(4 pi) = 0.238732414637843 and F_10 = c, F_11 = 1, so the
block is 3/(4 pi) |sum_j g_j u_j|^2, which is the formula above with P_1(x) = x.
"""

import numpy as np
from numpy.polynomial import chebyshev, legendre

from helpers.reference import brute_force_pairs


def radial_functions(r, rc, coefficients):
    """sum_k c[n, k] f_k(r) for every n, f_k = (T_k(x) + 1)/2 f_c, f_0 = f_c."""
    fc = 0.5 * (1.0 + np.cos(np.pi * r / rc))
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    K = coefficients.shape[1]
    f = np.array([(chebyshev.chebval(x, np.eye(K)[k]) + 1.0) / 2.0 * fc for k in range(K)])
    f[0] = fc
    return coefficients @ f


def nep_reference(structure, params):
    """(radial, three_body) before scaling: radial (N, n_max_R + 1), three_body
    (N, l_max, n_max_A + 1)."""
    species = params["species"]
    types = np.array([species.index(z) for z in structure.numbers])
    rc_r, rc_a = params["rc_radial"], params["rc_angular"]
    radial_c, angular_c = params["radial"], params["angular"]
    l_max = params["l_max"]
    cutoff = max(rc_r.max(), rc_a.max())
    pairs = brute_force_pairs(structure.positions, structure.cell, cutoff)
    N = len(structure)
    radial = np.zeros((N, radial_c.shape[0]))
    three_body = np.zeros((N, l_max, angular_c.shape[0]))
    for i in range(N):
        units, gs = [], []
        for (ci, j, *_), v in pairs.items():
            if ci != i:
                continue
            r = np.linalg.norm(v)
            if r == 0.0:
                continue
            ti, tj = types[i], types[j]
            rc = 0.5 * (rc_r[ti] + rc_r[tj])
            if r < rc:
                radial[i] += radial_functions(r, rc, radial_c[:, :, ti, tj])
            rc = 0.5 * (rc_a[ti] + rc_a[tj])
            if r < rc:
                gs.append(radial_functions(r, rc, angular_c[:, :, ti, tj]))
                units.append(v / r)
        if not units or l_max == 0:
            continue
        g = np.array(gs)                      # (neighbours, n)
        cosines = np.clip(np.array(units) @ np.array(units).T, -1.0, 1.0)
        for l in range(1, l_max + 1):
            P = legendre.legval(cosines, np.eye(l + 1)[l])
            three_body[i, l - 1] = (2 * l + 1) / (4 * np.pi) * np.einsum("jn,jk,kn->n", g, P, g)
    return radial, three_body
