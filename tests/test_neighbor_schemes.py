"""The C++ neighbour search driven directly (tests/cpp/neighbor_dump.cpp): both construction
schemes, compact images, several structures, cancellation and the order radius, against brute force."""

import subprocess

import numpy as np
import pytest

from helpers.drivers import cpp_driver
from helpers.reference import brute_force_pairs

@pytest.fixture(scope="module")
def dump(tmp_path_factory):
    exe = cpp_driver("neighbor_dump", tmp_path_factory.mktemp("cpp"))

    def run(structures, cutoff, num_threads=0, compact=False, with_shifts=True, cancelled=False, order=None,
            stream_block=0):
        lines = [f"{num_threads} {int(compact)} {int(with_shifts)} {int(cancelled)} {cutoff!r}",
                 str(len(structures))]
        for positions, cell in structures:
            lines.append(" ".join(repr(float(x)) for x in np.asarray(cell, float).ravel()))
            lines.append(str(len(positions)))
            lines += [" ".join(repr(float(x)) for x in p) for p in np.asarray(positions, float)]
        if stream_block:
            lines.append(f"stream {stream_block}")
        args = [str(exe)] + ([repr(order)] if order is not None else [])
        out = subprocess.run(args, input="\n".join(lines) + "\n", capture_output=True,
                             text=True, check=True).stdout.splitlines()
        head = out[0].split(" ", 1)
        if head[0] == "error":
            raise RuntimeError(head[1])
        n_shifts = int(head[1].split()[1])
        rows = [line.split() for line in out[1:]]
        return [(int(r[0]), int(r[1]), (int(r[2]), int(r[3]), int(r[4])),
                 np.array([float(r[5]), float(r[6]), float(r[7])]), float(r[8])) for r in rows], n_shifts

    return run


def random_structure(seed, n, spread=1.0):
    rng = np.random.default_rng(seed)
    cell = np.array([[3.3, 0.0, 0.0], [1.1, 3.0, 0.0], [0.7, -1.2, 2.9]]) * rng.uniform(0.9, 1.1)
    frac = rng.uniform(0.0, spread, size=(n, 3)) - (spread - 1) / 2
    return frac @ cell, cell


STRUCTURES = [random_structure(1, 6), random_structure(2, 3, spread=3.5), random_structure(3, 1)]


def reference_set(structures, cutoff):
    pairs, first = {}, 0
    for positions, cell in structures:
        for (i, j, *m), v in brute_force_pairs(positions, cell, cutoff).items():
            pairs[(first + i, first + j, tuple(m))] = v
        first += len(positions)
    return pairs


@pytest.mark.parametrize("num_threads", [1, 0, 4, -3])
@pytest.mark.parametrize("compact", [False, True])
def test_schemes_match_brute_force_over_several_structures(dump, num_threads, compact):
    cutoff = 4.3
    rows, _ = dump(STRUCTURES, cutoff, num_threads=num_threads, compact=compact)
    got = {(i, j, m): v for i, j, m, v, _ in rows}
    assert len(got) == len(rows)
    want = reference_set(STRUCTURES, cutoff)
    assert set(got) == set(want)
    for key, v in got.items():
        np.testing.assert_allclose(v, want[key], atol=1e-9)
    centres = [r[0] for r in rows]
    assert centres == sorted(centres)          # grouped by centre, in batch order


def test_one_pass_and_count_then_fill_are_identical(dump):
    a, _ = dump(STRUCTURES, 5.0, num_threads=1)
    b, _ = dump(STRUCTURES, 5.0, num_threads=0)
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x[:3] == y[:3] and np.array_equal(x[3], y[3]) and x[4] == y[4]


def test_without_shifts_same_pairs(dump):
    a, na = dump(STRUCTURES, 4.0, with_shifts=True)
    b, nb = dump(STRUCTURES, 4.0, with_shifts=False)
    assert na == 3 * len(a) and nb == 0
    assert [(x[0], x[1], x[4]) for x in a] == [(y[0], y[1], y[4]) for y in b]


def test_compact_drops_images_exactly_at_the_cutoff(dump):
    one = [(np.zeros((1, 3)), np.eye(3) * 3.0)]
    normal, _ = dump(one, 3.0)
    compact, _ = dump(one, 3.0, compact=True)
    assert len(normal) == 7
    assert [(r[1], r[2]) for r in compact] == [(0, (0, 0, 0))]


def test_compact_equals_normal_away_from_the_boundary(dump):
    # Integer coordinates in an orthogonal cell, no image at exactly the cutoff.
    structure = [(np.array([[0, 0, 0], [1, 2, 0], [3, 1, 2]], float), np.diag([4.0, 5.0, 6.0]))]
    normal, _ = dump(structure, 4.5)
    compact, _ = dump(structure, 4.5, compact=True)
    assert {(r[0], r[1], r[2]) for r in normal} == {(r[0], r[1], r[2]) for r in compact}


@pytest.mark.parametrize("num_threads", [1, 0])
def test_cancelled_control_produces_nothing(dump, num_threads):
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        dump(STRUCTURES, 3.0, num_threads=num_threads, cancelled=True)
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        dump(STRUCTURES[:1], 3.0, num_threads=num_threads, cancelled=True)


@pytest.mark.parametrize("cutoff", [0.0, float("nan")])
def test_cutoff_checked_before_cancellation(dump, cutoff):
    with pytest.raises(RuntimeError, match="^neighbor cutoff must be finite and positive$"):
        dump(STRUCTURES, cutoff, cancelled=True)


def test_singular_cell_of_empty_structure_reported(dump):
    structures = [STRUCTURES[0], (np.zeros((0, 3)), np.zeros((3, 3)))]
    with pytest.raises(RuntimeError, match="^cell matrix is singular$"):
        dump(structures, 3.0)


def test_tiny_cutoff_gives_only_self_pairs(dump):
    rows, _ = dump(STRUCTURES, 1e-6)
    assert [(r[0], r[1], r[2]) for r in rows] == [(i, i, (0, 0, 0)) for i in range(10)]


def sparse_structure():
    # four atoms in a 40 A box: a short cutoff gives far more bins than images (coarsened grid)
    cell = np.diag([40.0, 37.0, 43.0])
    return np.array([[1.0, 2.0, 3.0], [20.5, 18.0, 1.2], [39.2, 36.1, 42.0], [21.0, 18.4, 1.9]]), cell


def dense_structure():
    rng = np.random.default_rng(7)
    cell = np.array([[9.1, 0.0, 0.0], [2.3, 8.7, 0.0], [-1.4, 1.9, 9.6]])
    return rng.uniform(0.0, 1.0, size=(40, 3)) @ cell, cell


def exact(pairs):
    """Pairs with their vectors and squared distances as bit patterns (signed zeros differ)."""
    return [(i, j, m, v.tobytes(), np.float64(d2).tobytes()) for i, j, m, v, d2 in pairs]


@pytest.mark.parametrize("structures, cutoff, order", [
    (STRUCTURES, 1.7, 4.6),                       # several structures, one of them unwrapped
    ([random_structure(2, 3, spread=3.5)], 2.0, 2.0 + 1e-9),
    ([dense_structure()], 2.6, 7.9),              # several bins at both radii
    ([dense_structure()], 0.3, 5.0),
    ([sparse_structure()], 0.9, 1.4),             # coarsened grids
    ([sparse_structure()], 1.0, 30.0),
])
@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("num_threads", [1, 0])
def test_order_radius_keeps_the_wider_lists_pairs_in_their_order(dump, structures, cutoff, order, compact,
                                                                 num_threads):
    # Accepting within the cutoff while ordering by a wider radius gives exactly the wider
    # list's pairs within the cutoff, in its order, with the same bits.
    wide, _ = dump(structures, order, num_threads=num_threads, compact=compact)
    got, _ = dump(structures, cutoff, num_threads=num_threads, compact=compact, order=order)
    expected = [p for p in wide if p[4] <= cutoff * cutoff]
    assert len(expected) < len(wide) or order - cutoff < 1e-6
    assert exact(got) == exact(expected)


@pytest.mark.parametrize("compact", [False, True])
def test_order_radius_zero_or_equal_to_the_cutoff_is_the_plain_search(dump, compact):
    plain, _ = dump([dense_structure()], 3.1, compact=compact)
    for order in (0.0, 3.1):
        got, _ = dump([dense_structure()], 3.1, compact=compact, order=order)
        assert exact(got) == exact(plain)


@pytest.mark.parametrize("order", [3.0, -1.0, float("nan"), float("inf")])
def test_order_radius_below_the_cutoff_or_not_finite_rejected(dump, order):
    with pytest.raises(RuntimeError, match="^neighbor order radius must be finite and at least the cutoff$"):
        dump(STRUCTURES, 3.5, order=order)


@pytest.mark.parametrize("block", [1, 4, 7, 64])
@pytest.mark.parametrize("compact, with_shifts", [(False, True), (True, True), (False, False)])
def test_rows_streamed_block_by_block_equal_the_whole_list(dump, block, compact, with_shifts):
    # 23 atoms spread over more than one cell, so that blocks end inside runs of images.
    structure = [random_structure(4, 23, spread=1.7)]
    whole, _ = dump(structure, 4.5, compact=compact, with_shifts=with_shifts)
    streamed, _ = dump(structure, 4.5, compact=compact, with_shifts=with_shifts, stream_block=block)
    assert len(whole) > 23 * 10
    assert len(streamed) == len(whole)
    for x, y in zip(whole, streamed):
        assert x[:3] == y[:3] and np.array_equal(x[3], y[3]) and x[4] == y[4]


@pytest.mark.parametrize("structures, cutoff, message", [
    ([random_structure(1, 5)], float("nan"), "neighbor cutoff must be finite and positive"),
    ([random_structure(1, 5)] * 2, 3.0, "neighbor row stream needs a batch of one structure"),
    ([(np.zeros((2, 3)), np.zeros((3, 3)))], 3.0, "cell matrix is singular"),
])
def test_streamed_rows_errors(dump, structures, cutoff, message):
    with pytest.raises(RuntimeError, match=message):
        dump(structures, cutoff, stream_block=3)


def test_streamed_rows_of_a_cancelled_control(dump):
    with pytest.raises(RuntimeError, match="descriptor computation cancelled"):
        dump([random_structure(1, 6)], 4.0, cancelled=True, stream_block=2)


@pytest.mark.parametrize("block", [1, 5])
@pytest.mark.parametrize("compact", [False, True])
def test_streamed_rows_with_an_order_radius_equal_the_whole_list(dump, block, compact):
    # The stream accepts within the cutoff and orders by the order radius, as the whole search does.
    whole, _ = dump([dense_structure()], 2.6, compact=compact, order=7.9)
    streamed, _ = dump([dense_structure()], 2.6, compact=compact, order=7.9, stream_block=block)
    assert len(whole) > 40
    assert exact(streamed) == exact(whole)


@pytest.fixture(scope="module")
def large_batch():
    # Lists far beyond what the search writes in one go: 100 and 70 atoms with ~60 neighbours
    # each (thousands of rows per structure, several groups of centres), an empty structure between
    # them, the last one unwrapped over several cells. Rows are appended across the structures,
    # so the arrays must grow while earlier rows stay intact.
    structures = [random_structure(11, 100, spread=1.0), (np.zeros((0, 3)), np.eye(3) * 4.0),
                  random_structure(12, 70, spread=2.5)]
    for k, (positions, cell) in enumerate(structures):
        structures[k] = (positions * 2.0, cell * 2.0)
    return structures, reference_set(structures, 4.0)


@pytest.mark.parametrize("num_threads", [1, 0])
def test_long_lists_grown_across_groups_and_structures(dump, large_batch, num_threads):
    structures, want = large_batch
    rows, _ = dump(structures, 4.0, num_threads=num_threads)
    assert len(rows) > 2 * 4096
    got = {(i, j, m): v for i, j, m, v, _ in rows}
    assert len(got) == len(rows) and set(got) == set(want)
    for key, v in got.items():
        np.testing.assert_allclose(v, want[key], atol=1e-9)
    centres = [r[0] for r in rows]
    assert centres == sorted(centres)
    # Each structure's rows are those of the structure searched alone, bit for bit.
    first = 0
    for positions, cell in structures:
        alone, _ = dump([(positions, cell)], 4.0, num_threads=1 - num_threads)
        mine = [r for r in rows if first <= r[0] < first + len(positions)]
        assert exact([(i - first, j - first, *rest) for i, j, *rest in mine]) == exact(alone)
        first += len(positions)


@pytest.mark.parametrize("block", [7, 1000])
def test_long_rows_streamed_equal_the_whole_list(dump, large_batch, block):
    structure = [large_batch[0][0]]
    whole, _ = dump(structure, 4.0)
    streamed, _ = dump(structure, 4.0, num_threads=1, stream_block=block)
    assert len(whole) > 4096
    assert exact(streamed) == exact(whole)
