"""Periodic neighbour graph against a brute-force enumeration of images, plus its edge cases."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.reference import brute_force_pairs, documented_order_graph
from helpers.sanitizer import needs_address_space_limit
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


@pytest.mark.timeout(20)
@pytest.mark.parametrize("drift", [(60, 0, 0), (100000, -3, 7), (-1000000, 400000, 2)])
def test_drifted_atoms_cost_nothing_and_keep_every_pair(drift):
    # Two atoms of diamond Si moved by whole lattice vectors (an unwrapped trajectory): the
    # same physical pairs, each with its shift re-expressed, the vector formed from the given
    # positions as (r_j + D) - r_i, D = (m0 a0 + m1 a1) + m2 a2, and no cost growing with the drift.
    s = diamond_si()
    cell = s.cell
    t = np.zeros((len(s), 3), np.int64)
    t[3], t[6] = drift, np.array(drift) // 2
    moved = Structure(s.numbers, s.positions + t @ cell, cell)
    want = as_pair_dict(graph(s, 4.0))
    offsets, neighbors, shifts, vectors, d2 = graph(moved, 4.0)
    got = {}
    for i in range(len(s)):
        for p in range(offsets[i], offsets[i + 1]):
            j, m = int(neighbors[p]), shifts[p]
            D = (m[0] * cell[0] + m[1] * cell[1]) + m[2] * cell[2]
            v = (moved.positions[j] + D) - moved.positions[i]
            assert np.array_equal(vectors[p], v)
            assert d2[p] == (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]
            got[(i, j, *map(int, m + t[j] - t[i]))] = v
    assert set(got) == set(want)
    for key, v in got.items():
        np.testing.assert_allclose(v, want[key][0], rtol=0, atol=1e-8)


@pytest.mark.parametrize("x", [180.0, -3e6])
def test_drifted_atom_keeps_images_exactly_at_the_cutoff(x):
    # The inclusive test is applied to the vectors of the given positions: the six face images
    # at exactly 3 A survive the search on wrapped positions.
    numbers, cell = np.array([6, 6], np.int32), np.eye(3) * 3.0
    home = dc.build_neighbor_graph(numbers, np.array([[0.0, 0, 0], [0.5, 0.5, 0.5]]), cell, np.ones(3, np.int32), 3.0)
    far = dc.build_neighbor_graph(numbers, np.array([[x, 0, 0], [0.5, 0.5, 0.5]]), cell, np.ones(3, np.int32), 3.0)
    assert far[0].tolist() == home[0].tolist() == [0, 11, 22]
    key = lambda g, p: tuple(g[3][p].tolist())
    assert sorted(key(far, p) for p in range(22)) == sorted(key(home, p) for p in range(22))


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


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_position_is_rejected(bad):
    # Such an atom would silently lose every pair, even its self pair.
    s = Structure([1, 1], [[1.0, 1.0, 1.0], [0.0, bad, 0.0]], np.eye(3) * 3.0)
    with pytest.raises(ValueError, match="^positions must be finite$"):
        graph(s, 2.5)


@pytest.mark.timeout(10)
@pytest.mark.parametrize("cutoff", [1e3, 1e6, 1e9])
def test_structure_without_atoms_costs_nothing_whatever_the_cutoff(cutoff):
    # No atoms, no images: the shift range of a unit cell must not be walked (or sized).
    offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(
        np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3), np.ones(3, np.int32), cutoff)
    assert offsets.tolist() == [0]
    assert (neighbors.shape, shifts.shape, vectors.shape, d2.shape) == ((0,), (0, 3), (0, 3), (0,))


IMAGE_MEMORY_MESSAGE = ("neighbor search needs more memory for its periodic images than can be "
                        "allocated (cutoff too large for the cell)")


@needs_address_space_limit
@pytest.mark.timeout(60)
@pytest.mark.parametrize("call", [
    # all-images path: (2*185+1)^3 shifts x 8 atoms = 4e8 images, ~55 GB
    "dc.build_neighbor_graph(s.numbers, s.positions, s.cell, np.ones(3, np.int32), 1000.0)",
    # compact path (MBTR): most of those images lie within the cutoff and are kept (unity
    # weights and inverse distances down to 0: nothing trims the radius below r_cut)
    "dc.compute_mbtr(**s.batch(), species=[14], geometry=2, weighting=0, r_cut=1000.0)",
])
def test_image_set_beyond_the_memory_limit_is_a_memory_error_before_allocating(call):
    # Under a 3 GB address-space limit: a clear MemoryError at once, not the allocator's
    # "std::bad_alloc" after minutes of image generation.
    script = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import numpy as np
        import _descriptor_cpp as dc
        from veltrane.structures import diamond_si
        s = diamond_si()
        try:
            {call}
        except MemoryError as error:
            print(error)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=50)
    assert done.stdout.strip() == IMAGE_MEMORY_MESSAGE, done.stderr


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


@pytest.mark.parametrize("seed", [0, 1])
def test_sparse_box_keeps_the_documented_pair_order(seed):
    # Twelve 3-atom clusters in a 60 A box with a 1.3 A cutoff: the uncapped grid would have
    # 46^3 bins for 324 images, so the search coarsens it; pairs, their order within each
    # centre and every bit must still be those of the documented grid.
    rng = np.random.default_rng(seed)
    centres = rng.uniform(2.0, 58.0, (12, 3))
    offsets = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    positions = (centres[:, None, :] + offsets[None]).reshape(-1, 3)
    cell = np.eye(3) * 60.0
    s = Structure([8, 1, 1] * 12, positions, cell)
    expected = documented_order_graph(positions, cell, 1.3)
    for got, want in zip(graph(s, 1.3), expected):
        np.testing.assert_array_equal(got, want)


DOCUMENTED_ORDER_CASES = {
    # Images of the outer shifts fill bins no centre's block reaches: the search leaves them
    # out, but the grid, and so the order, is still the one over every image.
    "diamond Si 2x2x2, 5 A": (diamond_si((2, 2, 2)), 5.0),
    "skewed triclinic, 4.5 A": (CASES["skewed triclinic"][0], 4.5),
    "tiny cell, cutoff several cells": CASES["tiny cell, cutoff several cells"],
}


@pytest.mark.parametrize("warm", [False, True], ids=["fresh", "after a larger search"])
@pytest.mark.parametrize("case", list(DOCUMENTED_ORDER_CASES))
def test_wrapped_structures_keep_the_documented_pair_order(case, warm):
    # Pairs, their order within each centre and every bit as the documented grid over all
    # images gives them; also when the thread's working memory is reused from a larger call.
    structure, cutoff = DOCUMENTED_ORDER_CASES[case]
    if warm:
        graph(diamond_si((3, 3, 3)), 6.0)
    expected = documented_order_graph(structure.positions, structure.cell, cutoff)
    for got, want in zip(graph(structure, cutoff), expected):
        np.testing.assert_array_equal(got, want)


def test_sparse_atoms_in_huge_cell_stay_bounded():
    # Two atoms in a 1 km box with a 1 A cutoff: the bin grid must not scale with the volume.
    s = Structure([1, 1], [[0, 0, 0], [0.5, 0, 0]], np.eye(3) * 1e13)
    offsets, neighbors, *_ = graph(s, 1.0)
    assert offsets.tolist() == [0, 2, 4]


def test_gil_released_while_searching():
    # A search long enough to observe: 2-atom cell, cutoff spanning thousands of images. The
    # search gets faster over time and machines differ, so the cutoff grows until one call lasts
    # long enough to count the other thread's ticks inside it.
    s = Structure([14, 14], [[0, 0, 0], [1.36, 1.36, 1.36]],
                  np.array([[0, 2.715, 2.715], [2.715, 0, 2.715], [2.715, 2.715, 0]]))
    for cutoff in (110.0, 160.0, 230.0):
        ticks = []
        done = threading.Event()

        def ticker():
            while not done.is_set():
                ticks.append(time.perf_counter())
                time.sleep(0.001)

        thread = threading.Thread(target=ticker)
        thread.start()
        time.sleep(0.005)
        start = time.perf_counter()
        graph(s, cutoff)
        end = time.perf_counter()
        done.set()
        thread.join()
        if end - start > 0.1:
            break
    during = [t for t in ticks if start < t < end]
    assert end - start > 0.05, "search too short to observe"
    assert len(during) >= 5
