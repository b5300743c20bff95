"""Python-layer SOAP radial bases: orthonormality and the options they fill."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from veltrane.soap_basis import (averaging_arguments, gto_basis, gto_exponents,
                                 make_soap_options, polynomial_basis)


# Orthonormal to rounding times the overlap's condition number (about 1e7 at n_max 8, 1e10 at 12).
@pytest.mark.parametrize("r_cut, n_max, l_max, tol", [(6.0, 8, 6, 1e-9), (4.0, 3, 9, 1e-12),
                                                      (5.0, 12, 2, 1e-6)])
def test_gto_basis_is_orthonormal(r_cut, n_max, l_max, tol):
    alphas, betas = gto_basis(r_cut, n_max, l_max)
    assert len(alphas) == (l_max + 1) * n_max and len(betas) == (l_max + 1) * n_max**2
    # independent check: adaptive-free composite Gauss-Legendre quadrature on [0, 3 r_cut]
    x, w = np.polynomial.legendre.leggauss(400)
    edges = np.linspace(0.0, 3 * r_cut, 13)
    r = np.concatenate([(b - a) / 2 * x + (a + b) / 2 for a, b in zip(edges, edges[1:])])
    wr = np.concatenate([(b - a) / 2 * w for a, b in zip(edges, edges[1:])])
    for l in range(l_max + 1):
        a = np.asarray(alphas[l * n_max:(l + 1) * n_max])
        b = np.asarray(betas[l * n_max**2:(l + 1) * n_max**2]).reshape(n_max, n_max)
        g = b @ (r**l * np.exp(-a[:, None] * r**2))
        overlap = (g * wr * r**2) @ g.T
        np.testing.assert_allclose(overlap, np.eye(n_max), rtol=0, atol=tol)


def test_gto_exponents_reach_evenly_spaced_radii():
    alpha = gto_exponents(6.0, 4)
    np.testing.assert_allclose(np.exp(-alpha * (6.0 * np.arange(1, 5) / 4) ** 2), 1e-3)


@pytest.mark.parametrize("n_max, sigma", [(8, 0.5), (4, 1.0), (12, 0.3)])
def test_polynomial_basis_is_orthonormal_on_its_grid_and_vanishes_at_the_cutoff(n_max, sigma):
    grid, weights, values = polynomial_basis(6.0, n_max, sigma)
    grid, weights = np.asarray(grid), np.asarray(weights)
    values = np.asarray(values).reshape(n_max, len(grid))
    assert len(grid) == max(n_max + 3, int(np.ceil(18 / sigma)))
    assert np.all((grid > 0) & (grid < 6.0)) and np.isclose(weights.sum(), 6.0)
    np.testing.assert_allclose((values * weights * grid**2) @ values.T, np.eye(n_max), rtol=0,
                               atol=1e-8)
    # each function is a polynomial of degree n_max + 1 with a double root at r_cut: an exact
    # Chebyshev fit through the nodes vanishes there with its slope
    for row in values:
        fit = np.polynomial.Chebyshev.fit(grid, row, n_max + 1, domain=[0.0, 6.0])
        np.testing.assert_allclose(fit(grid), row, rtol=0, atol=1e-6 * np.abs(row).max())
        assert abs(fit(6.0)) < 1e-6 * np.abs(row).max()
        assert abs(fit.deriv()(6.0)) < 1e-5 * np.abs(row).max()


def test_singular_requests_are_refused():
    with pytest.raises(ValueError, match="radial overlap matrix is singular, lower n_max"):
        gto_basis(6.0, 20, 2)
    with pytest.raises(ValueError):
        make_soap_options([1], basis="spline")
    with pytest.raises(ValueError):
        make_soap_options([1], average="both")


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
@pytest.mark.parametrize("average", [None, "inner", "outer"])
def test_make_soap_options_gives_a_working_calculator(basis, average):
    options = make_soap_options([14, 8], r_cut=4.0, n_max=4, l_max=3, sigma=0.5, basis=basis,
                                compression=3, average=average)
    assert options.radial_basis == (0 if basis == "gto" else 1)
    assert options.species == [14, 8] and options.species_weights == [1.0, 1.0]
    calc = dc.SoapCalculator(options)
    from veltrane.structures import diamond_si
    rows = calc.compute(**diamond_si().batch(), **averaging_arguments(options))
    assert rows.shape == ((8 if average is None else 1), calc.feature_count)
    assert np.all(np.isfinite(rows)) and np.abs(rows).max() > 0
