"""MBTR accepts neighbour pairs only within the reach of a contribution (the grid window, the
weight's threshold or cutoff), listed in the order of the documented radius. The C++ driver
tests/cpp/mbtr_reach.cpp computes the same rows that way and with a plain search at the documented
radius: they must agree bit for bit (signed zeros included), since the pairs left out add nothing."""

import subprocess

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.drivers import cpp_driver
from helpers.mbtr_driver import run_mbtr_driver
from veltrane.structures import Structure, diamond_si, make_batch, rock_salt


@pytest.fixture(scope="module")
def reach_driver(tmp_path_factory):
    exe = cpp_driver("mbtr_reach", tmp_path_factory.mktemp("cpp"))

    def run(structures, species, p, radius=None):
        return run_mbtr_driver(exe, structures, species, p, *([repr(radius)] if radius is not None else []))

    return run


def skewed_pair_structure(seed):
    rng = np.random.default_rng(seed)
    cell = np.array([[4.1, 0.0, 0.0], [1.3, 3.8, 0.0], [-0.9, 0.7, 4.4]])
    return Structure(rng.choice([1, 8], 9), rng.uniform(0, 1, (9, 3)) @ cell, cell)


def unwrapped(structure, seed):
    """The same crystal with each atom moved by whole cells (an unwrapped trajectory frame)."""
    rng = np.random.default_rng(seed)
    moves = rng.integers(-3, 4, (len(structure), 3)) @ np.asarray(structure.cell, float)
    return Structure(structure.numbers, structure.positions + moves, structure.cell)


DEFAULTS = dict(geometry=1, weighting=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=60,
                scale=0.5, threshold=0.001, r_cut=6.0, local=False, normalization=0, sharpness=2.0)
ANGLES = dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0)
COSINES = dict(geometry=4, grid_min=-1.0, grid_max=1.0, grid_sigma=0.05)
NACL, SI = ([rock_salt((2, 1, 1))], [11, 17]), ([diamond_si()], [14])
HO = ([skewed_pair_structure(1)], [1, 8])
# name: (structures, species, parameters, trimmed radius)
CASES = {
    # exponential weight reaches 13.8 A, the distance grid only 6.8 A; a per-centre sort by atom
    # and shift changed the last bits of these rows
    "k=2 exponential, global": (*NACL, {}, 6.8),
    "k=2 exponential, local": (*NACL, dict(local=True), 6.8),
    "k=2 exponential, local, H/O": (*HO, dict(local=True, normalization=1), 6.8),
    "k=2 exponential, short grid": (*HO, dict(grid_max=4.0, grid_sigma=0.05, normalization=2), 4.4),
    "k=2 exponential, steep": (*NACL, dict(scale=0.9, threshold=1e-4, grid_max=9.0, normalization=3), 9.8),
    "k=2 exponential, unwrapped": ([unwrapped(rock_salt((2, 1, 1)), 5)], [11, 17], {}, 6.8),
    "k=2 exponential, two structures": ([skewed_pair_structure(5), unwrapped(skewed_pair_structure(6), 6)],
                                        [1, 8], dict(grid_max=5.0), 5.8),
    # the weight is 1 at scale -0.0 and +0.0, never dropped: only the grid trims
    "k=2 exponential, scale -0.0": (*HO, dict(scale=-0.0, grid_max=3.0), 3.8),
    "k=2 exponential, scale +0.0": (*HO, dict(scale=0.0, grid_max=3.0, local=True), 3.8),
    # threshold 1 drops every weight below 1: rows of zeros, bit for bit
    "k=2 exponential, threshold 1": (*NACL, dict(threshold=1.0), 0.0),
    "k=2 inverse distance, exponential": (*HO, dict(geometry=2, grid_min=0.25, grid_max=1.2,
                                                     grid_sigma=0.01), 5.88),
    # inverse distances down to 0.12 reach 8.3 A; the unity weight and r_cut 10 would take 10 A
    "k=2 inverse distance, unity weight": (*HO, dict(geometry=2, weighting=0, r_cut=10.0, grid_min=0.2,
                                                     grid_max=1.0, grid_sigma=0.01), 8.34),
    # inverse-square weight up to r_cut 7 A, distance grid to 4.8 A
    "k=2 inverse square, short grid": ([skewed_pair_structure(2)], [1, 8], dict(weighting=2, r_cut=7.0,
                                                                                grid_max=4.0), 4.8),
    "k=2 smooth cutoff, short grid": (*SI, dict(weighting=3, r_cut=7.0, grid_max=3.5, local=True), 4.3),
    # triangles of perimeter 13.8 A: legs of 6.9 A, whatever r_cut says (9 A)
    "k=3 angles, exponential, global": (*SI, dict(ANGLES, r_cut=9.0), 6.91),
    "k=3 angles, exponential, local": (*NACL, dict(ANGLES, r_cut=8.0, local=True, normalization=1), 6.91),
    "k=3 angles, exponential, Valle-Oganov": (*HO, dict(ANGLES, r_cut=7.5, normalization=3), 6.91),
    "k=3 cosines, exponential, local": ([skewed_pair_structure(3)], [1, 8], dict(COSINES, r_cut=8.0,
                                                                                 local=True), 6.91),
    # steeper decay: the documented radius is r_cut (6 A), legs reach 4.3 A
    "k=3 cosines, steep exponential": ([unwrapped(skewed_pair_structure(4), 4)], [1, 8],
                                       dict(COSINES, scale=0.8), 4.32),
    # codes beyond 4 run the local three-body term in degrees
    "k=3 other code, local": (*HO, dict(ANGLES, geometry=7, r_cut=8.0, local=True), 6.91),
}


def as_float(bits):
    return np.asarray(bits, np.uint64).view(np.float64)


@pytest.mark.parametrize("case", list(CASES))
def test_trimmed_search_gives_the_rows_of_the_documented_radius_bit_for_bit(reach_driver, case):
    structures, species, change, expected_radius = CASES[case]
    p = dict(DEFAULTS, **change)
    documented, trimmed, rows, documented_rows = reach_driver(structures, species, p)
    assert trimmed == pytest.approx(expected_radius, abs=0.01) and trimmed < documented
    np.testing.assert_array_equal(rows, documented_rows)
    # the driver's rows are those of the module
    got = dc.compute_mbtr(**make_batch(structures), species=species, **p)
    np.testing.assert_array_equal(got.view(np.uint64), rows)
    assert got.any() == (p["threshold"] < 1.0)


@pytest.mark.parametrize("case", ["k=2 exponential, global", "k=3 angles, exponential, global"])
def test_another_radius_holds_the_same_terms(reach_driver, case):
    # A plain search at a wider radius adds the same contributions in its own pair order: the
    # rows agree to rounding, not necessarily to the bit.
    structures, species, change, _ = CASES[case]
    p = dict(DEFAULTS, **change)
    documented, _, rows, _ = reach_driver(structures, species, p)
    *_, wider_rows = reach_driver(structures, species, p, radius=1.5 * documented)
    np.testing.assert_allclose(as_float(wider_rows), as_float(rows), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("change", [dict(ANGLES, weighting=3, r_cut=5.0), dict(ANGLES, weighting=2, r_cut=5.0),
                                    dict(grid_max=20.0, threshold=0.0, r_cut=4.0, weighting=0)])
def test_no_trim_where_the_documented_radius_is_already_the_reach(reach_driver, change):
    # smooth cutoff (both legs within r_cut), inverse square (second leg unbounded), unity
    # weight with a grid beyond r_cut: the documented radius stays
    documented, trimmed, rows, documented_rows = reach_driver(*SI, dict(DEFAULTS, **change))
    assert trimmed == documented
    np.testing.assert_array_equal(rows, documented_rows)


@pytest.fixture(scope="module")
def compact_list(tmp_path_factory):
    """The compact-image neighbour list MBTR searches, in its own order (tests/cpp/neighbor_dump)."""
    exe = cpp_driver("neighbor_dump", tmp_path_factory.mktemp("cpp"))

    def run(structure, cutoff):
        lines = [f"0 1 1 0 {cutoff!r}", "1", " ".join(repr(float(x)) for x in structure.cell.ravel()),
                 str(len(structure))] + [" ".join(repr(float(x)) for x in p) for p in structure.positions]
        out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True).stdout.splitlines()
        per_centre = [[] for _ in range(len(structure))]
        for row in out[1:]:
            f = row.split()
            per_centre[int(f[0])].append((int(f[1]), np.array([float(x) for x in f[5:8]])))
        return per_centre

    return run


def test_inverse_square_three_body_weighs_the_first_leg_in_list_order(compact_list):
    # The inverse-square weight of a triangle is 1 / r_ij^2 of the leg met first in the centre's
    # neighbour list; that weighting is never trimmed, and the list order must be kept for it.
    structure, species, r_cut = skewed_pair_structure(4), [1, 8], 3.5
    idx = [species.index(z) for z in structure.numbers]
    n, pairs = 2, 3
    expected = np.zeros(n * pairs)
    for i, entries in enumerate(compact_list(structure, r_cut)):
        kept = [(j, v) for j, v in entries if np.linalg.norm(v) > 1e-12]
        for a, (j, vj) in enumerate(kept):
            for k, vk in kept[a + 1:]:
                r_ij = np.linalg.norm(vj)
                if r_ij <= r_cut:
                    lo, hi = sorted((idx[j], idx[k]))
                    expected[idx[i] * pairs + lo * n - lo * (lo + 1) // 2 + hi] += 1.0 / r_ij**2
    grid = dict(grid_min=-1.5, grid_max=1.5, grid_sigma=0.05, grid_n=121)
    row = dc.compute_mbtr(**structure.batch(), species=species, geometry=4, weighting=2, r_cut=r_cut, **grid)[0]
    sums = row.reshape(n * pairs, -1).sum(axis=1) * (3.0 / 120)
    np.testing.assert_allclose(sums, expected, rtol=1e-9)
