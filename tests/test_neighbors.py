"""Periodic neighbour graph against a brute-force enumeration of images, plus its edge cases."""

import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.reference import brute_force_pairs
from veltrane.structures import Structure, diamond_si


def graph(structure, cutoff, pbc=(1, 1, 1)):
    return dc.build_neighbor_graph(structure.numbers, structure.positions, structure.cell,
                                   np.asarray(pbc, np.int32), cutoff)


def as_pair_dict(result):
    offsets, neighbors, shifts, vectors, d2 = result
    pairs = {}
    for i in range(len(offsets) - 1):
        for p in range(offsets[i], offsets[i + 1]):
            key = (i, int(neighbors[p]), *map(int, shifts[p]))
            assert key not in pairs, "duplicate pair"
            pairs[key] = (vectors[p], d2[p])
    return pairs


def skewed_cell_structure(seed, n_atoms, spread=1.0):
    rng = np.random.default_rng(seed)
    cell = np.array([[3.1, 0.0, 0.0], [2.2, 2.9, 0.0], [-1.4, 0.8, 3.3]])
    frac = rng.uniform(min(0, spread), max(0, spread), size=(n_atoms, 3))
    return Structure(rng.integers(1, 10, n_atoms), frac @ cell, cell)


CASES = {
    "skewed triclinic": (skewed_cell_structure(1, 7), 4.5),
    "tiny cell, cutoff several cells": (Structure([6, 8], [[0.1, 0.2, 0.3], [0.9, 1.0, 0.4]],
                                                  np.eye(3) * 1.3 + 0.2 * np.tri(3, k=-1)), 5.2),
    "atoms several cells outside": (skewed_cell_structure(2, 5, spread=4.0), 3.7),
    "negative unwrapped coordinates": (skewed_cell_structure(3, 4, spread=-3.0), 4.0),
    "diamond Si": (diamond_si(), 4.0),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_pairs_equal_brute_force(case):
    structure, cutoff = CASES[case]
    got = as_pair_dict(graph(structure, cutoff))
    want = brute_force_pairs(structure.positions, structure.cell, cutoff)
    assert set(got) == set(want)
    for key, (v, d2) in got.items():
        np.testing.assert_allclose(v, want[key], rtol=0, atol=1e-9)
        assert d2 == pytest.approx(float(v @ v), rel=1e-14, abs=1e-300)


@pytest.mark.parametrize("spread", [1.0, 3.0])
def test_pairs_grouped_by_centre_with_self_pair(spread):
    structure = skewed_cell_structure(5, 6, spread)
    offsets, neighbors, shifts, vectors, d2 = graph(structure, 3.0)
    assert offsets[0] == 0 and np.all(np.diff(offsets) >= 1)
    for i in range(len(structure)):
        rows = slice(offsets[i], offsets[i + 1])
        selfs = (neighbors[rows] == i) & np.all(shifts[rows] == 0, axis=1)
        assert selfs.sum() == 1
        assert d2[rows][selfs][0] == 0.0


def test_translation_changes_vectors_not_pairs(triclinic):
    moved = Structure(triclinic.numbers, triclinic.positions + [10.3, -7.7, 2.5], triclinic.cell)
    a, b = as_pair_dict(graph(triclinic, 5.0)), as_pair_dict(graph(moved, 5.0))
    # The same atom pairs at the same distances; shifts may be relabelled by whole cells.
    da = sorted((k[0], k[1], round(float(v[1]), 9)) for k, v in a.items())
    db = sorted((k[0], k[1], round(float(v[1]), 9)) for k, v in b.items())
    assert da == db


def test_one_atom_face_images_inclusive():
    s = Structure([6], [[0.0, 0.0, 0.0]], np.eye(3) * 3.0)
    offsets, neighbors, shifts, vectors, d2 = graph(s, 3.0)
    assert list(offsets) == [0, 7]
    assert sorted(map(tuple, shifts.tolist())) == sorted(
        [(0, 0, 0)] + [tuple(int(x) for x in s_) for s_ in np.concatenate([np.eye(3), -np.eye(3)])])
    np.testing.assert_array_equal(np.sort(d2), [0, 9, 9, 9, 9, 9, 9])
    np.testing.assert_array_equal(vectors, shifts * 3.0)


def test_one_atom_small_cutoff_only_self_pair():
    s = Structure([1], [[0.0, 0.0, 0.0]], np.eye(3) * 4.0)
    offsets, neighbors, shifts, vectors, d2 = graph(s, 1.0)
    assert offsets.tolist() == [0, 1] and neighbors.tolist() == [0]
    assert shifts.tolist() == [[0, 0, 0]] and vectors.tolist() == [[0, 0, 0]] and d2.tolist() == [0]


def test_empty_structure():
    offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(
        np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3), np.ones(3, np.int32), 2.0)
    assert offsets.tolist() == [0]
    assert neighbors.shape == (0,) and shifts.shape == (0, 3) and vectors.shape == (0, 3) and d2.shape == (0,)
    assert offsets.dtype == np.int64 and neighbors.dtype == np.int32 and shifts.dtype == np.int32


def test_pbc_values_are_ignored(triclinic):
    a = graph(triclinic, 4.0, pbc=(1, 1, 1))
    b = graph(triclinic, 4.0, pbc=(0, 0, 0))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_nan_position_has_no_pairs():
    s = Structure([1, 1], [[np.nan, 0.0, 0.0], [1.0, 1.0, 1.0]], np.eye(3) * 3.0)
    offsets, neighbors, shifts, vectors, d2 = graph(s, 2.5)
    assert offsets[1] == 0                     # the NaN atom finds nothing, not even itself
    assert set(neighbors.tolist()) == {1}       # and nobody finds it
    assert np.all(np.isfinite(d2))


def test_positions_list_of_lists_is_converted():
    offsets, *_ = dc.build_neighbor_graph([1, 1], [[0, 0, 0], [1, 0, 0]], (3 * np.eye(3)).tolist(), [1, 1, 1], 1.0)
    assert offsets.tolist() == [0, 2, 4]


NAN = float("nan")
ERRORS = [
    (dict(cell=np.eye(3).reshape(9)), ValueError, "invalid single-structure neighbor graph shapes"),
    (dict(pbc=np.ones((1, 3), np.int32)), ValueError, "invalid single-structure neighbor graph shapes"),
    (dict(positions=np.zeros((2, 2))), ValueError, "invalid single-structure neighbor positions"),
    (dict(positions=np.zeros((3, 3))), ValueError, "invalid single-structure neighbor positions"),
    (dict(cell=[[1, 0, 0], [1, 0, 0], [0, 0, 1]]), ValueError, "cell matrix is singular"),
    (dict(cell=[[1, 0, 0], [0, NAN, 0], [0, 0, 1]]), ValueError, "cell matrix is singular"),
    (dict(cutoff=0.0), ValueError, "neighbor cutoff must be finite and positive"),
    (dict(cutoff=-0.0), ValueError, "neighbor cutoff must be finite and positive"),
    (dict(cutoff=-1.0), ValueError, "neighbor cutoff must be finite and positive"),
    (dict(cutoff=float("inf")), ValueError, "neighbor cutoff must be finite and positive"),
    (dict(cutoff=NAN), ValueError, "neighbor cutoff must be finite and positive"),
    (dict(numbers=np.int32(1)), IndexError, None),
    (dict(positions="abc"), TypeError, None),
    # A cutoff absurdly large for the cell would need more images than an index can hold.
    (dict(cutoff=1e9), ValueError, "neighbor search needs too many periodic images"),
    # Coordinates far outside the cell widen the shift range beyond any sensible size.
    (dict(positions=[[0, 0, 0], [1e14, 0, 0]]), ValueError, "neighbor search needs too many periodic images"),
]


@pytest.mark.parametrize("change,error,message", ERRORS)
def test_errors(change, error, message):
    args = dict(numbers=np.array([1, 1], np.int32), positions=np.array([[0, 0, 0], [0.5, 0.5, 0.5]]),
                cell=np.eye(3) * 2.0, pbc=np.ones(3, np.int32), cutoff=1.5)
    args.update(change)
    with pytest.raises(error) as info:
        dc.build_neighbor_graph(**args)
    if message is not None:
        assert str(info.value).startswith(message)


def test_tiny_cutoff_keeps_subnormal():
    s = Structure([1], [[0.0, 0.0, 0.0]], np.eye(3) * 2.0)
    offsets, *_ = graph(s, 5e-324)
    assert offsets.tolist() == [0, 1]


def test_sparse_atoms_in_huge_cell_stay_bounded():
    # Two atoms in a 1 km box with a 1 A cutoff: the bin grid must not scale with the volume.
    s = Structure([1, 1], [[0, 0, 0], [0.5, 0, 0]], np.eye(3) * 1e13)
    offsets, neighbors, *_ = graph(s, 1.0)
    assert offsets.tolist() == [0, 2, 4]


def test_gil_released_while_searching():
    # A search long enough to observe: 2-atom cell, cutoff spanning thousands of images.
    s = Structure([14, 14], [[0, 0, 0], [1.36, 1.36, 1.36]],
                  np.array([[0, 2.715, 2.715], [2.715, 0, 2.715], [2.715, 2.715, 0]]))
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    start = time.perf_counter()
    thread.start()
    graph(s, 110.0)
    end = time.perf_counter()
    done.set()
    thread.join()
    during = [t for t in ticks if start < t < end]
    assert end - start > 0.05, "search too short to observe"
    assert len(during) >= 5
