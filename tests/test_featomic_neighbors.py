"""Featomic-compatible composition, sorted distances and pair list: the worked examples, brute
force on a skewed triclinic cell, and the error table."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.featomic_reference import periodic_neighbours
from helpers.memory_limit import capture_error, run_capped
from helpers.sanitizer import needs_address_space_limit
from veltrane.structures import Structure

H2O = Structure([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.eye(3) * 8.0)
CH4 = Structure([6, 1, 1, 1, 1], [[0, 0, 0], [0.63, 0.63, 0.63], [-0.63, -0.63, 0.63],
                                  [-0.63, 0.63, -0.63], [0.63, -0.63, -0.63]], np.eye(3) * 8.0)


def test_composition_per_structure_and_per_atom():
    batch = batch_of(H2O, CH4)
    np.testing.assert_array_equal(
        dc.compute_featomic_atomic_composition(**batch, species=[1, 6, 8]), [[2, 0, 1], [4, 1, 0]])
    np.testing.assert_array_equal(
        dc.compute_featomic_atomic_composition(**batch, species=[8, 1, 6]), [[1, 2, 0], [0, 4, 1]])
    per_atom = dc.compute_featomic_atomic_composition(**batch, species=[1, 6, 8], per_system=False)
    np.testing.assert_array_equal(per_atom, np.eye(3)[[2, 0, 0, 1, 0, 0, 0, 0]])


def brute_sorted(structure, species, cutoff, m, separate):
    rows = []
    pairs = periodic_neighbours(structure.positions, structure.cell, cutoff)
    for i in range(len(structure)):
        lists = {z: [] for z in species}
        for a, j, shift, v in pairs:
            if a == i and not (j == i and shift == (0, 0, 0)):
                lists[structure.numbers[j]].append(np.linalg.norm(v))
        blocks = [sorted(lists[z]) for z in species] if separate else [sorted(sum(lists.values(), []))]
        row = []
        for d in blocks:
            row += (d[:m] + [cutoff] * (m - len(d[:m]))) if d else [0.0] * m
        rows.append(row)
    return np.array(rows)


@pytest.mark.parametrize("separate", [True, False])
@pytest.mark.parametrize("num_threads", [0, 1])
@pytest.mark.parametrize("m", [2, 40])
def test_sorted_distances_match_brute_force(triclinic, separate, num_threads, m):
    got = dc.compute_featomic_sorted_distances(**batch_of(triclinic), species=[8, 1], cutoff=4.2,
                                               max_neighbors=m, separate_neighbor_types=separate,
                                               num_threads=num_threads)
    np.testing.assert_allclose(got, brute_sorted(triclinic, [8, 1], 4.2, m, separate), rtol=1e-14)


def test_sorted_distances_of_a_lone_atom_list_its_own_images_and_empty_blocks_stay_zero():
    lone = Structure([6], [[0.1, 0.2, 0.3]], np.eye(3) * 3.0)
    got = dc.compute_featomic_sorted_distances(**batch_of(lone), species=[6, 8], cutoff=3.5, max_neighbors=8)
    np.testing.assert_allclose(got[0], [3.0] * 6 + [3.5] * 2 + [0.0] * 8)


def brute_pairs(structure, cutoff, full, self_pairs):
    out = set()
    for i, j, shift, v in periodic_neighbours(structure.positions, structure.cell, cutoff):
        if i == j and shift == (0, 0, 0) and not self_pairs:
            continue
        if not full and j < i:
            continue
        out.add((i, j) + shift)
    return out


@pytest.mark.parametrize("full", [True, False])
@pytest.mark.parametrize("self_pairs", [True, False])
def test_neighbor_list_matches_brute_force_on_a_skewed_cell(triclinic, full, self_pairs):
    other = Structure([1, 1], [[0.0, 0.0, 0.0], [0.74, 0.0, 0.0]], np.eye(3) * 5.0)
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    pairs, offsets = dc.compute_featomic_neighbor_list(**batch_of(triclinic, empty, other), cutoff=4.0,
                                                       full_neighbor_list=full, self_pairs=self_pairs)
    assert offsets.dtype == np.int64 and offsets[0] == 0 and offsets[1] == offsets[2]
    assert pairs.shape == (offsets[-1], 9)
    for s, (structure, first) in enumerate([(triclinic, 0), (empty, 3), (other, 3)]):
        rows = pairs[offsets[s]:offsets[s + 1]]
        got = {(int(r[0]) - first, int(r[1]) - first) + tuple(int(x) for x in r[2:5]) for r in rows}
        assert len(got) == len(rows)
        assert got == brute_pairs(structure, 4.0, full, self_pairs)
        for r in rows:
            i, j = int(r[0]), int(r[1])
            want = structure.positions[j - first] + r[2:5] @ structure.cell - structure.positions[i - first]
            np.testing.assert_allclose(r[5:8], want, atol=1e-12)
            assert r[8] == pytest.approx(np.linalg.norm(want), abs=1e-12)
    if full:  # every pair also appears reversed, with opposite vector and shift
        table = {tuple(r[:5]): r[5:8] for r in pairs}
        for r in pairs:
            back = table[(r[1], r[0], -r[2] + 0.0, -r[3] + 0.0, -r[4] + 0.0)]
            np.testing.assert_allclose(back, -r[5:8], atol=1e-12)


@needs_address_space_limit
@pytest.mark.parametrize("atoms, printed", [
    # one atom asks for a 17 GB row, refused by size before anything is allocated or padded
    (1, "MemoryError: sorted distances do not fit in memory, lower max_neighbors"),
    # no atoms: an empty (0, 2**31 - 1) result costs nothing and is returned
    (0, "ok"),
])
def test_max_neighbors_far_beyond_the_memory_is_refused_before_allocating(atoms, printed):
    body = f"""
    batch = dict(numbers=np.full({atoms}, 6, np.int32), positions=np.zeros(({atoms}, 3)),
                 cells=np.eye(3)[None] * 3.0, pbc=np.ones((1, 3), np.int32), offsets=np.array([0, {atoms}], np.int64))
    """
    call = ("out = dc.compute_featomic_sorted_distances(**batch, species=[6], cutoff=2.0, max_neighbors=2**31 - 1); "
            "assert out.shape == (0, 2**31 - 1)")
    assert run_capped(body, capture_error(call)) == printed


def test_half_list_of_two_atoms_and_self_rows():
    two = Structure([1, 1], [[0.0, 0.0, 0.0], [0.74, 0.0, 0.0]], np.eye(3) * 10.0)
    half, _ = dc.compute_featomic_neighbor_list(**batch_of(two), cutoff=1.0, full_neighbor_list=False)
    np.testing.assert_allclose(half, [[0, 1, 0, 0, 0, 0.74, 0, 0, 0.74]])
    with_self, _ = dc.compute_featomic_neighbor_list(**batch_of(two), cutoff=1.0, self_pairs=True)
    self_rows = with_self[with_self[:, 0] == with_self[:, 1]]
    np.testing.assert_array_equal(self_rows, [[0, 0] + [0] * 7, [1, 1] + [0] * 7])
    assert len(with_self) == 4


@pytest.mark.parametrize("call, kw, message", [
    ("sorted", dict(cutoff=0.0), "invalid Featomic descriptor parameters"),
    ("sorted", dict(cutoff=float("nan"), species=[8]), "invalid Featomic descriptor parameters"),
    ("sorted", dict(species=[8]), "batch contains an atomic number outside calculator species"),
    ("sorted", dict(max_neighbors=0, species=[8]), "batch contains an atomic number outside calculator species"),
    ("sorted", dict(max_neighbors=0), "max_neighbors must be positive"),
    ("sorted", dict(max_neighbors=-3), "max_neighbors must be positive"),
    ("composition", dict(species=[8, 1, 8]), "species must not contain duplicates"),
    ("composition", dict(species=[1]), "batch contains an atomic number outside calculator species"),
    ("pairs", dict(cutoff=0.0), "neighbor cutoff must be finite and positive"),
    ("pairs", dict(cutoff=-np.inf), "neighbor cutoff must be finite and positive"),
])
def test_error_table(triclinic, call, kw, message):
    batch = batch_of(triclinic)
    with pytest.raises(ValueError, match=f"^{message}$"):
        if call == "sorted":
            args = dict(species=[8, 1], cutoff=3.0, max_neighbors=4)
            args.update(kw)
            dc.compute_featomic_sorted_distances(**batch, **args)
        elif call == "composition":
            dc.compute_featomic_atomic_composition(**batch, **kw)
        else:
            dc.compute_featomic_neighbor_list(**batch, **kw)


def test_cancel_before_the_call_is_cleared_by_the_reset(triclinic):
    control = dc.ComputeControl()
    control.cancel()
    dc.compute_featomic_atomic_composition(**batch_of(triclinic, triclinic), species=[8, 1], control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, False)
