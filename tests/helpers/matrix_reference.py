"""Independent numpy references for the matrix descriptor tests: a textbook Ewald energy of
point charges in a neutralising background, and the sine matrix written from its formula."""

import ctypes
import ctypes.util
import itertools
import math

import numpy as np
from scipy.special import erfc

# The C library's hypot, the one the compiled eigensolver calls: Python's math.hypot is a
# different implementation that differs in the last bit for some arguments.
_libm_hypot = ctypes.CDLL(ctypes.util.find_library("m")).hypot
_libm_hypot.restype, _libm_hypot.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]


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


# --- scalar references in the system's own evaluation order ---------------------------------
# Plain Python floats are IEEE doubles without fused multiply-add, and math.{sin, cos, exp,
# erfc, pow} are the C library's, so these functions predict the compiled results bit for bit.
# They are written from the formulas term by term (every G, every (i, j), no symmetry used).

def _dot(u, v):
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]


def _cell_vectors(cell):
    c = [float(x) for x in np.asarray(cell, dtype=float).ravel()]
    a = [c[0:3], c[3:6], c[6:9]]
    det = c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) + c[2] * (c[3] * c[7] - c[4] * c[6])
    # Columns of the inverse cell: cofactor rows over the determinant.
    b = []
    for k in range(3):
        p, q = a[(k + 1) % 3], a[(k + 2) % 3]
        b.append([(p[1] * q[2] - p[2] * q[1]) / det, (p[2] * q[0] - p[0] * q[2]) / det,
                  (p[0] * q[1] - p[1] * q[0]) / det])
    return a, b, det


def ewald_matrix_terms(numbers, positions, cell, accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0):
    """Ewald sum matrix summed term by term: every kept G in enumeration order (first axis
    outermost) with F(G) (cos(th_j - th_i) + sin(th_j - th_i)) formed from the per-atom cos and
    sin of th = G . r, and every translation of atom j for every ordered pair (i, j)."""
    a_vec, b_vec, det = _cell_vectors(cell)
    volume = abs(det)
    z = [float(x) for x in numbers]
    r = [[float(x) for x in p] for p in np.asarray(positions, dtype=float)]
    n = len(z)
    alpha = a if a > 0.0 else (n * w / (volume * volume)) ** (1.0 / 6.0) * math.sqrt(math.pi)
    r_c, g_c = r_cut, g_cut
    if r_c <= 0.0 and g_c <= 0.0:
        f = math.sqrt(-math.log(accuracy))
        g_c = 2.0 * alpha * f
        r_c = f / alpha

    wrapped = []
    for i in range(n):
        frac = [_dot(r[i], b_vec[k]) for k in range(3)]
        frac = [x - math.floor(x) for x in frac]
        wrapped.append([(frac[0] * a_vec[0][c] + frac[1] * a_vec[1][c]) + frac[2] * a_vec[2][c] for c in range(3)])

    two_pi = 2.0 * math.pi
    recip = [[0.0] * n for _ in range(n)]
    m = []
    for k in range(3):
        v = [two_pi * x for x in b_vec[k]]
        m.append(math.ceil(g_c / math.sqrt(_dot(v, v))))
    for i0 in range(-(m[0] + 1), m[0] + 2):
        for i1 in range(-(m[1] + 1), m[1] + 2):
            for i2 in range(-(m[2] + 1), m[2] + 2):
                g = [two_pi * ((i0 * b_vec[0][c] + i1 * b_vec[1][c]) + i2 * b_vec[2][c]) for c in range(3)]
                g2 = _dot(g, g)
                if not (1e-24 < g2 <= g_c * g_c):
                    continue
                factor = math.exp(-g2 / (4.0 * (alpha * alpha))) / g2
                theta = [_dot(g, r[i]) for i in range(n)]
                cs = [math.cos(t) for t in theta]
                sn = [math.sin(t) for t in theta]
                for i in range(n):
                    for j in range(n):
                        cos_d = cs[j] * cs[i] + sn[j] * sn[i]
                        sin_d = sn[j] * cs[i] - cs[j] * sn[i]
                        recip[i][j] += factor * (cos_d + sin_d)

    real = [[0.0] * n for _ in range(n)]
    reach = [r_c * math.sqrt(_dot(b_vec[k], b_vec[k])) + 0.01 for k in range(3)]
    for j in range(n):
        q = [_dot(r[j], b_vec[k]) for k in range(3)]
        ranges = [range(math.floor(q[k] - reach[k]), math.ceil(q[k] + reach[k])) for k in range(3)]
        for i in range(n):
            total = 0.0
            for t0 in ranges[0]:
                for t1 in ranges[1]:
                    for t2 in ranges[2]:
                        shift = [(t0 * a_vec[0][c] + t1 * a_vec[1][c]) + t2 * a_vec[2][c] for c in range(3)]
                        u = [(wrapped[i][c] - r[j][c]) + shift[c] for c in range(3)]
                        d2 = _dot(u, u)
                        if 1e-16 < d2 <= r_c * r_c:
                            d = math.sqrt(d2)
                            total += math.erfc(alpha * d) / d
            real[i][j] = total

    out = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            rec = 4.0 * math.pi / volume * z[i] * z[j] * recip[i][j]
            rea = z[i] * z[j] * real[i][j]
            if i != j:
                out[i, j] = rec + rea - math.pi * z[i] * z[j] / (volume * (alpha * alpha))
            else:
                out[i, j] = (0.5 * (rec + rea) - alpha * (z[i] * z[i]) / math.sqrt(math.pi)
                             - math.pi * (z[i] * z[i]) / (2.0 * volume * (alpha * alpha)))
    return out


def symmetric_eigenvalues_steps(matrix):
    """Householder tridiagonalisation and implicit-shift QL, step by step on Python floats."""
    a = [[float(x) for x in row] for row in np.asarray(matrix, dtype=float)]
    n = len(a)
    d, e = [0.0] * n, [0.0] * n
    for i in range(n - 1, 0, -1):
        l = i - 1
        scale = 0.0
        for k in range(l + 1):
            scale += abs(a[i][k])
        if scale == 0.0:
            e[i] = a[i][l]
            continue
        for k in range(l + 1):
            a[i][k] /= scale
        h = 0.0
        for k in range(l + 1):
            h += a[i][k] * a[i][k]
        f = a[i][l]
        g = -math.sqrt(h) if f > 0.0 else math.sqrt(h)
        e[i] = scale * g
        h -= f * g
        a[i][l] = f - g
        f = 0.0
        for j in range(l + 1):
            g = 0.0
            for k in range(j + 1):
                g += a[j][k] * a[i][k]
            for k in range(j + 1, l + 1):
                g += a[k][j] * a[i][k]
            e[j] = g / h
            f += e[j] * a[i][j]
        hh = f / (2.0 * h)
        for j in range(l + 1):
            f = a[i][j]
            g = e[j] - hh * f
            e[j] = g
            for k in range(j + 1):
                a[j][k] -= f * e[k] + g * a[i][k]
    e[0] = 0.0
    d = [a[i][i] for i in range(n)]
    for i in range(1, n):
        e[i - 1] = e[i]
    if n:
        e[n - 1] = 0.0
    for l in range(n):
        iterations = 0
        while True:
            m = l
            while m < n - 1:
                dd = abs(d[m]) + abs(d[m + 1])
                if abs(e[m]) + dd == dd:
                    break
                m += 1
            if m == l:
                break
            if iterations == 100:
                raise RuntimeError("symmetric eigensolver failed to converge")
            iterations += 1
            g = (d[l + 1] - d[l]) / (2.0 * e[l])
            r = _libm_hypot(g, 1.0)
            g = d[m] - d[l] + e[l] / (g + (r if g >= 0.0 else -r))
            s = c = 1.0
            p = 0.0
            for i in range(m - 1, l - 1, -1):
                f = s * e[i]
                b = c * e[i]
                if abs(f) >= abs(g):
                    c = g / f
                    r = _libm_hypot(c, 1.0)
                    e[i + 1] = f * r
                    s = 1.0 / r
                    c *= s
                else:
                    s = f / g
                    r = _libm_hypot(s, 1.0)
                    e[i + 1] = g * r
                    c = 1.0 / r
                    s *= c
                g = d[i + 1] - p
                r = (d[i] - g) * s + 2.0 * c * b
                p = s * r
                d[i + 1] = g + p
                g = c * r - b
            d[l] -= p
            e[l] = g
            e[m] = 0.0
    return d
