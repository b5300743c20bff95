"""compute_pyxtal_gradients beyond the shared gradient table: the SO4/SNAP derivatives against
central differences of an independent Wigner D-matrix evaluation, neighbours on the polar axis
(where spherical angles are singular), the highest SO3 degree with derivatives, and the index
of per-pair cutoffs."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.finite_differences import dense, position_derivatives
from helpers.pyxtal_cases import DISPLACEMENTS, NUMBERS, cluster
from helpers.pyxtal_reference import bispectrum_by_wigner


def rule_triples(two_j_max):
    return [(j1, j2, j) for j1 in range(two_j_max + 1) for j2 in range(j1 + 1)
            for j in range(j1 - j2, min(two_j_max, j1 + j2) + 1, 2) if j >= j1]


WEIGHTS = [0.7, 1.3, 0.9, 1.1]
RADII = [1.4, 1.2, 0.9, 1.3]

CASES = {
    # name: (arguments, reference arguments: triples, 2j_max, self weight, weights, pair cutoffs, extra)
    "so4 kind 1": (dict(kind=1, l_max=2), (rule_triples(4), 4, 14.0, [8, 1, 8], [3.5] * 3, {})),
    "snap weights, rmin0, rfac0, normalised": (
        dict(kind=3, twojmax=4, neighbor_weights=WEIGHTS, rmin0=1.3, rfac0=0.9, normalize_u=True),
        (rule_triples(4), 4, 1.0, WEIGHTS[1:], [3.5] * 3, dict(rmin0=1.3, rfac0=0.9, normalize_u=True))),
    "snap per-pair radii, odd j": (
        dict(kind=3, twojmax=3, diagonal=0, neighbor_radii=RADII, rcutfac=1.1, cutoff=1.0),
        ([(j1, j2, j) for j1 in range(4) for j2 in range(j1 + 1) for j in range(j1 - j2, min(3, j1 + j2) + 1, 2)],
         3, 1.0, [1.0] * 3, [(RADII[0] + r) * 1.1 for r in RADII[1:]], {})),
}


@pytest.mark.parametrize("name", CASES)
def test_bispectrum_derivatives_match_differences_of_a_wigner_d_evaluation(name):
    args, (triples, two_j_max, self_weight, weights, cutoffs, extra) = CASES[name]
    values, index, grads, _ = dc.compute_pyxtal_gradients(**cluster(DISPLACEMENTS, NUMBERS), **args)
    analytic = dense(index, grads, len(values), len(NUMBERS))[0]  # centre row: (atoms, 3, F)

    def reference(displacements):
        return bispectrum_by_wigner(displacements, weights, cutoffs, triples, two_j_max, self_weight, **extra)

    h = 1e-5
    numeric = np.zeros_like(analytic)
    for k in range(len(DISPLACEMENTS)):
        for c in range(3):
            step = np.zeros_like(DISPLACEMENTS)
            step[k, c] = h
            numeric[k + 1, c] = (reference(DISPLACEMENTS + step) - reference(DISPLACEMENTS - step)) / (2 * h)
    numeric[0] = -numeric[1:].sum(axis=0)  # moving the centre moves every pair vector back
    scale = np.abs(numeric).max()
    assert scale > 0
    np.testing.assert_allclose(analytic, numeric, rtol=0, atol=1e-7 * scale)


@pytest.mark.parametrize("args", [dict(kind=0, n_max=3, l_max=4), dict(kind=2, l_max=2), dict(kind=3, twojmax=5)])
def test_neighbours_on_the_polar_axis(args):
    # Straight above and below the centre the azimuth is undefined and sin(theta) = 0; the
    # derivatives stay finite and agree with differences of the values there.
    structure = cluster([[0.0, 0.0, 1.3], [0.0, 0.0, -2.0], [0.9, -0.4, 0.7]], [8, 1, 1, 8])
    values, index, grads, _ = dc.compute_pyxtal_gradients(**structure, **args)
    assert np.all(np.isfinite(grads))
    analytic = dense(index, grads, len(values), 4)
    numeric = position_derivatives(lambda b: dc.compute_pyxtal(**b, **args), structure, 1e-5)
    np.testing.assert_allclose(analytic, numeric, rtol=0, atol=1e-7 * np.abs(numeric).max())


def test_so3_derivatives_up_to_degree_85_and_a_clear_error_beyond():
    # Degree 85 is the highest whose harmonics are plain doubles; beyond, the values switch to
    # normalised recurrences and the derivatives are refused before any work.
    structure = cluster([[0.4, -1.1, 0.8]], [8, 1])
    args = dict(kind=0, n_max=1, l_max=85, alpha=0.5)
    values, index, grads, _ = dc.compute_pyxtal_gradients(**structure, **args)
    analytic = dense(index, grads, len(values), 2)
    numeric = position_derivatives(lambda b: dc.compute_pyxtal(**b, **args), structure, 1e-5)
    assert np.abs(analytic[0, 1, :, 80:]).max() > 0  # the top degrees do enter
    np.testing.assert_allclose(analytic, numeric, rtol=0, atol=1e-6 * np.abs(numeric).max())
    dc.compute_pyxtal(**structure, kind=0, n_max=1, l_max=86)  # the values go on
    with pytest.raises(ValueError, match="^SO3 gradients need l_max at most 85$"):
        dc.compute_pyxtal_gradients(**structure, kind=0, n_max=1, l_max=86)


def test_index_lists_the_neighbours_inside_their_own_pair_cutoff():
    # Pair cutoffs (r_0 + r_k)·rcutfac = 1.6, 1.6 and 2.3 A for neighbours at 1.21, 1.90 and
    # 2.22 A: the second lies inside the search radius 2·max(radii) = 3 A but beyond its own
    # pair cutoff, so the centre row does not depend on it.
    structure = cluster(DISPLACEMENTS, NUMBERS)
    values, index, grads, _ = dc.compute_pyxtal_gradients(**structure, kind=3, twojmax=4, cutoff=1.0,
                                                          neighbor_radii=[0.8, 0.8, 0.8, 1.5])
    assert index[index[:, 0] == 0, 1].tolist() == [0, 1, 3]
