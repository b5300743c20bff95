"""Loewdin S^(-1/2) of radial overlap matrices (largest-pivot Jacobi), through the private
module entry: identities W S W = I, agreement with numpy's symmetric eigensolver, the exact
small cases and the singular-matrix error."""

import numpy as np
import pytest

import _descriptor_cpp as dc

SINGULAR = "radial overlap matrix is singular, lower max_radial"
EPS = 2.0**-52


def spd(n, condition, seed):
    """Random symmetric positive-definite matrix with eigenvalues spread log-evenly over
    [1/condition, 1]."""
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(n, n)))
    values = np.logspace(0, -np.log10(condition), n)
    s = (q * values) @ q.T
    return (s + s.T) / 2


@pytest.mark.parametrize("n, condition, seed", [(2, 10.0, 0), (3, 1e3, 1), (6, 1e2, 2), (12, 1e6, 3),
                                                (25, 1e4, 4), (40, 10.0, 5)])
def test_random_spd_matrices(n, condition, seed):
    s = spd(n, condition, seed)
    before = s.copy()
    w = dc._overlap_inverse_sqrt(s)
    np.testing.assert_array_equal(s, before)                   # the input is not modified
    np.testing.assert_array_equal(w, w.T)                       # symmetric to the last bit
    tol = 50 * n * EPS * condition
    np.testing.assert_allclose(w @ s @ w, np.eye(n), rtol=0, atol=tol)
    values, vectors = np.linalg.eigh(s)
    reference = (vectors / np.sqrt(values)) @ vectors.T
    np.testing.assert_allclose(w, reference, rtol=0, atol=tol * np.abs(reference).max())
    assert np.all(np.linalg.eigvalsh(w) > 0)                    # the positive square root


def test_polynomial_overlap_of_the_turbo_basis():
    # Unit-normalised (1 - x)^(k+3) on [0, 1]: S_ij = sqrt((2i+7)(2j+7)) / (i+j+7).
    k = np.arange(5)
    s = np.sqrt(np.outer(2 * k + 7, 2 * k + 7)) / (k[:, None] + k[None, :] + 7)
    w = dc._overlap_inverse_sqrt(s)
    # smallest eigenvalue 3.9e-8: the identity holds to rounding times the condition (~2.6e7)
    np.testing.assert_allclose(w @ s @ w, np.eye(5), rtol=0, atol=1e-8)


def test_empty_matrix():
    w = dc._overlap_inverse_sqrt(np.zeros((0, 0)))
    assert w.shape == (0, 0)


@pytest.mark.parametrize("value", [1.0, 4.0, 0.37, 1e-10, 2.0 * EPS])
def test_one_function(value):
    np.testing.assert_array_equal(dc._overlap_inverse_sqrt([[value]]), [[1.0 / np.sqrt(value)]])


@pytest.mark.parametrize("value", [EPS, 1e-17, 0.0, -1.0])
def test_one_function_at_or_below_the_threshold(value):
    with pytest.raises(ValueError, match=f"^{SINGULAR}$"):
        dc._overlap_inverse_sqrt([[value]])


def test_diagonal_matrix_needs_no_rotation():
    d = np.array([3.0, 0.5, 7.25, 1e-3])
    w = dc._overlap_inverse_sqrt(np.diag(d))
    np.testing.assert_array_equal(w, np.diag(1.0 / np.sqrt(d)))


@pytest.mark.parametrize("s", [
    [[1.0, 1.0], [1.0, 1.0]],                                          # two identical functions
    [[1.0, 0.5, 1.5], [0.5, 1.0, 1.5], [1.5, 1.5, 3.0]],               # third = first + second
    [[2.0, 0.0], [0.0, -1.0]],                                         # not positive
], ids=["identical", "dependent", "indefinite"])
def test_singular_matrices(s):
    with pytest.raises(ValueError, match=f"^{SINGULAR}$"):
        dc._overlap_inverse_sqrt(np.array(s))


def test_nan_gives_nan():
    w = dc._overlap_inverse_sqrt([[1.0, 0.2], [0.2, np.nan]])
    assert np.isnan(w).any()


@pytest.mark.parametrize("s, message", [(np.ones(3), "overlap matrix must be a square 2-D array"),
                                        (np.ones((2, 3)), "overlap matrix must be a square 2-D array"),
                                        (np.eye(513), "overlap matrix must be at most 512 x 512")])
def test_shape_errors(s, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        dc._overlap_inverse_sqrt(s)
