"""compute_ead: the degree-0 closed form, every degree against a brute-force numpy evaluation on
a skewed triclinic cell with several species, rotation invariance of each degree, the edge cases
(own images, neighbour at the cutoff, size limits, huge degrees), errors and cancellation."""

import math

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.reference import brute_force_pairs
from veltrane.structures import Structure

ETA = [0.3, 1.1, 2.5]
RS = [0.0, 1.7]


@pytest.fixture
def skewed():
    """Skewed triclinic cell with four atoms of three species."""
    cell = np.array([[4.3, 0.0, 0.0], [1.9, 3.8, 0.0], [-1.2, 0.9, 4.1]])
    frac = np.array([[0.1, 0.2, 0.3], [0.55, 0.45, 0.6], [0.8, 0.9, 0.15], [0.3, 0.7, 0.8]])
    return Structure([8, 1, 6, 1], frac @ cell, cell)


def reference(structure, max_degree, cutoff, eta, rs):
    pairs = brute_force_pairs(structure.positions, structure.cell, cutoff)
    eta, rs = np.asarray(eta)[:, None], np.asarray(rs)[None, :]
    monomials = [(lx, ly, lam - lx - ly) for lam in range(max_degree + 1)
                 for lx in range(lam + 1) for ly in range(lam - lx + 1)]
    rows = []
    for i in range(len(structure)):
        b = np.zeros((len(monomials),) + np.broadcast(eta, rs).shape)
        for (a, j, *shift), v in pairs.items():
            r = np.linalg.norm(v)
            if a != i or (j == i and not any(shift)) or not 0 < r < cutoff:
                continue
            weight = np.exp(-eta * (r - rs) ** 2) * structure.numbers[j] * 0.5 * (np.cos(np.pi * r / cutoff) + 1)
            for k, (lx, ly, lz) in enumerate(monomials):
                b[k] += weight * v[0] ** lx * v[1] ** ly * v[2] ** lz / math.sqrt(
                    math.factorial(lx) * math.factorial(ly) * math.factorial(lz))
        degree = np.array([sum(m) for m in monomials])
        rows.append(np.concatenate([
            (math.factorial(w) / cutoff ** (2 * w) * (b[degree <= w] ** 2).sum(axis=0)).ravel()
            for w in range(max_degree + 1)]))
    return np.array(rows)


def ead(structure, **kw):
    return dc.compute_ead(**batch_of(structure), **kw)


# --- values ------------------------------------------------------------------------------------

def test_degree_zero_closed_form(skewed):
    cutoff = 5.0
    out = ead(skewed, max_degree=0, cutoff=cutoff, eta=ETA, rs=RS)
    pairs = brute_force_pairs(skewed.positions, skewed.cell, cutoff)
    for i in range(len(skewed)):
        total = np.zeros((len(ETA), len(RS)))
        for (a, j, *shift), v in pairs.items():
            r = np.linalg.norm(v)
            if a == i and (j != i or any(shift)) and r < cutoff:
                fc = 0.5 * (np.cos(np.pi * r / cutoff) + 1)
                total += skewed.numbers[j] * fc * np.exp(-np.outer(ETA, np.ones(2)) * (r - np.array(RS)) ** 2)
        np.testing.assert_allclose(out[i], (total ** 2).ravel(), rtol=1e-13)


@pytest.mark.parametrize("max_degree,cutoff", [(1, 3.5), (4, 5.0), (6, 4.2)])
def test_every_degree_matches_brute_force(skewed, max_degree, cutoff):
    out = ead(skewed, max_degree=max_degree, cutoff=cutoff, eta=ETA, rs=RS)
    assert out.shape == (4, (max_degree + 1) * len(ETA) * len(RS))
    np.testing.assert_allclose(out, reference(skewed, max_degree, cutoff, ETA, RS), rtol=1e-11, atol=0)


def test_each_degree_is_rotation_invariant(skewed):
    angle, axis = 1.1, np.array([0.4, -1.0, 2.0]) / np.linalg.norm([0.4, -1.0, 2.0])
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rot = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k
    rotated = Structure(skewed.numbers, skewed.positions @ rot.T, skewed.cell @ rot.T)
    base = ead(skewed, max_degree=5, cutoff=5.0, eta=ETA, rs=RS)
    turned = ead(rotated, max_degree=5, cutoff=5.0, eta=ETA, rs=RS)
    np.testing.assert_allclose(turned, base, rtol=1e-10)
    # The degree-w block alone (difference of cumulative sums) is not invariant monomial by
    # monomial, only summed over the degree: check that rotation really mixes the monomials.
    pairs = [v for (a, j, *s), v in brute_force_pairs(skewed.positions, skewed.cell, 5.0).items() if a == 0]
    assert not np.allclose(np.array(pairs) @ rot.T, np.array(pairs))


def test_own_periodic_images_contribute_and_home_image_does_not():
    atom = Structure([6], [[0.3, 0.2, 0.1]], np.eye(3) * 2.2)
    out = ead(atom, max_degree=3, cutoff=3.5, eta=ETA, rs=RS)
    assert np.all(out > 0)
    np.testing.assert_allclose(out, reference(atom, 3, 3.5, ETA, RS), rtol=1e-12)


def test_neighbour_exactly_at_the_cutoff_contributes_nothing():
    atom = Structure([6], [[0.0, 0.0, 0.0]], np.eye(3) * 3.0)
    np.testing.assert_array_equal(ead(atom, cutoff=3.0, eta=ETA, rs=RS), 0.0)
    assert np.all(ead(atom, cutoff=3.0000001, eta=ETA, rs=RS)[:, :6] > 0)


def test_large_degrees_keep_finite_columns_and_overflow_to_inf():
    # w! overflows a double at w = 171: that degree's columns become +inf (the sum of squares is
    # positive); the columns of lower degrees are unchanged.
    atom = Structure([6], [[0.3, 0.2, 0.1]], np.eye(3) * 2.2)
    low = ead(atom, max_degree=170, cutoff=2.5, eta=[1.0], rs=[2.0])
    high = ead(atom, max_degree=171, cutoff=2.5, eta=[1.0], rs=[2.0])
    assert np.all(np.isfinite(low))
    np.testing.assert_array_equal(high[:, :171], low)
    assert np.all(high[:, 171] == np.inf)


# --- errors, sizes, control --------------------------------------------------------------------

@pytest.mark.parametrize("kw,error,message", [
    ({"eta": [], "rs": [1.0]}, ValueError, "invalid EAD parameters"),
    ({"eta": [1.0], "rs": []}, ValueError, "invalid EAD parameters"),
    ({"cutoff": 0.0}, ValueError, "invalid EAD parameters"),
    ({"cutoff": -1.0}, ValueError, "invalid EAD parameters"),
    ({"max_degree": -1}, ValueError, "invalid EAD parameters"),
    ({"cutoff": float("inf")}, ValueError, "neighbor cutoff must be finite and positive"),
    ({"cutoff": float("nan")}, ValueError, "neighbor cutoff must be finite and positive"),
    ({"max_degree": 2 ** 62}, OverflowError, "EAD feature count does not fit in 64 bits"),
    ({"max_degree": 2 ** 63 - 1}, OverflowError, "EAD feature count does not fit in 64 bits"),
])
def test_parameter_errors(skewed, kw, error, message):
    kw = {"eta": ETA, "rs": RS, **kw}
    with pytest.raises(error) as err:
        ead(skewed, **kw)
    assert str(err.value) == message


def test_batch_errors_come_first_and_negative_widths_fail_at_allocation(skewed):
    batch = batch_of(skewed)
    bad = dict(batch, numbers=np.array([8, 0, 6, 1], np.int32))
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        dc.compute_ead(**bad, eta=[], rs=[])
    with pytest.raises(ValueError, match="negative"):
        dc.compute_ead(**batch, max_degree=-2, eta=ETA, rs=RS)


def test_sizes_of_the_monomial_table(empty_batch, skewed):
    # A wide row that cannot be allocated, and tables too large to count or to allocate.
    with pytest.raises(MemoryError):
        ead(skewed, max_degree=2 ** 40, eta=[1.0], rs=[1.0])
    with pytest.raises(OverflowError, match="^EAD monomial table does not fit in 64 bits$"):
        dc.compute_ead(**empty_batch, max_degree=2 ** 40, eta=[1.0], rs=[1.0])
    with pytest.raises(MemoryError, match="^EAD monomial table does not fit in memory$"):
        dc.compute_ead(**empty_batch, max_degree=10 ** 6, eta=[1.0], rs=[1.0])


def test_control_progress_and_immediate_cancellation(skewed):
    control = dc.ComputeControl()
    two = batch_of(skewed, skewed)
    out = dc.compute_ead(**two, eta=ETA, rs=RS, control=control)
    np.testing.assert_array_equal(out[:4], out[4:])
    assert (control.completed(), control.total()) == (2, 2)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_ead(**two, eta=ETA, rs=RS, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, True)


def test_empty_batch_and_defaults(empty_batch, skewed):
    assert dc.compute_ead(**empty_batch, eta=ETA, rs=RS).shape == (0, 4 * 6)
    np.testing.assert_array_equal(ead(skewed, eta=ETA, rs=RS),
                                  ead(skewed, max_degree=3, cutoff=6.0, eta=ETA, rs=RS))
