"""compute_pyxtal surface shared by every kind: shapes, parameter checks in order, batch
checks, cancellation and progress, sizes."""

import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.pyxtal_cases import DISPLACEMENTS, NUMBERS, cluster
from veltrane.structures import diamond_si, make_batch, supercell, water_box

N = len(NUMBERS)


@pytest.mark.parametrize("args, width", [
    (dict(), 24),                                   # 3*4/2 * 4
    (dict(n_max=4, l_max=4), 50),
    (dict(kind=1, l_max=1), 5),
    (dict(kind=7, l_max=1), 5),                     # unknown codes are SO4 with SNAP weights
    (dict(kind=3, twojmax=3, diagonal=2), 4),
    (dict(kind=3, twojmax=6, diagonal=3), 30),
    (dict(kind=3, twojmax=0), 1),
])
def test_feature_counts(args, width):
    assert dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), **args).shape == (N, width)


BAD = [
    (dict(n_max=0), "invalid PyXtal descriptor parameters"),
    (dict(l_max=-1), "invalid PyXtal descriptor parameters"),
    (dict(cutoff=0.0), "invalid PyXtal descriptor parameters"),
    (dict(cutoff=float("nan")), "invalid PyXtal descriptor parameters"),
    (dict(alpha=0.0), "invalid PyXtal descriptor parameters"),
    (dict(rfac0=-1.0), "invalid PyXtal descriptor parameters"),
    (dict(rmin0=-0.1), "invalid PyXtal descriptor parameters"),
    (dict(rcutfac=0.0), "invalid PyXtal descriptor parameters"),
    (dict(weight_scale=float("inf")), "invalid PyXtal descriptor parameters"),
    (dict(kind=3, twojmax=-1), "invalid PyXtal descriptor parameters"),
    # checks come in order: parameters before list lengths, weights before radii
    (dict(n_max=0, neighbor_weights=[1.0]), "invalid PyXtal descriptor parameters"),
    (dict(neighbor_weights=[1.0], neighbor_radii=[1.0]), "neighbor_weights must contain one value per atom"),
    (dict(rmin0=4.0), "cutoff must be larger than rmin0"),
    (dict(rmin0=3.5), "cutoff must be larger than rmin0"),
    (dict(neighbor_radii=[1.0] * (N - 1)), "neighbor_radii must contain one value per atom"),
    (dict(neighbor_radii=[1.0, 0.0, 1.0, 1.0]), "neighbor_radii must be finite and positive"),
    (dict(neighbor_radii=[1.0, -2.0, 1.0, 1.0]), "neighbor_radii must be finite and positive"),
    (dict(neighbor_radii=[1.0, float("inf"), 1.0, 1.0]), "neighbor_radii must be finite and positive"),
    (dict(neighbor_radii=[1.0, float("nan"), 1.0, 1.0]), "neighbor_radii must be finite and positive"),
    (dict(neighbor_radii=[1.0, 0.5, 1.0, 1.0], rmin0=1.0),
     "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
    # with radii given the rmin0 test is the radii one, even above `cutoff`
    (dict(neighbor_radii=[1.0] * N, rmin0=4.0), "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
    (dict(neighbor_radii=[1.0] * N, rmin0=0.5, neighbor_weights=[1.0, float("nan"), 1.0, 1.0]),
     "neighbor_weights must be finite"),
    (dict(neighbor_weights=[1.0, 2.0, float("inf"), 1.0]), "neighbor_weights must be finite"),
]


@pytest.mark.parametrize("kind", [0, 3])
@pytest.mark.parametrize("args, message", BAD)
def test_parameter_errors_in_order(kind, args, message):
    args = {"kind": kind, **args}
    with pytest.raises(ValueError) as info:
        dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), **args)
    assert str(info.value) == message


def test_twojmax_is_only_checked_for_snap():
    assert dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), kind=1, l_max=1, twojmax=-4).shape == (N, 5)


@pytest.mark.parametrize("change, message", [
    (dict(numbers=np.array([14, 0, 1, 8], np.int32)), "atomic numbers must be positive"),
    (dict(pbc=np.array([[1, 1, 0]], np.int32)), "only fully periodic structures are supported"),
    (dict(offsets=np.array([0, 3], np.int64)), "offsets do not describe the flattened arrays"),
    (dict(cells=np.zeros((1, 3, 3))), "cell matrix is singular"),
    (dict(offsets=np.array([], np.int64)), "invalid StructureBatch array shapes"),
])
def test_batch_errors_come_before_parameter_errors(change, message):
    batch = {**cluster(DISPLACEMENTS, NUMBERS), **change}
    with pytest.raises(ValueError) as info:
        dc.compute_pyxtal(**batch, n_max=0)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [dict(kind=1, l_max=2**31 - 1), dict(kind=0, n_max=2**31 - 1, l_max=2**31 - 1)])
def test_unrepresentable_widths_raise_overflow(args):
    with pytest.raises(OverflowError, match="^PyXtal feature count is too large$"):
        dc.compute_pyxtal(**cluster(DISPLACEMENTS, NUMBERS), **args)


def test_empty_batch_and_empty_structure(empty_batch):
    control = dc.ComputeControl()
    assert dc.compute_pyxtal(**empty_batch, kind=3, twojmax=4, control=control).shape == (0, 14)
    assert control.total() == 0 and control.completed() == 0
    si = make_batch([diamond_si()])
    with_empty = dict(numbers=si["numbers"], positions=si["positions"],
                      cells=np.concatenate([si["cells"], si["cells"]]), pbc=np.ones((2, 3), np.int32),
                      offsets=np.array([0, 0, 8], np.int64))
    np.testing.assert_array_equal(dc.compute_pyxtal(**with_empty), dc.compute_pyxtal(**si))


@pytest.mark.parametrize("kind", [0, 1, 3])
def test_batches_and_supercells_give_the_same_per_atom_rows(kind):
    si, water = diamond_si(), water_box(8, seed=1)
    alone = [dc.compute_pyxtal(**make_batch([s]), kind=kind, cutoff=4.0) for s in (si, water)]
    both = dc.compute_pyxtal(**make_batch([si, water]), kind=kind, cutoff=4.0)
    np.testing.assert_array_equal(both, np.vstack(alone))
    big = dc.compute_pyxtal(**make_batch([supercell(si, (1, 2, 1))]), kind=kind, cutoff=4.0)
    np.testing.assert_allclose(big, np.vstack([alone[0]] * 2), rtol=1e-11, atol=1e-12 * np.abs(alone[0]).max())


def test_per_atom_weights_follow_global_atom_indices():
    # SNAP weights are looked up by the neighbour's index in the whole batch.
    si, water = diamond_si(), water_box(8, seed=1)
    weights = np.linspace(0.5, 1.5, len(si) + len(water))
    both = dc.compute_pyxtal(**make_batch([si, water]), kind=3, twojmax=4, neighbor_weights=weights)
    second = dc.compute_pyxtal(**make_batch([water]), kind=3, twojmax=4, neighbor_weights=weights[len(si):])
    np.testing.assert_array_equal(both[len(si):], second)


def test_progress_and_cancellation_before_the_call():
    batch = make_batch([diamond_si(), diamond_si()])
    control = dc.ComputeControl()
    dc.compute_pyxtal(**batch, control=control)
    assert (control.completed(), control.total()) == (2, 2)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_pyxtal(**batch, kind=3, control=control)
    assert control.completed() == 2 and control.cancelled()


def test_cancel_from_another_thread_stops_a_long_call():
    batch = make_batch([diamond_si((2, 2, 2))] * 200)
    control = dc.ComputeControl()
    timer = threading.Timer(0.05, control.cancel)
    timer.start()
    try:
        with pytest.raises(dc.CancelledError):
            dc.compute_pyxtal(**batch, kind=0, n_max=6, l_max=6, cutoff=5.0, control=control)
    finally:
        timer.cancel()
    assert control.completed() < control.total()
