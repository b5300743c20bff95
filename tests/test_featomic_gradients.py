"""Featomic-compatible gradients beyond the shared gradient table: the expansions (local and
LODE) rotate with the structure, so their gradients are checked for covariance under a rotation
about z, where the real harmonics of order m mix as cos(m a), sin(m a); kind 1 is the expansion;
an empty batch gives empty blocks."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from veltrane.structures import Structure

SPECIES = [1, 8]
PARAMS = dict(species=SPECIES, cutoff=3.2, density_width=0.45, max_radial=2, max_angular=3)


def triclinic():
    cell = np.array([[4.1, 0.0, 0.0], [0.9, 3.8, 0.0], [-0.6, 0.7, 4.4]])
    frac = np.array([[0.1, 0.2, 0.3], [0.6, 0.55, 0.7], [0.85, 0.1, 0.5], [0.35, 0.8, 0.05]])
    return Structure([8, 1, 1, 8], frac @ cell, cell)


def z_rotation(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def harmonic_mixing(angle, max_angular, max_radial, blocks):
    """The linear map of the expansion's columns (blocks of (l, m, n)) under a rotation by
    `angle` about z: Y_lm ~ cos(m phi), Y_l-m ~ sin(m phi) and phi -> phi + angle give
    c'_lm = cos(m a) c_lm - sin(m a) c_l-m and c'_l-m = sin(m a) c_lm + cos(m a) c_l-m."""
    n = max_radial + 1
    lm_count = (max_angular + 1) ** 2
    w = np.zeros((lm_count, lm_count))
    for l in range(max_angular + 1):
        centre = l * l + l
        w[centre, centre] = 1.0
        for m in range(1, l + 1):
            c, s = np.cos(m * angle), np.sin(m * angle)
            w[centre + m, centre + m], w[centre + m, centre - m] = c, -s
            w[centre - m, centre + m], w[centre - m, centre - m] = s, c
    return np.kron(np.eye(blocks), np.kron(w, np.eye(n)))


@pytest.mark.parametrize("kind, extra", [(0, {}), (4, dict(k_cutoff=2.4, exponent=1)),
                                         (4, dict(k_cutoff=2.0, exponent=4))])
def test_expansion_gradients_rotate_with_the_structure(kind, extra):
    batch = batch_of(triclinic())
    angle = 0.9
    rotation = z_rotation(angle)
    rotated = dict(batch, positions=batch["positions"] @ rotation.T, cells=batch["cells"] @ rotation.T)
    values, index, grads, strain = dc.compute_featomic_spherical_gradients(**batch, **PARAMS, kind=kind, **extra,
                                                                           strain=True)
    v2, i2, g2, s2 = dc.compute_featomic_spherical_gradients(**rotated, **PARAMS, kind=kind, **extra, strain=True)
    w = harmonic_mixing(angle, PARAMS["max_angular"], PARAMS["max_radial"], len(SPECIES) ** 2)
    assert np.array_equal(i2, index)
    np.testing.assert_allclose(v2, values @ w.T, rtol=0, atol=1e-10 * np.abs(values).max())
    want = np.einsum("ij,gjf,kf->gik", rotation, grads, w)
    np.testing.assert_allclose(g2, want, rtol=0, atol=1e-10 * np.abs(grads).max())
    want = np.einsum("ia,rabf,jb,kf->rijk", rotation, strain, rotation, w)
    np.testing.assert_allclose(s2, want, rtol=0, atol=1e-10 * np.abs(strain).max())


def test_kind_1_is_the_expansion_with_its_gradients():
    batch = batch_of(triclinic())
    zero = dc.compute_featomic_spherical_gradients(**batch, **PARAMS, kind=0, strain=True)
    one = dc.compute_featomic_spherical_gradients(**batch, **PARAMS, kind=1, strain=True)
    for a, b in zip(zero, one):
        assert np.array_equal(a, b)


def test_lode_rows_list_every_atom_of_their_structure():
    # LODE sums over the whole periodic structure: every atom moves every row, whatever the
    # cutoff of the local kinds.
    batch = batch_of(triclinic(), triclinic())
    _, index, grads, _ = dc.compute_featomic_spherical_gradients(**batch, **PARAMS, kind=4, k_cutoff=2.0)
    want = [(r, a) for r in range(8) for a in range(4 * (r // 4), 4 * (r // 4) + 4)]
    assert index.tolist() == [list(e) for e in want]
    assert np.all(np.abs(grads).reshape(len(index), -1).max(axis=1) > 0)


@pytest.mark.parametrize("kind", [0, 2, 3, 4])
def test_empty_batch_gives_empty_blocks(kind):
    values, index, grads, strain = dc.compute_featomic_spherical_gradients(**batch_of(), **PARAMS, kind=kind,
                                                                           strain=True)
    width = dc.compute_featomic_spherical(**batch_of(), **PARAMS, kind=kind).shape[1]
    assert values.shape == (0, width) and index.shape == (0, 2) and index.dtype == np.int64
    assert grads.shape == (0, 3, width) and strain.shape == (0, 3, 3, width)
