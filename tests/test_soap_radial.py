"""SOAP radial values across the whole range of neighbour distances, against closed forms
evaluated in 30-digit arithmetic (mpmath).

One oxygen centre with one hydrogen neighbour in a cell too large for periodic images: the row
of the oxygen has three blocks that are known in closed form. With rho_nl(r) the radial factor
of the basis after its transform (Gaussian-type: pi sqrt(pi) sum_n' beta[l][n][n'] A_ln'
exp(-B_ln' r^2); polynomial: 4 pi r^-l sum_k T[k][n] e^(-(r_k^2 + r^2) kappa) i_l(2 r_k r kappa))
and the addition theorem sum_m Y~_lm(v)^2 = r^(2l) (2l + 1) / (4 pi):
    O-O  (l = 0 only)  Pi_0 c_n c_n'          with c_n = rho_n0(0) Y_00   (the centre's own entry)
    O-H  (l = 0 only)  Pi_0 c_n rho_n'0(r) Y_00
    H-H                Pi_l rho_nl(r) rho_n'l(r) r^(2l) (2l + 1) / (4 pi)
The distances run from close to the centre out to the edge of the neighbour search, where the
Gaussians' exponentials are many orders of magnitude below one (and, for a narrow sigma, under-
flow), so every value the radial kernels' exponentials take part in is checked to rounding.
"""

import math

import mpmath
import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from veltrane.soap_basis import make_soap_options
from veltrane.structures import Structure

EPS = 2.0**-52
GAUSSIAN_TAIL = 3.7169221888498383  # the neighbour search reaches r_cut + this * sigma
CELL = 60.0


def pair(r, seed):
    """O at the cell's centre, H about r away in a random direction, and the exact distance of
    the two doubles (their difference is exact: both coordinates lie within a factor 2)."""
    u = np.random.default_rng(seed).normal(size=3)
    centre = np.full(3, CELL / 2)
    h = centre + r * u / np.linalg.norm(u)
    with mpmath.workdps(30):
        exact = mpmath.sqrt(mpmath.fsum((mpmath.mpf(a) - mpmath.mpf(b)) ** 2 for a, b in zip(h, centre)))
    return Structure([8, 1], [centre, h], np.eye(3) * CELL), exact


def polynomial_options(sigma, l_max):
    # A grid of our own on [1, 8] (so that the Bessel argument 2 r_k r kappa stays >= 4 for the
    # distances below, where the upward recurrence is accurate to rounding) with positive radial
    # values: the sums over the grid then have no cancellation of their own.
    options = make_soap_options([8, 1], r_cut=8.0, n_max=3, l_max=l_max, sigma=sigma,
                                basis="polynomial")
    grid = np.linspace(1.0, 8.0, 13)
    options.radial_grid = grid.tolist()
    options.radial_weights = (0.5 + 0.01 * np.arange(13)).tolist()
    options.radial_values = np.array([1.5 + np.cos((n + 1) * grid / 3) for n in range(3)]).ravel().tolist()
    return options


def radial_terms(options, r):
    """rho_nl(r) for every (l, n) as a list of (term, size) pairs (mpf): the caller sums the
    terms, and the sizes give the rounding the sum can carry -- each term's magnitude times
    1 + |its exponent|, since the exponent (formed from the rounded r^2 or r) enters the
    exponential with that condition number."""
    n_max, l_max = options.n_max, options.l_max
    kappa = 1 / (2 * mpmath.mpf(options.sigma) ** 2)
    r = mpmath.mpf(r)
    terms = {}
    if options.radial_basis == 0:
        alphas, betas = options.alphas, options.betas
        for l in range(l_max + 1):
            for n in range(n_max):
                row = []
                for q in range(n_max):
                    alpha = mpmath.mpf(alphas[l * n_max + q])
                    a = kappa**l * (kappa + alpha) ** (-(l + mpmath.mpf(3) / 2))
                    b = alpha * kappa / (kappa + alpha)
                    beta = mpmath.mpf(betas[(l * n_max + n) * n_max + q])
                    term = mpmath.pi * mpmath.sqrt(mpmath.pi) * beta * a * mpmath.exp(-b * r * r)
                    row.append((term, abs(term) * (1 + b * r * r)))
                terms[l, n] = row
        return terms
    grid, weights = options.radial_grid, options.radial_weights
    values = np.asarray(options.radial_values).reshape(n_max, -1)
    for l in range(l_max + 1):
        for n in range(n_max):
            row = []
            for k, rk in enumerate(grid):
                rk = mpmath.mpf(rk)
                t = mpmath.mpf(weights[k]) * rk * rk * mpmath.mpf(values[n, k])
                if r == 0:
                    radial = mpmath.exp(-rk * rk * kappa) if l == 0 else mpmath.mpf(0)
                    term = 4 * mpmath.pi * t * radial
                    row.append((term, abs(term) * (1 + rk * rk * kappa)))
                    continue
                x = 2 * rk * r * kappa
                bessel = mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(1) / 2, x)
                term = 4 * mpmath.pi * r ** (-l) * t * mpmath.exp(-(rk * rk + r * r) * kappa) * bessel
                # I_l is formed from exp(-(r_k - r)^2 kappa) and exp(-(r_k + r)^2 kappa), each
                # with the factor 1 / (4 r_k r kappa): the second one's rounding counts at its size.
                minus, plus = (rk - r) ** 2 * kappa, (rk + r) ** 2 * kappa
                far = 4 * mpmath.pi * r ** (-l) * abs(t) * mpmath.exp(-plus) * (1 + plus) / (2 * x)
                row.append((term, abs(term) * (1 + minus) + far))
            terms[l, n] = row
    return terms


def expected_row(options, r):
    """The oxygen's row and, per feature, the magnitude its rounding is measured against: the
    products formed from the sums of absolute terms (a sum with cancelling terms carries the
    rounding of its largest terms)."""
    with mpmath.workdps(30):
        return _expected_row(options, r)


def _expected_row(options, r):
    n_max, l_max = options.n_max, options.l_max
    y00 = 1 / (2 * mpmath.sqrt(mpmath.pi))
    centre, neighbour = radial_terms(options, 0), radial_terms(options, r)
    value = {key: mpmath.fsum(x for x, _ in t) for key, t in neighbour.items()}
    size = {key: mpmath.fsum(s for _, s in t) for key, t in neighbour.items()}
    c = [mpmath.fsum(x for x, _ in centre[0, n]) * y00 for n in range(n_max)]
    c_size = [mpmath.fsum(s for _, s in centre[0, n]) * y00 for n in range(n_max)]
    prefactor = [mpmath.pi * mpmath.sqrt(mpmath.mpf(8) / (2 * l + 1)) for l in range(l_max + 1)]
    rows, sizes = [], []
    # O-O: n <= n', degree 0 only
    for l in range(l_max + 1):
        for n in range(n_max):
            for q in range(n, n_max):
                rows.append(prefactor[0] * c[n] * c[q] if l == 0 else 0)
                sizes.append(prefactor[0] * c_size[n] * c_size[q] if l == 0 else 0)
    # O-H: every (n, n'), degree 0 only
    for l in range(l_max + 1):
        for n in range(n_max):
            for q in range(n_max):
                rows.append(prefactor[0] * c[n] * value[0, q] * y00 if l == 0 else 0)
                sizes.append(prefactor[0] * c_size[n] * size[0, q] * y00 if l == 0 else 0)
    # H-H: n <= n', every degree, by the addition theorem
    for l in range(l_max + 1):
        angular = r ** (2 * l) * (2 * l + 1) / (4 * mpmath.pi)
        for n in range(n_max):
            for q in range(n, n_max):
                rows.append(prefactor[l] * value[l, n] * value[l, q] * angular)
                sizes.append(prefactor[l] * size[l, n] * size[l, q] * angular)
    return np.array([float(x) for x in rows]), np.array([float(x) for x in sizes])


GTO = dict(r_cut=6.0, n_max=4, l_max=6)
CASES = [
    # basis, options, distances (A): from near the centre to the edge of the neighbour search
    ("gto, sigma 0.5", lambda: make_soap_options([8, 1], sigma=0.5, **GTO),
     [0.05, 0.6, 1.3, 2.4, 3.7, 5.2, 6.0, 6.0 + 0.999 * GAUSSIAN_TAIL * 0.5]),
    ("gto, sigma 0.1", lambda: make_soap_options([8, 1], sigma=0.1, **GTO),
     [0.3, 2.0, 4.5, 6.0 + 0.999 * GAUSSIAN_TAIL * 0.1]),
    ("polynomial, sigma 0.5", lambda: polynomial_options(0.5, 4),
     [1.0, 1.9, 3.3, 4.6, 6.2, 7.9, 8.0 + 0.999 * GAUSSIAN_TAIL * 0.5]),
    # kappa = 50: exp(-(r_k -+ r)^2 kappa) underflows (to subnormals, then zero) for the grid
    # radii far from the neighbour, while those near it carry the value.
    ("polynomial, sigma 0.1", lambda: polynomial_options(0.1, 4), [1.2, 3.95, 6.6, 8.3]),
]


@pytest.mark.parametrize("name, make, distances", CASES, ids=[c[0] for c in CASES])
def test_rows_of_one_neighbour_match_the_closed_form_to_rounding(name, make, distances):
    options = make()
    calc = dc.SoapCalculator(options)
    pairs = [pair(r, seed) for seed, r in enumerate(distances)]
    rows = calc.compute(**batch_of(*[s for s, _ in pairs]), inner_average=False)
    for k, (_, r) in enumerate(pairs):
        expected, size = expected_row(options, r)
        got = rows[2 * k]
        assert got.shape == expected.shape
        # A few tens of roundings along the chain (exponential, sums over n' or the grid,
        # harmonics, the m sum, the prefactor), each relative to the magnitudes it acts on.
        bound = 16 * EPS * size + 1e-300
        worst = np.max(np.abs(got - expected) / bound)
        assert worst <= 1.0, (float(r), worst)
        # The far features are tiny but not flushed: the exponentials keep their relative
        # accuracy where they are many orders of magnitude below one.
        assert np.all((expected != 0) <= (got != 0))
