"""Featomic-compatible special functions and radial basis, driven directly through a compiled
driver: 1F1 on every branch against mpmath, E1 against scipy, the LODE potential factors against
the incomplete gamma function, the basis orthonormality and the radial integral against
quadrature."""

import mpmath
import numpy as np
import pytest
from scipy import special

from helpers.featomic_reference import featomic_driver, gauss_legendre, radial_functions  # noqa: F401

mpmath.mp.dps = 40

# (a, b, z) in the form the radial integrals produce: a = (n + l + 3)/2, b = l + 3/2.
HYP1F1_CASES = [
    # z >= 0: the power series (the radial integral switches to its asymptotic form above 30)
    (1.5, 1.5, 0.0), (2.5, 1.5, 1e-3), (8.5, 4.5, 12.0), (3.0, 2.5, 29.999), (10.0, 1.5, 30.0),
    (2.0, 1.5, 95.0),
    # z < 0, b - a a non-positive integer: terminating polynomial
    (2.5, 1.5, -3.0), (4.5, 1.5, -20.0), (5.5, 2.5, -50.0), (1.5, 1.5, -700.0),
    # -8 <= z < 0: power series, including the boundary
    (2.0, 1.5, -8.0), (2.0, 3.5, -7.999), (1.5, 3.5, -5.0), (3.0, 1.5, -0.5),
    # z < -8, b - a < 2: Kummer's transformation, series for x <= |b| + 30 ...
    (2.0, 1.5, -8.001), (1.5, 2.5, -20.0), (1.5, 2.5, -32.5), (2.0, 3.5, -33.5),
    # ... asymptotic expansion beyond
    (1.5, 2.5, -32.5001), (2.0, 3.5, -60.0), (2.0, 2.5, -400.0),
    # negative g with large x: the series' term limit is exceeded
    (3.0, 1.5, -600.0), (4.0, 1.5, -300.0), (2.0, 1.5, -1500.0),
    # b - a >= 2: recurrence climb from frac(b - a)
    (1.5, 5.5, -20.0), (2.0, 5.5, -50.0), (1.5, 7.5, -100.0), (2.0, 7.5, -37.5),
    # large b near the asymptotic boundary, where 30 correction terms are not enough
    (2.0, 21.5, -52.0), (3.0, 21.5, -60.0), (1.5, 21.5, -51.6),
]


def test_hyp1f1_matches_mpmath_on_every_branch(featomic_driver):
    got = featomic_driver([f"hyp1f1 {a:.17g} {b:.17g} {z:.17g}" for a, b, z in HYP1F1_CASES])
    for (a, b, z), value in zip(HYP1F1_CASES, got):
        assert not isinstance(value, str), (a, b, z, value)
        want = float(mpmath.hyp1f1(a, b, z))
        # The alternating series between -8 and 0 loses up to e^8 relative to its terms.
        tol = 1e-10 if -8.0 <= z < 0 else 2e-13
        assert value[0] == pytest.approx(want, rel=tol, abs=1e-300), (a, b, z)


def test_hyp1f1_fails_loudly_instead_of_returning_garbage(featomic_driver):
    assert featomic_driver(["hyp1f1 1.5 1.5 nan", "hyp1f1 1.5 1.5 800"]) == [
        "Featomic radial integral overflow", "Featomic radial integral overflow"]


def test_exponential_integral_matches_scipy_across_one(featomic_driver):
    x = np.concatenate([np.geomspace(1e-8, 0.999, 40), [1.0], np.linspace(1.0001, 60.0, 60), [300.0, 700.0]])
    got = np.concatenate(featomic_driver([f"e1 {v:.17g}" for v in x]))
    np.testing.assert_allclose(got, special.exp1(x), rtol=1e-14, atol=0)
    assert featomic_driver(["e1 0", "e1 -1"])[0][0] == np.inf


@pytest.mark.parametrize("p", range(1, 10))
def test_lode_potential_factor_is_the_smeared_interaction_transform(featomic_driver, p):
    sigma = 0.7
    ks = np.array([0.3, 1.2, 2.0203, 2.0204, 4.5, 9.0])  # x = k^2 sigma^2 / 2 crosses 1
    got = np.concatenate(featomic_driver([f"factor {k:.17g} {sigma:.17g} {p}" for k in ks]))
    s = (3 - p) / 2
    for k, value in zip(ks, got):
        x = mpmath.mpf(k) ** 2 * sigma ** 2 / 2
        want = (mpmath.pi ** 1.5 * (2 * mpmath.mpf(sigma) ** 2) ** s / mpmath.gamma(p / 2)
                * x ** -s * mpmath.gammainc(s, x))
        # The closed forms for p >= 6 subtract nearly equal terms at large x.
        tol = 1e-12 if x < 5 else 1e-9
        assert value == pytest.approx(float(want), rel=tol), (p, k)


@pytest.mark.parametrize("n_functions, radius", [(1, 4.0), (4, 3.0), (8, 6.0), (12, 5.0)])
def test_radial_basis_is_orthonormal(featomic_driver, n_functions, radius):
    (dump,) = featomic_driver([f"basis {n_functions} 0 {radius:.17g}"])
    sig, coeffs = dump[:n_functions], dump[n_functions:].reshape(n_functions, n_functions)
    np.testing.assert_allclose(sig, [radius * max(1, np.sqrt(n)) / n_functions for n in range(n_functions)],
                               rtol=1e-15)
    x, w = gauss_legendre(0.0, 14.0 * sig.max(), 400)
    r = radial_functions(sig, coeffs, x)
    # The Jacobi rotations stop at off-diagonal entries of 1e-14; the smallest overlap eigenvalues
    # of the larger bases amplify that to about 1e-9.
    np.testing.assert_allclose((r * x ** 2 * w) @ r.T, np.eye(n_functions), atol=1e-8)


@pytest.mark.parametrize("l", [0, 1, 4])
def test_radial_integral_matches_quadrature_on_both_branches(featomic_driver, l):
    """int R_j(x) x^2 [Gaussian density at distance r, projected on Y_lm] dx, with the modified
    spherical Bessel function written through scipy's scaled I_nu; distances cross z = 30."""
    n_functions, radius, sigma = 6, 5.0, 0.4
    (dump,) = featomic_driver([f"basis {n_functions} 0 {radius:.17g}"])
    sig, coeffs = dump[:n_functions], dump[n_functions:].reshape(n_functions, n_functions)
    distances = [0.0, 0.3, 1.1, 2.0, 2.6, 3.4, 4.7]
    got = featomic_driver([f"integral {n_functions} {l} {radius:.17g} {r:.17g} {sigma:.17g}" for r in distances])
    c = 1.0 / (2 * sigma ** 2)
    amplitude = (np.pi * sigma ** 2) ** -0.75
    x, w = gauss_legendre(1e-12, 14.0, 600)
    basis = radial_functions(sig, coeffs, x)
    for r, value in zip(distances, got):
        if r == 0.0:
            bessel = np.exp(-c * x ** 2) * (1.0 if l == 0 else 0.0)
        else:
            y = 2 * c * r * x
            bessel = np.sqrt(np.pi / (2 * y)) * special.ive(l + 0.5, y) * np.exp(-c * (x - r) ** 2)
        want = 4 * np.pi * amplitude * (basis * bessel * x ** 2 * w).sum(axis=1)
        np.testing.assert_allclose(value, want, rtol=1e-9, atol=1e-12 * np.abs(want).max(), err_msg=f"r={r}")


def test_basis_errors(featomic_driver):
    assert featomic_driver(["basis 400 0 6.0", "basis 3 200 6.0"]) == [
        "Featomic radial basis is numerically singular"] * 2


def test_cubic_cell_just_above_the_first_shell_has_three_vectors(featomic_driver):
    a = 4.0
    kc = 2 * np.pi / a * (1 + 1e-9)
    (got,) = featomic_driver([f"kvectors {kc:.17g} " + " ".join(f"{v:.17g}" for v in (np.eye(3) * a).ravel())])
    k = got.reshape(-1, 4)
    assert len(k) == 3
    np.testing.assert_allclose(np.abs(k[:, :3]).sum(axis=0), [2 * np.pi / a] * 3)
    np.testing.assert_allclose(k[:, 3], 2 * np.pi / a)


def test_reciprocal_vectors_are_one_of_each_pair_within_the_cutoff(featomic_driver):
    cell = np.array([[4.0, 0.0, 0.0], [1.7, 3.6, 0.0], [-0.9, 1.1, 3.9]])
    kc = 4.1
    (got,) = featomic_driver([f"kvectors {kc:.17g} " + " ".join(f"{v:.17g}" for v in cell.ravel())])
    k = got.reshape(-1, 4)[:, :3]
    recip = 2 * np.pi * np.linalg.inv(cell).T
    want = {tuple(m) for m in np.ndindex(21, 21, 21)}
    want = [np.array(m) - 10 for m in want]
    want = [m @ recip for m in want if 0 < np.linalg.norm(m @ recip) < kc]
    assert len(k) * 2 == len(want)
    everything = np.concatenate([k, -k])
    assert len({tuple(np.round(v, 9)) for v in everything}) == len(want)
    for v in want:
        assert np.min(np.linalg.norm(everything - v, axis=1)) < 1e-9


def test_radial_memos_are_bounded(featomic_driver):
    """The per-thread memos behind the expansion and LODE caches: a stream of distinct keys (a
    trajectory whose cell changes every frame) never holds more than the fixed capacity, and the
    newest row is still served."""
    (got,) = featomic_driver(["memo 300000 120"])
    entries, capacity, last = got
    assert 0 < entries <= capacity < 300000 and last == 299999


@pytest.mark.parametrize("l", [0, 1, 3, 6])
def test_radial_integral_derivative_is_the_shifted_hypergeometric_function(featomic_driver, l):
    """dR_j/dr against the closed form differentiated with mpmath: P_a(r) = A a^-h Gamma(h)/Gamma(b)
    1F1(h; b; z) (c r)^l e^(-c r^2), z = (c r)^2 / a, whose z-derivative mpmath gives as
    (h / b) 1F1(h + 1; b + 1; z); the distances cross the large-argument form (z > 30)."""
    n_functions, radius, sigma = 6, 5.0, 0.4
    (dump,) = featomic_driver([f"basis {n_functions} {l} {radius:.17g}"])
    sig, coeffs = dump[:n_functions], dump[n_functions:].reshape(n_functions, n_functions)
    distances = [0.05, 0.3, 1.1, 2.0, 2.6, 3.4, 4.7]
    got = featomic_driver([f"dintegral {n_functions} {l} {radius:.17g} {r:.17g} {sigma:.17g}" for r in distances])
    c = mpmath.mpf(1) / (2 * mpmath.mpf(sigma) ** 2)
    amplitude = (mpmath.pi / mpmath.mpf(sigma) ** 2) ** 0.75
    beta = mpmath.mpf(l) + 1.5
    for r, row in zip(distances, got):
        r = mpmath.mpf(r)
        values, slopes = [], []
        for n in range(n_functions):
            a = 1 / (2 * mpmath.mpf(sig[n]) ** 2) + c
            h = (mpmath.mpf(n) + l + 3) / 2
            z = (c * r) ** 2 / a
            front = amplitude * a ** -h * mpmath.gamma(h) / mpmath.gamma(beta)
            radial = (c * r) ** l * mpmath.exp(-c * r ** 2)
            m = mpmath.hyp1f1(h, beta, z)
            dm = mpmath.diff(lambda t: mpmath.hyp1f1(h, beta, t), z)
            assert dm == pytest.approx(h / beta * mpmath.hyp1f1(h + 1, beta + 1, z), rel=1e-20)
            values.append(front * m * radial)
            slopes.append(front * (m * radial * (l / r - 2 * c * r) + dm * 2 * c ** 2 * r / a * radial))
        want_values = np.array([float(v) for v in values]) @ coeffs
        want_slopes = np.array([float(v) for v in slopes]) @ coeffs
        np.testing.assert_allclose(row[:n_functions], want_values, rtol=1e-9, atol=1e-12 * np.abs(want_values).max())
        np.testing.assert_allclose(row[n_functions:], want_slopes, rtol=1e-9, atol=1e-11 * np.abs(want_slopes).max(),
                                   err_msg=f"r={r}")


def test_radial_integral_derivative_is_zero_at_the_centre_and_values_keep_their_bits(featomic_driver):
    lines = [f"{op} 5 2 4.0 {r:.17g} 0.3" for r in (0.0, 0.7, 3.9) for op in ("integral", "dintegral")]
    got = featomic_driver(lines)
    for plain, both in zip(got[::2], got[1::2]):
        assert np.array_equal(both[:5], plain)
    assert np.all(got[1][5:] == 0.0)


@pytest.mark.parametrize("p", range(1, 10))
def test_lode_potential_factor_derivative(featomic_driver, p):
    sigma = 0.7
    ks = [0.3, 1.2, 2.0203, 2.0204, 4.5]
    got = np.concatenate(featomic_driver([f"dfactor {k:.17g} {sigma:.17g} {p}" for k in ks]))
    s = (3 - mpmath.mpf(p)) / 2

    def factor(k):
        x = k ** 2 * mpmath.mpf(sigma) ** 2 / 2
        return (mpmath.pi ** 1.5 * (2 * mpmath.mpf(sigma) ** 2) ** s / mpmath.gamma(mpmath.mpf(p) / 2)
                * x ** -s * mpmath.gammainc(s, x))

    for k, value in zip(ks, got):
        assert value == pytest.approx(float(mpmath.diff(factor, mpmath.mpf(k))), rel=1e-9), (p, k)


def table_and_direct(featomic_driver, n_functions, max_angular, radius, sigma, distances):
    (dump,) = featomic_driver([f"table {n_functions} {max_angular} {radius!r} {sigma!r} "
                               + " ".join(repr(float(r)) for r in distances)])
    width = (max_angular + 1) * n_functions
    ready = dump[:2].astype(bool)
    direct, table, direct_slope, table_slope = dump[2:].reshape(len(distances), 4, width).transpose(1, 0, 2)
    return ready, direct, table, direct_slope, table_slope


@pytest.mark.parametrize("n_functions, max_angular, radius, sigma", [
    (15, 7, 5.0, 0.3),   # the power-spectrum benchmark's basis
    (7, 4, 5.0, 0.3), (4, 3, 3.5, 0.4), (6, 4, 6.0, 0.5), (2, 1, 4.0, 0.8)])
def test_radial_tables_match_the_direct_evaluation_over_the_whole_range(featomic_driver, n_functions, max_angular,
                                                                         radius, sigma):
    """The tabulated raw radial functions (before the basis matrix) against their direct
    evaluation on a dense grid of [0, r_c], cutoff included: values within 1e-13 and derivatives
    within 1e-11 of each function's largest magnitude."""
    distances = np.concatenate([np.linspace(0.0, radius, 1201), [radius * (1 - 1e-15), 1e-9]])
    ready, direct, table, direct_slope, table_slope = table_and_direct(featomic_driver, n_functions, max_angular,
                                                                       radius, sigma, distances)
    assert ready.all()
    scale = np.abs(direct).max(axis=0)
    assert (np.abs(table - direct) / scale).max() <= 1e-13
    inside = distances > 0  # the direct derivative is not formed at r = 0
    scale = np.abs(direct_slope[inside]).max(axis=0)
    assert (np.abs(table_slope[inside] - direct_slope[inside]) / scale).max() <= 1e-11


@pytest.mark.parametrize("sigma", [0.01, 0.05])
def test_unverifiable_tables_fall_back_to_the_direct_evaluation(featomic_driver, sigma):
    # Very narrow densities: too many intervals, or the direct form's own rounding (exponents of
    # thousands nearly cancelling) keeps the check from passing; no table is used then (the
    # expansion evaluates every distance directly, and its tests against quadrature still hold).
    ready, *_ = table_and_direct(featomic_driver, 3, 2, 5.0, sigma, [1.0])
    assert not ready.any()
