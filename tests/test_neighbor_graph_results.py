"""The arrays build_neighbor_graph returns: memory kept per thread between calls and handed back
when a result is freed (on any thread), every row rewritten on reuse, bounded, and large results
(written around the cache) with exactly the rows of the documented arithmetic."""

import os
import subprocess
import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.drivers import cpp_driver
from helpers.threads import fork_while_another_thread_computes
from veltrane.structures import Structure, diamond_si

ONE = np.ones(3, np.int32)
DTYPES = [np.int64, np.int32, np.int32, np.float64, np.float64]


def graph(structure, cutoff):
    return dc.build_neighbor_graph(structure.numbers, structure.positions, structure.cell, ONE, cutoff)


def snapshot(result):
    return [a.copy() for a in result]


def assert_same_bits(got, want):
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        assert g.tobytes() == w.tobytes()


def skewed(seed, n, spread=1.0):
    rng = np.random.default_rng(seed)
    cell = np.array([[3.1, 0.0, 0.0], [2.2, 2.9, 0.0], [-1.4, 0.8, 3.3]])
    frac = rng.uniform(min(0, spread), max(0, spread), size=(n, 3))
    return Structure(rng.integers(1, 10, n), frac @ cell, cell)


def sparse_waters(seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(2.0, 58.0, (12, 3))
    water = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    return Structure([8, 1, 1] * 12, (centres[:, None] + water).reshape(-1, 3), np.eye(3) * 60.0)


# Each search path once: the plain grid, atoms spread over many cells (wrapped search), a sparse
# box (coarsened grid), a cutoff spanning several cells, and no atoms at all.
CASES = {
    "diamond Si 2x2x2, 5 A": (diamond_si((2, 2, 2)), 5.0),
    "atoms several cells outside": (skewed(2, 5, spread=4.0), 3.7),
    "sparse box, coarsened grid": (sparse_waters(0), 1.3),
    "tiny cell, cutoff several cells": (Structure([6, 8], [[0.1, 0.2, 0.3], [0.9, 1.0, 0.4]],
                                                  np.eye(3) * 1.3 + 0.2 * np.tri(3, k=-1)), 5.2),
    "no atoms": (Structure(np.zeros(0, int), np.zeros((0, 3)), np.eye(3) * 4.0), 2.0),
}


@pytest.mark.parametrize("case", list(CASES))
def test_reused_memory_is_rewritten_entirely(case):
    # The memory of a freed result serves the next call: every entry must be written again.
    # The freed result is poisoned first (NaN, -1), so a stale entry cannot pass for a right one.
    structure, cutoff = CASES[case]
    first = graph(structure, cutoff)
    want = snapshot(first)
    for a in first:
        a[...] = np.nan if a.dtype == np.float64 else -1
    del first
    assert_same_bits(graph(structure, cutoff), want)


def test_live_results_keep_their_values():
    # A result still referenced is never handed out again, whatever is computed meanwhile.
    small, cutoff = CASES["diamond Si 2x2x2, 5 A"]
    kept = graph(small, cutoff)
    want = snapshot(kept)
    others = [graph(diamond_si((3, 3, 3)), 5.0), graph(small, cutoff)]
    assert_same_bits(kept, want)
    assert_same_bits(others[1], want)
    for a in kept:
        for b in (x for other in others for x in other):
            assert not np.shares_memory(a, b)


def test_results_are_writable_contiguous_arrays_of_the_documented_types():
    result = graph(*CASES["diamond Si 2x2x2, 5 A"])
    p = len(result[1])
    assert [a.dtype for a in result] == DTYPES
    assert [a.shape for a in result] == [(65,), (p,), (p, 3), (p, 3), (p,)]
    for a in result:
        assert a.flags.c_contiguous and a.flags.writeable


def pool():
    kept_bytes, kept_blocks, max_bytes, max_blocks = dc._neighbor_graph_pool()
    return kept_bytes, kept_blocks, max_bytes, max_blocks


def test_freed_results_are_kept_for_the_next_call_within_the_bounds():
    structure = diamond_si((3, 3, 3))
    result = graph(structure, 5.0)
    nbytes = sum(a.nbytes for a in result)
    del result
    kept_bytes, kept_blocks, max_bytes, max_blocks = pool()
    assert kept_bytes >= nbytes and kept_blocks >= 5
    # The next call of the same size reuses them: nothing more is kept afterwards.
    graph(structure, 5.0)
    assert pool()[:2] == (kept_bytes, kept_blocks)
    # Many results alive at once, then freed together: the pool keeps at most its bounds.
    alive = [graph(diamond_si((n, 2, 2)), 5.0) for n in range(1, 9)]
    del alive
    kept_bytes, kept_blocks, _, _ = pool()
    assert kept_blocks <= max_blocks and kept_bytes <= max_bytes


def test_results_freed_on_another_thread_return_to_their_pool():
    structure, cutoff = CASES["diamond Si 2x2x2, 5 A"]
    results = [graph(structure, cutoff) for _ in range(3)]   # made here, freed there
    before, max_blocks = pool()[1], pool()[3]
    worker = threading.Thread(target=results.clear)
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert pool()[1] == min(before + 15, max_blocks)


def test_results_of_a_finished_thread_stay_valid_and_are_freed_here():
    structure, cutoff = CASES["atoms several cells outside"]
    want = snapshot(graph(structure, cutoff))
    made = []
    worker = threading.Thread(target=lambda: made.extend(graph(structure, cutoff) for _ in range(3)))
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive() and len(made) == 3
    for result in made:          # the thread and its pool have ended; the memory is still theirs
        assert_same_bits(result, want)
    before = pool()
    made.clear()                 # freed here: not added to this thread's pool
    assert pool() == before


def documented_rows(positions, cell, centres, neighbors, shifts):
    """Vectors and squared distances of given rows with the documented groupings: translation
    (m0 a0 + m1 a1) + m2 a2, image r_j + D, vector image - r_i, d2 (vx^2 + vy^2) + vz^2."""
    m = shifts.astype(np.float64)
    D = (m[:, :1] * cell[0] + m[:, 1:2] * cell[1]) + m[:, 2:] * cell[2]
    v = (positions[neighbors] + D) - positions[centres]
    return v, (v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1]) + v[:, 2] * v[:, 2]


def test_a_result_far_larger_than_a_cache_has_the_documented_rows(tmp_path):
    # 4096 atoms at 6 A: ~190000 rows, ~9 MiB of results, above the size written around the
    # cache. In the perfect crystal every atom has itself plus the shells 4, 12, 12, 6 and 12
    # (2.35 to 5.92 A; the next shell is at 6.65 A).
    s = diamond_si((8, 8, 8))
    offsets, neighbors, shifts, vectors, d2 = graph(s, 6.0)
    assert np.all(np.diff(offsets) == 47)
    centres = np.repeat(np.arange(len(s)), 47)
    v, d = documented_rows(s.positions, s.cell, centres, neighbors, shifts)
    assert vectors.tobytes() == v.tobytes() and d2.tobytes() == d.tobytes()
    keys = np.column_stack([centres, neighbors, shifts])
    assert len(np.unique(keys, axis=0)) == len(keys)
    # The same rows, in the same order, as the list the families receive (kept in the cache).
    exe = cpp_driver("neighbor_dump", tmp_path)
    lines = ["0 0 1 0 6.0", "1", " ".join(repr(float(x)) for x in s.cell.ravel()), str(len(s))]
    lines += [" ".join(repr(float(x)) for x in p) for p in s.positions]
    out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True, timeout=120).stdout
    head, _, body = out.partition("\n")
    assert head.split()[:2] == ["ok", str(len(neighbors))]
    rows = np.array(body.split(), dtype=np.float64).reshape(-1, 9)
    np.testing.assert_array_equal(rows[:, 0], centres)
    np.testing.assert_array_equal(rows[:, 1], neighbors)
    np.testing.assert_array_equal(rows[:, 2:5], shifts)
    assert rows[:, 5:8].tobytes() == vectors.tobytes() and rows[:, 8].tobytes() == d2.tobytes()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.timeout(180)
def test_children_forked_while_another_thread_computes_graphs_do_not_hang():
    """Another thread computes graphs in a loop (taking result memory from its pool without the
    interpreter lock) while this one forks children; each child computes a graph, frees the
    other thread's latest result (handing it back to that thread's pool) and exits. A lock
    inherited held would leave a child waiting forever: each one is given ten seconds."""
    small = Structure([14], [[0.1, 0.2, 0.3]], np.eye(3) * 3.0)
    want = snapshot(graph(small, 2.5))

    def in_child(latest):
        same = [g.tobytes() for g in graph(small, 2.5)] == [w.tobytes() for w in want]
        latest.clear()
        return same

    codes = fork_while_another_thread_computes(lambda: graph(small, 2.5), in_child, 300,
                                               "a child forked while another thread computed waited forever")
    assert codes == [0] * 300
