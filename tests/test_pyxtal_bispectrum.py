"""SO4 / SNAP bispectra (kinds 1, 2, 3) of compute_pyxtal against an independent Wigner
D-matrix contraction with sympy's Clebsch-Gordan coefficients."""

import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers import threads
from helpers.memory_limit import capture_error, run_capped
from helpers.sanitizer import needs_address_space_limit
from helpers.pyxtal_cases import DISPLACEMENTS, NUMBERS, cluster, random_rotation
from helpers.pyxtal_reference import bispectrum_by_wigner

# Triple lists written out by hand from the selection rules.
RULE_J_GE_J1_J2 = [(0, 0, 0), (1, 0, 1), (1, 1, 2), (2, 0, 2), (2, 2, 2)]
SNAP_DIAGONAL_2_J3 = [(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3)]
SNAP_DIAGONAL_1_J2 = [(0, 0, 0), (1, 1, 0), (1, 1, 2), (2, 2, 0), (2, 2, 2)]
SNAP_ALL_J2 = [(0, 0, 0), (1, 0, 1), (1, 1, 0), (1, 1, 2), (2, 0, 2), (2, 1, 1), (2, 2, 0), (2, 2, 2)]


def rule_triples(two_j_max):
    return [(j1, j2, j) for j1 in range(two_j_max + 1) for j2 in range(j1 + 1)
            for j in range(j1 - j2, min(two_j_max, j1 + j2) + 1, 2) if j >= j1]


WEIGHTS = [0.7, 1.3, 0.9, 1.1]
RADII = [1.4, 1.2, 0.9, 1.3]

CASES = {
    # name: (compute_pyxtal arguments, triples, self weight, neighbour weights, pair cutoffs, extra)
    "so4 kind 1, l_max 1": (dict(kind=1, l_max=1), RULE_J_GE_J1_J2, 14.0, [8, 1, 8], [3.5] * 3, {}),
    "kind 2, weight_scale": (dict(kind=2, l_max=1, weight_scale=0.6), RULE_J_GE_J1_J2, 1.0, [0.6] * 3, [3.5] * 3, {}),
    "snap diagonal 2": (dict(kind=3, twojmax=3, diagonal=2), SNAP_DIAGONAL_2_J3, 1.0, [1.0] * 3, [3.5] * 3, {}),
    "snap diagonal 1": (dict(kind=3, twojmax=2, diagonal=1), SNAP_DIAGONAL_1_J2, 1.0, [1.0] * 3, [3.5] * 3, {}),
    "snap all triples": (dict(kind=3, twojmax=2, diagonal=0), SNAP_ALL_J2, 1.0, [1.0] * 3, [3.5] * 3, {}),
    "snap twojmax 6, weights, rmin0, rfac0, normalised": (
        dict(kind=3, twojmax=6, diagonal=3, neighbor_weights=WEIGHTS, rmin0=0.3, rfac0=0.95, normalize_u=True),
        rule_triples(6), 1.0, WEIGHTS[1:], [3.5] * 3, dict(rmin0=0.3, rfac0=0.95, normalize_u=True)),
    "snap per-pair radii": (
        dict(kind=3, twojmax=4, neighbor_radii=RADII, rcutfac=1.1, cutoff=1.0),
        rule_triples(4), 1.0, [1.0] * 3, [(RADII[0] + r) * 1.1 for r in RADII[1:]], {}),
}


@pytest.mark.parametrize("name", CASES)
def test_bispectrum_equals_wigner_d_contraction(name):
    args, triples, self_weight, weights, cutoffs, extra = CASES[name]
    got = dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), **args)
    two_j_max = max(t[0] for t in triples)
    ref = bispectrum_by_wigner(DISPLACEMENTS, weights, cutoffs, triples, two_j_max, self_weight, **extra)
    assert got.shape == (4, len(triples))
    np.testing.assert_allclose(got[0], ref, rtol=0, atol=1e-12 * np.abs(ref).max())
    # Odd j1 + j2 + j vanish identically.
    odd = [k for k, t in enumerate(triples) if sum(t) % 2]
    assert np.all(got[:, odd] == 0.0)


@pytest.mark.parametrize("args", [dict(kind=1, l_max=3), dict(kind=2, l_max=2),
                                  dict(kind=3, twojmax=6, diagonal=3), dict(kind=3, twojmax=5, diagonal=0)])
def test_bispectrum_is_rotation_invariant(args):
    rng = np.random.default_rng(11)
    disp = rng.uniform(-2.0, 2.0, size=(7, 3))
    numbers = [14, 8, 8, 1, 6, 8, 1, 1]
    base = dc.compute_pyxtal(**cluster(disp, numbers), **args)
    assert np.abs(base).max() > 0
    for _ in range(3):
        rot = random_rotation(rng)
        turned = dc.compute_pyxtal(**cluster(disp @ rot.T, numbers), **args)
        np.testing.assert_allclose(turned, base, rtol=0, atol=1e-10 * np.abs(base).max())


def test_neighbour_at_the_pair_cutoff_contributes_nothing():
    # Isolated centre: U_tot = s * identity, so the row depends on the self weight only.
    isolated = bispectrum_by_wigner([], [], [], rule_triples(4), 4, 1.0)
    edge = dc.compute_pyxtal(**cluster([[0.0, 3.5, 0.0]], [6, 6], box=20.0), kind=3, twojmax=4)
    np.testing.assert_allclose(edge[0], isolated, rtol=1e-14)
    so4 = dc.compute_pyxtal(**cluster([[0.0, 3.5, 0.0]], [6, 6], box=20.0), kind=1, l_max=2)
    np.testing.assert_allclose(so4[0], bispectrum_by_wigner([], [], [], rule_triples(4), 4, 6.0), rtol=1e-14)


def test_per_pair_radii_with_so4_kinds_stay_inside_the_list_cutoff():
    # Pair radius (2 + 2) * 1 = 4 A, but kinds 1 and 2 search neighbours within `cutoff` only.
    structure = cluster([[3.0, 0.0, 0.0]], [6, 6], box=20.0)
    radii = [2.0, 2.0]
    isolated = dc.compute_pyxtal(**cluster([[9.0, 0.0, 0.0]], [6, 6], box=20.0), kind=2, l_max=2)
    limited = dc.compute_pyxtal(**structure, kind=2, l_max=2, cutoff=2.5, neighbor_radii=radii)
    np.testing.assert_array_equal(limited, isolated)
    # SNAP widens the search to 2 max(radii) rcutfac and sees the neighbour with R = 4.
    snap = dc.compute_pyxtal(**structure, kind=3, twojmax=4, cutoff=2.5, neighbor_radii=radii)
    ref = bispectrum_by_wigner([[3.0, 0.0, 0.0]], [1.0], [4.0], rule_triples(4), 4)
    np.testing.assert_allclose(snap[0], ref, rtol=0, atol=1e-12 * np.abs(ref).max())


ONE_ATOM = """
batch = dict(numbers=np.array([14], np.int32), positions=np.zeros((1, 3)), cells=np.eye(3)[None] * 5.0,
             pbc=np.ones((1, 3), np.int32), offsets=np.array([0, 1], np.int64))
"""


@needs_address_space_limit
@pytest.mark.parametrize("args, printed", [
    # 2j_max 200: ~28 GB of Clebsch-Gordan coefficients, refused by size before any is computed
    ("kind=3, twojmax=200", "MemoryError: PyXtal bispectrum tables do not fit in memory, lower twojmax"),
    ("kind=1, l_max=100", "MemoryError: PyXtal bispectrum tables do not fit in memory, lower l_max"),
    # the SO3 harmonics and Bessel tables grow as l_max^2 (here terabytes)
    ("kind=0, l_max=10**5", "MemoryError: PyXtal SO3 tables do not fit in memory, lower l_max"),
    # without atoms the tables are never built
    ("kind=3, twojmax=200, numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), "
     "offsets=np.array([0, 0], np.int64)", "ok"),
])
def test_tables_beyond_the_memory_are_refused_before_they_are_built(args, printed):
    # Under a 3 GB address-space limit (before, the coefficients were computed for minutes and
    # the allocator then failed without a message).
    call = f"dc.compute_pyxtal(**dict(batch, {args}))"
    assert run_capped(ONE_ATOM, capture_error(call), timeout=30) == printed


def test_one_atom_at_a_large_twojmax_stops_on_cancel():
    """2j_max 60 costs tens of seconds for one atom (table and contraction): a cancel from
    another thread stops it promptly, with the immediate cancellation of this entry point."""
    batch = dict(numbers=np.array([14], np.int32), positions=np.zeros((1, 3)), cells=np.eye(3)[None] * 5.0,
                 pbc=np.ones((1, 3), np.int32), offsets=np.array([0, 1], np.int64))
    control = dc.ComputeControl()
    thread, outcome = threads.start(dc.compute_pyxtal, **batch, kind=3, twojmax=60, control=control)
    time.sleep(0.5)   # well inside the table or the row
    control.cancel()
    threads.finish(thread, outcome, 10)
    assert isinstance(outcome.error, dc.CancelledError), outcome.error
    assert control.completed() == 0
