"""SO3 power spectrum (kind 0) of compute_pyxtal against independent evaluations of the
projected Gaussian density."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.pyxtal_cases import DISPLACEMENTS, NUMBERS, cluster
from helpers.pyxtal_reference import radial_functions, so3_by_quadrature, so3_gauss_chebyshev_mp
from veltrane.structures import diamond_si, make_batch, supercell


def test_radial_functions_are_orthonormal_under_r2_measure():
    # Independent check of the basis the reference uses: int_0^rc r^2 g_n g_m dr = delta_nm.
    g, _ = radial_functions(5, 3.5)
    x, w = np.polynomial.legendre.leggauss(60)
    r = (x + 1) * 1.75
    gr = g(r)
    gram = (gr * (w * 1.75 * r**2)[:, None]).T @ gr
    # S is ill-conditioned (Hilbert-like), so W carries ~1e-10 of rounding at n_max = 5.
    np.testing.assert_allclose(gram, np.eye(5), atol=1e-8)


@pytest.mark.parametrize("n_max, l_max, weight_on", [(3, 3, False), (3, 3, True), (2, 5, False)])
def test_so3_matches_direct_quadrature_of_the_density(n_max, l_max, weight_on):
    # Neighbour weights are atomic numbers; with weight_on unlike species enter negated.
    weights = [-z if weight_on and z != NUMBERS[0] else z for z in NUMBERS[1:]]
    got = dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), n_max=n_max, l_max=l_max, weight_on=weight_on)
    ref = so3_by_quadrature(DISPLACEMENTS, weights, n_max, l_max, 3.5, 2.0, n_r=60, n_theta=32, n_phi=64)
    # Tolerance of the Gauss-Chebyshev radial rule, not of the arithmetic.
    np.testing.assert_allclose(got[0], ref, rtol=0, atol=1e-8 * np.abs(ref).max())


@pytest.mark.parametrize(
    "alpha, n_max, l_max, distances, tolerance",
    [
        (2.0, 3, 3, [1.2, 2.9], 1e-11),
        (200.0, 2, 3, [0.5, 2.0], 1e-11),  # 2 alpha r r_q: ~700 (direct) and ~2800 (sinh overflows)
        # Every node deep in the overflow region. exp(-alpha (r - r_q)^2) with alpha = 1e6 turns
        # the 1e-16 rounding of r into ~1e-10 relative change: the tolerance is the conditioning.
        (1e6, 2, 2, [3.0], 1e-9),
        (1e-6, 2, 3, [1.0, 3.0], 1e-11),   # arguments ~1e-5: series with tiny powers
        (0.3, 2, 16, [0.4, 3.2], 1e-11),   # high orders where the upward recurrence is unstable
    ],
)
def test_so3_equals_high_precision_evaluation(alpha, n_max, l_max, distances, tolerance):
    directions = np.array([[0.48, -0.6, 0.64], [0.0, 0.8, -0.6]])
    disp = np.array([d * directions[k % 2] for k, d in enumerate(distances)])
    numbers = [6] + [8] * len(distances)
    got = dc.compute_pyxtal(**cluster(disp, numbers), n_max=n_max, l_max=l_max, alpha=alpha)[0]
    assert np.all(np.isfinite(got))
    ref = so3_gauss_chebyshev_mp(disp, [8] * len(distances), n_max, l_max, 3.5, alpha, digits=40)
    assert np.abs(ref).max() > 0
    np.testing.assert_allclose(got, ref, rtol=0, atol=tolerance * np.abs(ref).max())


@pytest.mark.parametrize("alpha", [1e160, 1e308])
def test_alpha_so_large_that_the_bessel_argument_overflows(alpha):
    # 2 alpha r r_q exceeds 1.3e154 (its square overflows) or is infinite. The projected
    # Gaussian exp(-alpha (r - r_q)^2) e^(-z) i_l(z) is then below the smallest double at every
    # Gauss-Chebyshev node (no neighbour sits on a node, and e^(-z) i_l(z) = 1/(2z) is at most
    # 4e-155), so every coefficient and the whole row are exactly 0, never NaN.
    disp = np.array([[1.2, 0.0, 0.0], [0.0, 2.9, 0.4]])
    rows = dc.compute_pyxtal(**cluster(disp, [6, 8, 8]), n_max=3, l_max=6, alpha=alpha)
    assert np.all(rows == 0.0)


def test_high_degrees_obey_the_addition_theorem():
    # With one neighbour c[n][l][m] = e_nl Y_l^m(direction), so p(n, n, l) = e_nl^2 (2l+1)/(4 pi)
    # by the addition theorem, whatever the direction. Degrees up to 200 (the plain P_l^m
    # overflow from l = 151 and their normalisation underflows from l + m = 171); alpha 1e4
    # keeps e^(-z) i_l(z) near 1/(2z) so that every degree carries a sizeable value.
    rows = np.array([dc.compute_pyxtal(**cluster(np.array([1.7 * np.array(u)]), [6, 8]), n_max=1, l_max=200,
                                       alpha=1e4)[0]
                     for u in ([0.0, 0.0, 1.0], [0.48, -0.6, 0.64], [1.0, 0.0, 0.0], [0.6, 0.0, -0.8])])
    assert np.all(rows > 1e-12)
    np.testing.assert_allclose(rows, np.broadcast_to(rows[0], rows.shape), rtol=1e-11, atol=0)


@pytest.mark.parametrize("n_max", [12, 13, 20])
def test_radial_count_is_limited_to_a_positive_definite_overlap(n_max):
    # The overlap's smallest eigenvalue is 1.1e-17 at 12 functions and 3.6e-19 (below the
    # rounding of its unit diagonal) at 13: beyond 12 rows would be NaN or meaningless.
    args = dict(**cluster(DISPLACEMENTS, NUMBERS), n_max=n_max, l_max=2)
    if n_max <= 12:
        assert np.all(np.isfinite(dc.compute_pyxtal(**args)))
        return
    with pytest.raises(ValueError, match=r"^SO3 n_max must be at most 12 \(the radial overlap matrix is singular "
                                         r"beyond\)$"):
        dc.compute_pyxtal(**args)
    # the bispectrum kinds do not use n_max
    assert np.all(np.isfinite(dc.compute_pyxtal(**dict(args, kind=2, l_max=1))))


def test_so3_rows_are_invariant_under_rotation_translation_and_supercell():
    rng = np.random.default_rng(5)
    base = dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), l_max=4, n_max=4)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    turned = dc.compute_pyxtal(**cluster(DISPLACEMENTS @ q.T, NUMBERS), l_max=4, n_max=4)
    np.testing.assert_allclose(turned, base, rtol=1e-10, atol=1e-12 * np.abs(base).max())
    si = diamond_si()
    unit = dc.compute_pyxtal(**make_batch([si]), cutoff=4.5)
    big = dc.compute_pyxtal(**make_batch([supercell(si, (2, 1, 1))]), cutoff=4.5)
    np.testing.assert_allclose(big, np.vstack([unit, unit]), rtol=1e-11, atol=1e-12 * np.abs(unit).max())


def test_neighbours_at_or_beyond_the_cutoff_give_a_zero_row():
    # One neighbour exactly at r_c (excluded), one beyond it.
    disp = np.array([[3.5, 0.0, 0.0], [0.0, -4.0, 0.0]])
    rows = dc.compute_pyxtal(**cluster(disp, [6, 8, 8], box=20.0))
    assert rows.shape == (3, 24)
    assert np.all(rows[0] == 0.0)
    # A periodic image of the centre itself counts as a neighbour.
    one = dict(numbers=np.array([6], np.int32), positions=np.zeros((1, 3)), cells=np.eye(3)[None] * 3.0,
               pbc=np.ones((1, 3), np.int32), offsets=np.array([0, 1], np.int64))
    assert np.abs(dc.compute_pyxtal(**one)).max() > 0
