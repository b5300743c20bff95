"""Independent evaluations of the PyXtal-compatible descriptors, written from the textbook
definitions: the SO3 density projection by direct 3-D quadrature or by high-precision mpmath
sums, and the bispectrum by Wigner D-matrix contraction with sympy's Clebsch-Gordan
coefficients. Neighbours are given explicitly as displacement vectors from the centre."""

import math
from functools import lru_cache

import numpy as np
from numpy.polynomial.legendre import leggauss
from scipy.special import factorial, lpmv

# ---------------------------------------------------------------------------------- SO3


def overlap_matrix(n_max):
    """Overlap of (rc - r)^(a+2)/N_a under int_0^rc r^2 dr, in closed form."""
    a = np.arange(1, n_max + 1, dtype=float)[:, None]
    b = a.T
    num = np.sqrt((2 * a + 5) * (2 * a + 6) * (2 * a + 7) * (2 * b + 5) * (2 * b + 6) * (2 * b + 7))
    return num / ((a + b + 5) * (a + b + 6) * (a + b + 7))


def radial_functions(n_max, rc):
    """g_n(r) = sum_a W_na phi_a(r) with W = S^(-1/2) from a symmetric eigen-decomposition."""
    lam, vec = np.linalg.eigh(overlap_matrix(n_max))
    w = vec @ np.diag(lam ** -0.5) @ vec.T
    a = np.arange(1, n_max + 1, dtype=float)
    norm = np.sqrt(2 * rc ** (2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)))

    def g(r):
        r = np.asarray(r, float)
        phi = (rc - r[..., None]) ** (a + 2) / norm
        return phi @ w.T  # (..., n_max)

    return g, w


def complex_ylm(l, m, theta, phi):
    """Complex spherical harmonic with the Condon-Shortley phase (included by lpmv)."""
    mm = abs(m)
    norm = math.sqrt((2 * l + 1) / (4 * math.pi) * factorial(l - mm) / factorial(l + mm))
    y = norm * lpmv(mm, l, np.cos(theta)) * np.exp(1j * mm * phi)
    return y if m >= 0 else (-1) ** mm * np.conj(y)


def power_spectrum(c, n_max, l_max):
    """Rows p(n1, n2, l) = sum_m Re(c[n1,l,m] conj(c[n2,l,m])), n2 <= n1, l innermost."""
    row = []
    for n1 in range(n_max):
        for n2 in range(n1 + 1):
            for l in range(l_max + 1):
                row.append(sum((c[n1][l][m] * np.conj(c[n2][l][m])).real for m in range(2 * l + 1)))
    return np.array(row)


def so3_by_quadrature(vectors, weights, n_max, l_max, rc, alpha, n_r=80, n_theta=48, n_phi=96):
    """Power spectrum of rho(r) = sum_j w_j f_c(r_j) exp(-alpha |r - r_j|^2) projected on
    g_n(r) Y_lm(r^) over the ball |r| <= rc, with the normalisation sqrt(sqrt(8) pi / sqrt(2l+1))
    of each degree. Tensor-product Gauss quadrature in r, cos(theta) and uniform phi."""
    g, _ = radial_functions(n_max, rc)
    xr, wr = leggauss(n_r)
    r = (xr + 1) * rc / 2
    wr = wr * rc / 2
    xt, wt = leggauss(n_theta)
    theta = np.arccos(xt)
    phi = np.arange(n_phi) * 2 * np.pi / n_phi
    wp = 2 * np.pi / n_phi
    R, T, P = np.meshgrid(r, theta, phi, indexing="ij")
    points = np.stack([R * np.sin(T) * np.cos(P), R * np.sin(T) * np.sin(P), R * np.cos(T)], axis=-1)
    rho = np.zeros(R.shape)
    for v, w in zip(vectors, weights):
        d = np.linalg.norm(v)
        if not 0 < d < rc:
            continue
        fc = (math.cos(math.pi * d / rc) + 1) / 2
        rho += w * fc * np.exp(-alpha * np.sum((points - v) ** 2, axis=-1))
    measure = (wr * r**2)[:, None, None] * wt[None, :, None] * wp
    gr = g(r)  # (n_r, n_max)
    c = [[None] * (l_max + 1) for _ in range(n_max)]
    for l in range(l_max + 1):
        k = math.sqrt(math.sqrt(8) * math.pi / math.sqrt(2 * l + 1))
        ylm = [complex_ylm(l, m, T, P) for m in range(-l, l + 1)]
        for n in range(n_max):
            f = rho * measure * gr[:, n][:, None, None]
            for n_ in [n]:
                c[n_][l] = [k * np.sum(f * y) for y in ylm]
    return power_spectrum(c, n_max, l_max)


def so3_gauss_chebyshev_mp(vectors, weights, n_max, l_max, rc, alpha, digits=40):
    """The same projection with the radial integral as the Gauss-Chebyshev sum over
    Q = 10 (l_max + n_max + 1) nodes, every Gaussian and Bessel factor evaluated in mpmath at
    `digits` significant digits (i_l from its 0F1 series, valid for every argument)."""
    import mpmath as mp

    mp.mp.dps = digits
    _, w = radial_functions(n_max, rc)
    q_count = 10 * (l_max + n_max + 1)
    rc_m, alpha_m = mp.mpf(rc), mp.mpf(alpha)
    nodes = []
    for q in range(q_count):
        x = mp.cos((2 * q + 1) * mp.pi / (2 * q_count))
        rq = (x + 1) * rc_m / 2
        omega = mp.sqrt(1 - x * x) * rq**2 * (mp.pi / q_count) * (rc_m / 2)
        a = np.arange(1, n_max + 1)
        norm = [mp.sqrt(2 * rc_m ** (2 * k + 7) / ((2 * k + 5) * (2 * k + 6) * (2 * k + 7))) for k in a]
        phi = [(rc_m - rq) ** (k + 2) / nk for k, nk in zip(a, norm)]
        g = [sum(mp.mpf(w[n, i]) * phi[i] for i in range(n_max)) for n in range(n_max)]
        nodes.append((rq, omega, g))

    def i_l(l, z):
        return mp.sqrt(mp.pi) / (2 ** (l + 1) * mp.gamma(l + mp.mpf(3) / 2)) * z**l * mp.hyp0f1(l + mp.mpf(3) / 2, z * z / 4)

    c = [[[mp.mpc(0)] * (2 * l + 1) for l in range(l_max + 1)] for _ in range(n_max)]
    for v, wt in zip(vectors, weights):
        v = [mp.mpf(float(t)) for t in v]
        r = mp.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
        if not 0 < r < rc_m:
            continue
        theta = mp.acos(v[2] / r)
        ph = mp.atan2(v[1], v[0])
        fc = (mp.cos(mp.pi * r / rc_m) + 1) / 2
        for l in range(l_max + 1):
            k = mp.sqrt(mp.sqrt(8) * mp.pi / mp.sqrt(2 * l + 1))
            integrals = [mp.mpf(0)] * n_max
            for rq, omega, g in nodes:
                term = omega * mp.exp(-alpha_m * (r * r + rq * rq)) * i_l(l, 2 * alpha_m * r * rq)
                for n in range(n_max):
                    integrals[n] += term * g[n]
            for m in range(-l, l + 1):
                y = complex(complex_ylm(l, m, float(theta), float(ph)))
                for n in range(n_max):
                    c[n][l][m + l] += 4 * mp.pi * wt * fc * k * integrals[n] * mp.mpc(y.real, y.imag)
    c = [[[complex(x) for x in cl] for cl in cn] for cn in c]
    return power_spectrum(c, n_max, l_max)


# ---------------------------------------------------------------------------- bispectrum


@lru_cache(maxsize=None)
def cg_table(j1, j2, j):
    """Clebsch-Gordan coefficients <j1/2 M1; j2/2 M2 | j/2 M> from sympy, indexed by
    (M1, M2) offsets from -j1/2 and -j2/2 (doubled units as in the descriptor)."""
    from sympy import Rational
    from sympy.physics.quantum.cg import CG

    table = {}
    for i1 in range(j1 + 1):
        for i2 in range(j2 + 1):
            m1 = Rational(2 * i1 - j1, 2)
            m2 = Rational(2 * i2 - j2, 2)
            m = m1 + m2
            if abs(m) > Rational(j, 2):
                continue
            value = float(CG(Rational(j1, 2), m1, Rational(j2, 2), m2, Rational(j, 2), m).doit())
            table[(i1, i2)] = value
    return table


def wigner_d(u, j):
    """Spin-j/2 representation of the SU(2) matrix u on homogeneous polynomials of degree j
    in (x, y), basis x^(j-i) y^i / sqrt((j-i)! i!), i = 0..j (from M = j/2 down to -j/2, then
    reversed so that index i corresponds to M = (2i - j)/2)."""
    from numpy.polynomial import polynomial as poly

    d = np.zeros((j + 1, j + 1), complex)
    # (x, y) -> (u00 x + u10 y, u01 x + u11 y); polynomials in t = y/x with x^j factored out.
    px = np.array([u[0, 0], u[1, 0]])
    py = np.array([u[0, 1], u[1, 1]])
    for i in range(j + 1):  # column: basis function x^(j-i) y^i
        p = np.array([1.0 + 0j])
        for _ in range(j - i):
            p = poly.polymul(p, px)
        for _ in range(i):
            p = poly.polymul(p, py)
        p = np.pad(p, (0, j + 1 - len(p)))
        for k in range(j + 1):  # row: coefficient of x^(j-k) y^k
            d[k, i] = p[k] * math.sqrt(math.factorial(j - k) * math.factorial(k)) / math.sqrt(
                math.factorial(j - i) * math.factorial(i))
    return d[::-1, ::-1]


def cayley_klein(v, cutoff, rmin0, rfac0):
    rho = np.linalg.norm(v)
    theta0 = (rho - rmin0) * rfac0 * math.pi / (cutoff - rmin0)
    x, y, z = v / rho
    a = math.cos(theta0) - 1j * z * math.sin(theta0)
    b = (y - 1j * x) * math.sin(theta0)
    return np.array([[a, b], [-np.conj(b), np.conj(a)]])


def bispectrum_by_wigner(vectors, weights, pair_cutoffs, triples, two_j_max, self_weight=1.0, rmin0=0.0,
                         rfac0=1.0, normalize_u=False):
    """B(j1, j2, j) = sum conj(U_j) (C C U_j1 U_j2) for U_j = self_weight 1 + sum_k f_k w_k D^j(u_k)."""
    u_tot = [self_weight * np.eye(j + 1, dtype=complex) for j in range(two_j_max + 1)]
    for v, w, rc in zip(vectors, weights, pair_cutoffs):
        rho = np.linalg.norm(v)
        if rho > rc:
            continue
        f = 1.0 if rho <= rmin0 else (math.cos((rho - rmin0) * math.pi / (rc - rmin0)) + 1) / 2
        u = cayley_klein(np.asarray(v, float), rc, rmin0, rfac0)
        for j in range(two_j_max + 1):
            u_tot[j] = u_tot[j] + f * w * wigner_d(u, j)
    if normalize_u:
        u_tot = [4 * math.pi / math.sqrt(j + 1) * u for j, u in enumerate(u_tot)]
    row = []
    for j1, j2, j in triples:
        if (j1 + j2 + j) % 2:
            row.append(0.0)
            continue
        cg = cg_table(j1, j2, j)
        coupled = np.zeros((j + 1, j + 1), complex)
        for (a1, a2), ca in cg.items():
            ma = a1 + a2 - (j1 + j2 - j) // 2
            for (b1, b2), cb in cg.items():
                mb = b1 + b2 - (j1 + j2 - j) // 2
                coupled[ma, mb] += ca * cb * u_tot[j1][a1, b1] * u_tot[j2][a2, b2]
        row.append(np.sum(np.conj(u_tot[j]) * coupled).real)
    return np.array(row)
