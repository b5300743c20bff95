"""MBTR broadening visits only the bins a contribution can reach, takes erf's exact +-1 beyond
|z| = 6 without calling it, and reuses the profile of a value already met. None of that may
change a bit: rows are compared, as bit patterns (so -0.0 != +0.0), with the formula evaluated
bin by bin over the whole grid, in Python with the extension's erf for single contributions,
and inside the library (tests/cpp/mbtr_reach "every-bin") for whole structures."""


import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.drivers import cpp_driver
from helpers.mbtr_driver import run_mbtr_driver
from helpers.mbtr_reference import library_erf
from veltrane.structures import Structure, diamond_si, make_batch, rock_salt

SQRT2 = 1.4142135623730951
SQRT2PI = 2.5066282746310002



def every_bin(x, w, grid_min, grid_max, sigma, n, unit_area=True):
    """One contribution added to a zero block, bin by bin over the whole grid, in IEEE doubles
    with the extension's erf, as the broadening formula reads."""
    dx = (grid_max - grid_min) / (n - 1)
    s2 = sigma * SQRT2
    out = np.zeros(n)
    for u in range(n):
        lower = u * dx + (grid_min - dx / 2)
        v = (library_erf((lower + dx - x) / s2) - library_erf((lower - x) / s2)) * 0.5 / dx
        if not unit_area:
            v *= sigma * SQRT2PI
        out[u] += w * v
    return out


def sigma_for(s2, step):
    """A sigma whose sigma * sqrt(2) rounds to ``s2`` exactly (step 0), or to the nearest double
    above (step 1) or below (step -1) that sigma * sqrt(2) can take."""
    sigma = s2 / SQRT2
    for _ in range(64):
        got = sigma * SQRT2
        if got == s2:
            break
        sigma = np.nextafter(sigma, np.inf if got < s2 else -np.inf)
    assert sigma * SQRT2 == s2
    while step and sigma * SQRT2 == s2:
        sigma = np.nextafter(sigma, np.inf if step > 0 else -np.inf)
    return float(sigma)


# Two atoms 3 A apart; bins of 0.125 A from 0 (centres 0.0625 + u 0.125), so that with
# sigma sqrt 2 = 0.125 the edges at 2.25 and 3.75 A lie at z = -6 and +6 exactly. Nudging sigma
# by one unit in the last place puts them just inside (|z| < 6, erf is called) or just outside.
PAIR = Structure([1, 8], [[5.0, 5.0, 5.0], [8.0, 5.0, 5.0]], np.eye(3) * 30.0)
EDGE_GRID = dict(grid_min=0.0625, grid_max=6.0625, grid_n=49)
# weights: unity, and the smooth cutoff of sharpness 3.7 at a distance a hair below r_cut, where
# its rounded value is negative (about -9e-16): a negative contribution, w * 0 = -0.0 in every
# saturated bin
WEIGHTS = {
    "unity": (dict(weighting=0), 1.0),
    "negative": (dict(weighting=3, r_cut=3.0000000000540004, sharpness=3.7), None),
}


@pytest.mark.parametrize("ulps, z_edge", [(0, 6.0), (1, "inside"), (-1, "outside")])
@pytest.mark.parametrize("weight", list(WEIGHTS))
@pytest.mark.parametrize("unit_area", [True, False])
def test_bin_edge_at_the_saturation_point(ulps, z_edge, weight, unit_area):
    sigma = sigma_for(0.125, ulps)
    dx = 6.0 / 48
    lower = np.arange(49) * dx + (0.0625 - dx / 2)
    z = (lower - 3.0) / (sigma * SQRT2)
    # the fixture is what it claims: edges 18 and 30 at |z| = 6, just inside or just outside
    for u, sign in ((18, -1.0), (30, 1.0)):
        if z_edge == 6.0:
            assert z[u] == sign * 6.0
        elif z_edge == "inside":
            assert 5.999 < abs(z[u]) < 6.0
        else:
            assert 6.0 < abs(z[u]) < 6.001
    change, w = WEIGHTS[weight]
    if w is None:
        t = 3.0 / change["r_cut"]
        g = 3.7
        w = (1.0 + g * t ** (g + 1.0) - (g + 1.0) * t ** g) * 1.0   # f(r) f(0), f(0) = 1
        assert w < 0.0
    row = dc.compute_mbtr(**PAIR.batch(), species=[1, 8], geometry=1, grid_sigma=sigma,
                          normalize_gaussians=unit_area, **EDGE_GRID, **change)[0]
    expected = np.zeros(3 * 49)
    expected[49:98] = every_bin(3.0, w, 0.0625, 6.0625, sigma, 49, unit_area)
    np.testing.assert_array_equal(row.view(np.uint64), expected.view(np.uint64))
    assert (row < 0).any() == (w < 0)
    assert not np.signbit(row[row == 0.0]).any()


@pytest.mark.parametrize("z_number, sigma, grid", [
    # one-body values are exact integers: an edge at z = +-6, with sigma sqrt 2 = 0.5 and
    # integer edges
    (8, sigma_for(0.5, 0), dict(grid_min=0.5, grid_max=40.5, grid_n=41)),
    (8, sigma_for(0.5, 1), dict(grid_min=0.5, grid_max=40.5, grid_n=41)),
    (8, sigma_for(0.5, -1), dict(grid_min=0.5, grid_max=40.5, grid_n=41)),
    # a Gaussian wider than the grid (no bin is saturated), and one narrower than a bin
    (14, 9.0, dict(grid_min=10.0, grid_max=20.0, grid_n=11)),
    (14, 0.01, dict(grid_min=0.0, grid_max=30.0, grid_n=31)),
    # a value just beyond the grid's 8 sigma margin, and one just within it
    (14, 0.5, dict(grid_min=0.0, grid_max=9.9, grid_n=34)),
    (14, 0.5, dict(grid_min=0.0, grid_max=10.1, grid_n=34)),
])
def test_one_body_block_equals_the_whole_grid_formula(z_number, sigma, grid):
    atom = Structure([z_number], [[0.0, 0.0, 0.0]], np.eye(3) * 10.0)
    row = dc.compute_mbtr(**atom.batch(), species=[z_number], geometry=0, grid_sigma=sigma, **grid)[0]
    x = float(z_number)
    skipped = x < grid["grid_min"] - 8 * sigma or x > grid["grid_max"] + 8 * sigma
    expected = np.zeros(grid["grid_n"]) if skipped else every_bin(
        x, 1.0, grid["grid_min"], grid["grid_max"], sigma, grid["grid_n"])
    np.testing.assert_array_equal(row.view(np.uint64), expected.view(np.uint64))


@pytest.fixture(scope="module")
def rows_every_bin(tmp_path_factory):
    """(rows of compute_mbtr, rows with every bin of every block evaluated at the documented
    radius), from the C++ driver, as bit patterns."""
    exe = cpp_driver("mbtr_reach", tmp_path_factory.mktemp("cpp"))

    def run(structures, species, p):
        _, _, rows, reference = run_mbtr_driver(exe, structures, species, p, "every-bin")
        return rows, reference

    return run


def rattled(structure, amplitude, seed):
    rng = np.random.default_rng(seed)
    return Structure(structure.numbers, structure.positions + rng.normal(0, amplitude, structure.positions.shape),
                     structure.cell)


def skewed(seed, n=9, numbers=(1, 8)):
    rng = np.random.default_rng(seed)
    cell = np.array([[4.1, 0.0, 0.0], [1.3, 3.8, 0.0], [-0.9, 0.7, 4.4]])
    return Structure(rng.choice(list(numbers), n), rng.uniform(0, 1, (n, 3)) @ cell, cell)


DEFAULTS = dict(geometry=1, weighting=1, grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=60,
                scale=0.5, threshold=0.001, r_cut=6.0, local=False, normalization=0, sharpness=2.0)
ANGLES = dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0, grid_n=100)
COSINES = dict(geometry=4, grid_min=-1.0, grid_max=1.0, grid_sigma=0.05, grid_n=80)
SI, NACL = ([diamond_si()], [14]), ([rock_salt((2, 1, 1))], [11, 17])
NEGATIVE = ([Structure([1, 8, 1, 8], [[5, 5, 5], [8, 5, 5], [5, 8, 5], [5, 5, 6.5]], np.eye(3) * 30)], [1, 8])
SMOOTH_NEGATIVE = dict(weighting=3, r_cut=3.0000000000540004, sharpness=3.7)
# name: (structures, species, parameters)
CASES = {
    # crystals: the same angles and distances bit for bit many times over (cached profiles)
    "k=3 angles, crystal, global": (*SI, dict(ANGLES)),
    "k=3 angles, crystal, local": (*NACL, dict(ANGLES, local=True)),
    "k=2 distances, crystal, Valle-Oganov": (*NACL, dict(normalization=3)),
    # thermal noise: every value new, more of them than the cache holds
    "k=3 angles, rattled crystal, local": ([rattled(diamond_si(), 0.05, 1)], [14], dict(ANGLES, local=True)),
    "k=3 cosines, unit peak, local": ([skewed(3)], [1, 8], dict(COSINES, local=True)),
    # Gaussians cut by the grid edges, wider than the grid, narrower than a bin
    "k=3 angles, wide Gaussians on part of the range": (*SI, dict(ANGLES, grid_min=60.0, grid_max=120.0,
                                                                  grid_sigma=25.0, grid_n=31)),
    "k=2 distances, Gaussians narrower than a bin": ([skewed(4)], [1, 8], dict(grid_sigma=0.003, grid_n=500,
                                                                                local=True)),
    "k=2 inverse distances, Euclidean norm": ([skewed(5)], [1, 8], dict(geometry=2, grid_min=0.1, grid_max=1.2,
                                                                         grid_sigma=0.02, normalization=1)),
    # windows of more bins than the cache may hold (every profile computed afresh)
    "k=2 distances, window wider than the cache": (*NEGATIVE, dict(grid_sigma=1.0, grid_n=4500, grid_max=4.0)),
    # negative weights (smooth cutoff rounded below zero at a leg just inside r_cut)
    "k=2 distances, negative weight": (*NEGATIVE, dict(SMOOTH_NEGATIVE)),
    "k=3 angles, negative weight, global": (*NEGATIVE, dict(ANGLES, **SMOOTH_NEGATIVE)),
    "k=3 cosines, negative weight, local": (*NEGATIVE, dict(COSINES, local=True, **SMOOTH_NEGATIVE)),
    # three species, two structures
    "k=3 angles, three species, two structures": ([skewed(7, 7, (1, 6, 8)), skewed(8, 8, (1, 6, 8))], [8, 1, 6],
                                                   dict(ANGLES, r_cut=4.0, weighting=2, normalization=2)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_rows_equal_every_bin_evaluation_bit_for_bit(rows_every_bin, case):
    structures, species, change = CASES[case]
    p = dict(DEFAULTS, **change)
    rows, reference = rows_every_bin(structures, species, p)
    np.testing.assert_array_equal(rows, reference)
    values = rows.view(np.float64)
    assert values.any()
    assert not np.signbit(values[values == 0.0]).any()
    if "negative" in case:
        assert (values < 0).any()
    # the driver's rows are those of the module
    got = dc.compute_mbtr(**make_batch(structures), species=species, **p)
    np.testing.assert_array_equal(got.view(np.uint64), rows)


def test_repeated_values_in_one_call_and_in_separate_calls_agree():
    # A profile taken from the cache equals the one computed afresh: a structure listed twice
    # in a batch (its second copy found wholly in the cache) has the rows of its single call.
    si = diamond_si()
    p = dict(species=[14], **ANGLES)
    single = dc.compute_mbtr(**make_batch([si]), **p)
    double = dc.compute_mbtr(**make_batch([si, si]), **p)
    np.testing.assert_array_equal(double.view(np.uint64), np.vstack([single, single]).view(np.uint64))
