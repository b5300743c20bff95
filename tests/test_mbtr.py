"""MBTR: values checked against hand-derived Gaussians, direct counts of contributions over
periodic images, symmetry and re-choice invariances, and the error table."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.special import erf

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.mbtr_reference import global_pair_sums, global_triple_sums, library_erf, local_sums, pair_index
from helpers.memory_limit import capture_error, run_capped
from helpers.sanitizer import measures_peak_memory, needs_address_space_limit
from veltrane.structures import Structure, diamond_si, rock_salt, supercell


def gaussian_bins(x, grid_min, grid_max, sigma, n):
    """Mean density of a unit-area Gaussian at x over each bin of the grid."""
    dx = (grid_max - grid_min) / (n - 1)
    lower = grid_min + np.arange(n) * dx - dx / 2
    s = sigma * np.sqrt(2.0)
    return (erf((lower + dx - x) / s) - erf((lower - x) / s)) / (2 * dx)


def two_atoms(distance, edge=30.0, numbers=(1, 1)):
    return Structure(list(numbers), [[1.0, 1.0, 1.0], [1.0 + distance, 1.0, 1.0]], np.eye(3) * edge)


def blocks(row, g):
    return np.asarray(row).reshape(-1, g)


def rotation(seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q


@pytest.fixture
def two_species():
    """A skewed cell with two species and no symmetry between its atoms."""
    cell = np.array([[4.1, 0.0, 0.0], [0.9, 3.8, 0.0], [-0.6, 0.7, 4.3]])
    frac = np.array([[0.05, 0.1, 0.2], [0.52, 0.41, 0.63], [0.83, 0.9, 0.12], [0.3, 0.7, 0.8]])
    return Structure([8, 1, 1, 8], frac @ cell, cell)


# --- single contributions -------------------------------------------------------------------

def test_two_atom_gaussian_is_counted_once():
    row = dc.compute_mbtr(**two_atoms(2.0).batch(), species=[1], weighting=0)[0]
    assert row.shape == (50,)
    expected = gaussian_bins(2.0, 0.0, 6.0, 0.1, 50)
    np.testing.assert_allclose(row, expected, rtol=1e-12, atol=1e-15)
    assert row.sum() * (6.0 / 49) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("geometry, x, grid", [(1, 2.0, (0.0, 6.0)), (2, 0.5, (0.0, 1.0))])
def test_two_atom_gaussian_unit_peak(geometry, x, grid):
    batch = two_atoms(2.0).batch()
    common = dict(species=[1], weighting=0, geometry=geometry, grid_min=grid[0], grid_max=grid[1],
                  grid_sigma=0.05, grid_n=81)
    area = dc.compute_mbtr(**batch, **common)[0]
    peak = dc.compute_mbtr(**batch, **common, normalize_gaussians=False)[0]
    np.testing.assert_allclose(area, gaussian_bins(x, *grid, 0.05, 81), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(peak, area * 0.05 * np.sqrt(2 * np.pi), rtol=1e-14)


def test_broadening_far_tails_match_full_grid():
    # Bins many sigma away receive (almost) exactly nothing; the whole block matches the
    # erf profile to rounding, including the tails just beyond 8 sigma.
    row = dc.compute_mbtr(**two_atoms(2.0).batch(), species=[1], weighting=0, grid_sigma=0.05,
                          grid_n=601)[0]
    expected = gaussian_bins(2.0, 0.0, 6.0, 0.05, 601)
    assert np.max(np.abs(row - expected)) <= 1e-14 * expected.max()
    far = np.abs(np.linspace(0.0, 6.0, 601) - 2.0) > 0.05 * 9
    assert np.all(row[far] == 0.0)


def spec_block(x, w, grid_min, grid_max, sigma, n, unit_area=True):
    """One broadened contribution evaluated bin by bin in IEEE doubles with the extension's erf
    (library_erf), over every bin of the grid: the exact bits a block must hold, far tails
    included."""
    dx = (grid_max - grid_min) / (n - 1)
    s2 = sigma * 1.4142135623730951
    out = []
    for u in range(n):
        lower = u * dx + (grid_min - dx / 2)
        v = (library_erf((lower + dx - x) / s2) - library_erf((lower - x) / s2)) * 0.5 / dx
        if not unit_area:
            v *= sigma * 2.5066282746310002
        out.append(0.0 + w * v)
    return np.array(out)


@pytest.mark.parametrize("scale", [0.5, 0.0])
@pytest.mark.parametrize("unit_area", [True, False])
@pytest.mark.parametrize("sigma, n", [(0.1, 50), (0.01, 301)])
def test_whole_block_is_bit_exact(scale, unit_area, sigma, n):
    # A finite weight leaves bins far from x at exactly 0 (NaN or negative scales, which would
    # make NaN or infinite weights, are rejected).
    row = dc.compute_mbtr(**two_atoms(2.0).batch(), species=[1], weighting=1, scale=scale,
                          grid_sigma=sigma, grid_n=n, normalize_gaussians=unit_area)[0]
    expected = spec_block(2.0, math.exp(-scale * 2.0), 0.0, 6.0, sigma, n, unit_area)
    np.testing.assert_array_equal(row.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("weighting, expected", [
    (0, 1.0),
    (1, np.exp(-0.5 * 2.0)),
    (2, 1.0 / 4.0),
    (3, 1 + 2 * (2 / 6) ** 3 - 3 * (2 / 6) ** 2),
    (9, 1.0),
])
def test_pair_weights_of_two_atoms(weighting, expected):
    row = dc.compute_mbtr(**two_atoms(2.0).batch(), species=[1], weighting=weighting)[0]
    assert row.sum() * (6.0 / 49) == pytest.approx(expected, rel=1e-12)


def test_lone_atom_counts_each_image_pair_once():
    # Edge 3: six face images at 3 A, i.e. three image pairs; the next shell (4.24 A) is
    # beyond r_cut.
    atom = Structure([6], [[0.4, 0.2, 0.1]], np.eye(3) * 3.0)
    row = dc.compute_mbtr(**atom.batch(), species=[6], weighting=0, r_cut=3.5)[0]
    np.testing.assert_allclose(row, 3.0 * gaussian_bins(3.0, 0.0, 6.0, 0.1, 50), rtol=1e-10,
                               atol=1e-14)
    alone = Structure([6], [[0.4, 0.2, 0.1]], np.eye(3) * 20.0)
    assert not dc.compute_mbtr(**alone.batch(), species=[6]).any()


@pytest.mark.parametrize("weighting, r_cut, grid_max, threshold, counted", [
    (1, 6.0, 12.0, 0.001, True),    # exponential cutoff 13.8 A reaches the pair at 10 A
    (1, 6.0, 12.0, 0.01, False),    # weight exp(-5) < threshold: dropped
    (0, 6.0, 12.0, 0.001, False),   # unity weighting: the search stops at r_cut
    (0, 0.0, 12.0, 0.001, True),    # r_cut <= 0: the search reaches grid_max
    (0, -1.0, 9.5, 0.001, False),
])
def test_neighbour_cutoff_rule(weighting, r_cut, grid_max, threshold, counted):
    row = dc.compute_mbtr(**two_atoms(10.0, edge=40.0).batch(), species=[1], weighting=weighting,
                          r_cut=r_cut, grid_max=grid_max, threshold=threshold, grid_n=121)[0]
    assert (row.sum() > 0) == counted


def test_three_body_cutoff_is_half_the_exponential_range():
    # Equilateral triangle of side 6.5 A: legs beyond r_cut = 6 but within the three-body
    # exponential reach of 6.9 A; perimeter weight exp(-9.75) passes threshold 1e-5.
    side = 6.5
    tri = Structure([1] * 3, [[0, 0, 0], [side, 0, 0], [side / 2, side * np.sqrt(3) / 2, 0]],
                    np.eye(3) * 40.0)
    common = dict(species=[1], geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0, grid_n=181)
    row = dc.compute_mbtr(**tri.batch(), **common, threshold=1e-5)[0]
    # with threshold 1e-5 the reach is 0.5 * ln(1e5) / 0.5 = 11.5 A
    assert row.sum() == pytest.approx(3 * np.exp(-0.5 * 3 * side), rel=1e-9)
    # threshold 0.001: reach 6.9 A; the weight exp(-9.75) is then dropped
    assert not dc.compute_mbtr(**tri.batch(), **common).any()


def test_equilateral_triangle_angles():
    side = 1.5
    tri = Structure([1] * 3, [[0, 0, 0], [side, 0, 0], [side / 2, side * np.sqrt(3) / 2, 0]],
                    np.eye(3) * 20.0)
    common = dict(species=[1], r_cut=2.0, grid_sigma=1.0, grid_n=181)
    angle = dc.compute_mbtr(**tri.batch(), **common, geometry=3, grid_min=0.0, grid_max=180.0,
                            weighting=0)[0]
    np.testing.assert_allclose(angle, 3 * gaussian_bins(60.0, 0.0, 180.0, 1.0, 181), rtol=1e-9,
                               atol=1e-14)
    cosine = dc.compute_mbtr(**tri.batch(), species=[1], weighting=0, r_cut=2.0, geometry=4,
                             grid_min=-1.0, grid_max=1.0, grid_sigma=0.01, grid_n=201)[0]
    np.testing.assert_allclose(cosine, 3 * gaussian_bins(0.5, -1.0, 1.0, 0.01, 201), rtol=1e-9,
                               atol=1e-12)
    # inverse-square weighting of a triangle: 1 / side^2 for each of the three angles
    inverse = dc.compute_mbtr(**tri.batch(), **common, geometry=3, grid_min=0.0, grid_max=180.0,
                              weighting=2)[0]
    np.testing.assert_allclose(inverse, angle / side**2, rtol=1e-12)
    # local rows: the angle at the centre and the two angles at the neighbours, all 60 degrees
    local = dc.compute_mbtr(**tri.batch(), **common, geometry=3, grid_min=0.0, grid_max=180.0,
                            weighting=0, local=True)
    one = gaussian_bins(60.0, 0.0, 180.0, 1.0, 181)
    for row in local:
        b = blocks(row, 181)  # m = 2: centre blocks (0,0), (0,1), (1,1); vertex blocks 3, 4
        assert b.shape == (5, 181)
        np.testing.assert_allclose(b[2], one, rtol=1e-9, atol=1e-14)
        np.testing.assert_allclose(b[4], 2 * one, rtol=1e-9, atol=1e-14)
        assert not b[[0, 1, 3]].any()


# --- block integrals against a direct count over images -------------------------------------

GRIDS = {1: (-1.0, 15.0, 0.1, 321), 2: (-0.5, 1.5, 0.01, 401), 3: (-30.0, 210.0, 2.0, 241),
         4: (-1.3, 1.3, 0.01, 261)}
CUTOFF = {(g, w): c for g in (1, 2, 3, 4) for w, c in
          ((0, 4.5), (1, np.log(1000) / 0.5 * (0.5 if g > 2 else 1.0)), (2, 4.5), (3, 4.5))}


def block_integrals(row, geometry, n_blocks):
    grid_min, grid_max, _, n = GRIDS[geometry]
    return blocks(row, n).sum(axis=1) * (grid_max - grid_min) / (n - 1)


def mbtr(structure, species, geometry, weighting, **kw):
    grid_min, grid_max, sigma, n = GRIDS[geometry]
    return dc.compute_mbtr(**structure.batch(), species=species, geometry=geometry,
                           weighting=weighting, grid_min=grid_min, grid_max=grid_max,
                           grid_sigma=sigma, grid_n=n, r_cut=4.5, **kw)


# Exponential pair weights reach 13.8 A (slow to count in numpy: a smaller cell below);
# inverse-square triple weights use the first leg in list order (checked on the equilateral
# triangle instead).
GLOBAL_CASES = [(1, 0), (1, 2), (1, 3), (2, 0), (2, 2), (2, 3),
                (3, 0), (3, 1), (3, 3), (4, 0), (4, 1), (4, 3)]


@pytest.mark.parametrize("geometry, weighting", GLOBAL_CASES)
def test_global_block_integrals_equal_direct_weight_sums(two_species, geometry, weighting):
    species = [8, 1]
    row = mbtr(two_species, species, geometry, weighting)[0]
    cutoff = CUTOFF[(geometry, weighting)]
    if geometry in (1, 2):
        expected = global_pair_sums(two_species, species, cutoff, weighting, r_cut=4.5)
    else:
        expected = global_triple_sums(two_species, species, cutoff, weighting, r_cut=4.5)
    np.testing.assert_allclose(block_integrals(row, geometry, len(expected)), expected,
                               rtol=1e-9, atol=1e-12)


def test_global_exponential_pair_integrals(two_species):
    small = Structure(two_species.numbers[:2], two_species.positions[:2], two_species.cell)
    row = mbtr(small, [1, 8], 1, 1)[0]
    expected = global_pair_sums(small, [1, 8], np.log(1000) / 0.5, 1)
    np.testing.assert_allclose(block_integrals(row, 1, 3), expected, rtol=1e-9)


@pytest.mark.parametrize("geometry, weighting", [(1, 0), (2, 3), (3, 0), (4, 1), (3, 3)])
def test_local_block_integrals_equal_direct_weight_sums(two_species, geometry, weighting):
    species = [8, 1]
    rows = mbtr(two_species, species, geometry, weighting, local=True)
    expected = local_sums(two_species, species, CUTOFF[(geometry, weighting)], weighting,
                          three_body=geometry > 2, r_cut=4.5)
    grid_min, grid_max, _, n = GRIDS[geometry]
    got = rows.reshape(len(two_species), -1, n).sum(axis=2) * (grid_max - grid_min) / (n - 1)
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


# --- normalisations -------------------------------------------------------------------------

def test_valle_oganov_factors_on_rock_salt():
    nacl = rock_salt()  # 4 Na + 4 Cl, V = 5.64^3
    volume = 5.64**3
    for geometry, factors in [
        (1, [volume / (0.5 * 16 * 4 * np.pi), volume / (16 * 4 * np.pi), volume / (0.5 * 16 * 4 * np.pi)]),
        (3, [volume / 64.0] * 6),
    ]:
        kw = dict(species=[11, 17], geometry=geometry, grid_n=60, grid_max=180.0 if geometry == 3 else 6.0,
                  grid_sigma=2.0 if geometry == 3 else 0.1)
        raw = blocks(dc.compute_mbtr(**nacl.batch(), **kw)[0], 60)
        scaled = blocks(dc.compute_mbtr(**nacl.batch(), **kw, normalization=3)[0], 60)
        assert raw.any(axis=1).sum() >= 3
        np.testing.assert_allclose(scaled, raw * np.array(factors)[:, None], rtol=1e-13)


def test_valle_oganov_skips_absent_species():
    # No Cl atoms: the blocks that count Cl stay as they are (zero), Na-Na is scaled.
    na = Structure([11], [[0, 0, 0]], np.eye(3) * 3.0)
    raw = blocks(dc.compute_mbtr(**na.batch(), species=[11, 17], weighting=0, r_cut=3.5)[0], 50)
    scaled = blocks(dc.compute_mbtr(**na.batch(), species=[11, 17], weighting=0, r_cut=3.5,
                                    normalization=3)[0], 50)
    np.testing.assert_allclose(scaled[0], raw[0] * 27.0 / (0.5 * 4 * np.pi), rtol=1e-13)
    assert np.isfinite(scaled).all() and not scaled[1:].any()


@pytest.mark.parametrize("local", [False, True])
def test_norm_and_atom_count_normalisations(nacl, local):
    kw = dict(species=[11, 17], local=local)
    raw = dc.compute_mbtr(**nacl.batch(), **kw)
    l2 = dc.compute_mbtr(**nacl.batch(), **kw, normalization=1)
    per_atom = dc.compute_mbtr(**nacl.batch(), **kw, normalization=2)
    np.testing.assert_allclose(l2, raw / np.linalg.norm(raw, axis=1, keepdims=True), rtol=1e-13)
    np.testing.assert_allclose(per_atom, raw / len(nacl), rtol=1e-14)
    for code in (0, 7, -1):
        np.testing.assert_array_equal(dc.compute_mbtr(**nacl.batch(), **kw, normalization=code), raw)
    if local:  # Valle-Oganov factors are for global rows only
        np.testing.assert_array_equal(dc.compute_mbtr(**nacl.batch(), **kw, normalization=3), raw)


def rechosen(structure):
    """Same crystal described by another basis of its lattice (a0, a1 + a0, a2 - a1)."""
    a = structure.cell
    return Structure(structure.numbers, structure.positions, np.array([a[0], a[1] + a[0], a[2] - a[1]]))


def transformed(structure, how):
    if how == "rotation":
        q = rotation(5)
        return Structure(structure.numbers, structure.positions @ q.T, structure.cell @ q.T)
    if how == "permutation":
        order = np.random.default_rng(2).permutation(len(structure))
        return Structure(structure.numbers[order], structure.positions[order], structure.cell)
    if how == "supercell":
        return supercell(structure, (2, 1, 2))
    return rechosen(structure)


@pytest.mark.parametrize("how", ["rotation", "permutation", "supercell", "rechoice"])
@pytest.mark.parametrize("geometry, normalization", [(1, 2), (1, 3), (2, 3), (3, 2), (4, 2)])
def test_intensive_global_rows_are_invariant(two_species, how, geometry, normalization):
    grid = {1: (0.0, 8.0, 0.2), 2: (0.0, 1.0, 0.03), 3: (0.0, 180.0, 3.0), 4: (-1.0, 1.0, 0.05)}[geometry]
    kw = dict(species=[8, 1], geometry=geometry, normalization=normalization, grid_min=grid[0],
              grid_max=grid[1], grid_sigma=grid[2], grid_n=40)
    ref = dc.compute_mbtr(**two_species.batch(), **kw)[0]
    got = dc.compute_mbtr(**transformed(two_species, how).batch(), **kw)[0]
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-12 * ref.max())


@pytest.mark.parametrize("geometry", [1, 3])
def test_local_rows_equal_across_equivalent_atoms(geometry):
    grid = dict(grid_min=0.0, grid_max=180.0, grid_sigma=3.0) if geometry == 3 else {}
    si = diamond_si()
    rows = dc.compute_mbtr(**si.batch(), species=[14], geometry=geometry, local=True, **grid)
    assert rows.any()
    np.testing.assert_allclose(rows, np.broadcast_to(rows[0], rows.shape), rtol=1e-10,
                               atol=1e-12 * rows.max())
    nacl = rock_salt()
    rows = dc.compute_mbtr(**nacl.batch(), species=[11, 17], geometry=geometry, local=True, **grid)
    # rock salt has collinear triples: acos near -1 turns rounding of the cosine into angle
    # differences of ~1e-6 degree, hence the looser tolerance for angles
    tol = dict(rtol=1e-6, atol=1e-9 * rows.max()) if geometry == 3 else dict(rtol=1e-10, atol=1e-12 * rows.max())
    for group in (rows[:4], rows[4:]):
        np.testing.assert_allclose(group, np.broadcast_to(group[0], group.shape), **tol)
    assert not np.allclose(rows[0], rows[4])
    # a supercell holds the same environments: its local rows repeat the cell's rows
    big = dc.compute_mbtr(**supercell(nacl, (2, 1, 1)).batch(), species=[11, 17],
                          geometry=geometry, local=True, **grid)
    np.testing.assert_allclose(big, np.concatenate([rows, rows]), **tol)


# --- species order and layouts --------------------------------------------------------------

def swapped_blocks(geometry, local, n=2):
    """Block permutation that swapping the two species of the list induces."""
    def flip(s):
        return n - 1 - s

    if geometry == 0:
        return [flip(s) for s in range(n)]
    if local:
        return [0, 2, 1]
    pairs = [(a, b) for a in range(n) for b in range(a, n)]
    if geometry in (1, 2):
        return [pair_index(*sorted((flip(a), flip(b))), n) for a, b in pairs]
    npairs = len(pairs)
    return [flip(c) * npairs + pair_index(*sorted((flip(a), flip(b))), n)
            for c in range(n) for a, b in pairs]


@pytest.mark.parametrize("geometry, local", [(0, False), (1, False), (3, False), (2, True), (0, True)])
def test_species_order_swaps_blocks(two_species, geometry, local):
    kw = dict(geometry=geometry, local=local, grid_n=30,
              grid_max=180.0 if geometry == 3 else 10.0, grid_sigma=3.0 if geometry == 3 else 0.2)
    a = dc.compute_mbtr(**two_species.batch(), species=[8, 1], **kw)
    b = dc.compute_mbtr(**two_species.batch(), species=[1, 8], **kw)
    assert a.any()
    perm = swapped_blocks(geometry, local)
    for ra, rb in zip(a, b):
        np.testing.assert_array_equal(blocks(rb, 30), blocks(ra, 30)[perm])


@pytest.mark.parametrize("geometry, local, n_blocks", [
    (0, False, 3), (1, False, 6), (2, False, 6), (3, False, 18), (4, False, 18), (7, False, 18),
    (-1, False, 18), (0, True, 3), (1, True, 4), (2, True, 4), (3, True, 22), (5, True, 22),
])
def test_row_layouts(nacl, geometry, local, n_blocks):
    out = dc.compute_mbtr(**nacl.batch(), species=[11, 17, 8], geometry=geometry, local=local,
                          grid_n=7, grid_max=180.0)
    assert out.shape == ((len(nacl) if local else 1), n_blocks * 7)
    assert out.dtype == np.float64 and out.flags.c_contiguous


def test_other_geometry_codes(two_species):
    # unity weighting: the same neighbour search for every code, hence the same sums
    kw = dict(species=[8, 1], grid_max=180.0, grid_sigma=3.0, grid_n=40, weighting=0, r_cut=3.0)
    assert not dc.compute_mbtr(**two_species.batch(), geometry=7, **kw).any()
    angles = dc.compute_mbtr(**two_species.batch(), geometry=3, local=True, **kw)
    assert angles.any()
    for code in (5, -2):
        np.testing.assert_array_equal(
            dc.compute_mbtr(**two_species.batch(), geometry=code, local=True, **kw), angles)


def test_one_body_rows(two_species, nacl):
    kw = dict(species=[8, 1, 11, 17], geometry=0, grid_min=0.0, grid_max=20.0, grid_sigma=0.3,
              grid_n=81)
    empty = Structure([], np.zeros((0, 3)), np.eye(3) * 5.0)
    batch = batch_of(empty, two_species, empty, empty, nacl, empty)  # 6 structures, 12 atoms
    out = dc.compute_mbtr(**batch, **kw)
    assert out.shape == (6, 4 * 81)
    unit = {z: gaussian_bins(z, 0.0, 20.0, 0.3, 81) for z in (8, 1, 11, 17)}
    expected = np.zeros((6, 4, 81))
    expected[1, 0], expected[1, 1] = 2 * unit[8], 2 * unit[1]
    expected[4, 2], expected[4, 3] = 4 * unit[11], 4 * unit[17]
    np.testing.assert_allclose(out.reshape(6, 4, 81), expected, rtol=1e-12, atol=1e-15)

    # local rows: each atom carries its own unit Gaussian in its species block, even when the
    # batch has more structures than atoms
    local = dc.compute_mbtr(**batch, **kw, local=True)
    assert local.shape == (12, 4 * 81)
    species = [8, 1, 11, 17]
    expected = np.zeros((12, 4, 81))
    for a, z in enumerate(batch["numbers"]):
        expected[a, species.index(z)] = unit[z]
    np.testing.assert_allclose(local.reshape(12, 4, 81), expected, rtol=1e-12, atol=1e-15)
    per_atom = dc.compute_mbtr(**batch, **kw, local=True, normalization=2)
    counts = np.array([4] * 4 + [8] * 8, float)
    np.testing.assert_allclose(per_atom, local / counts[:, None], rtol=1e-14)
    np.testing.assert_array_equal(dc.compute_mbtr(**batch, **kw, local=True, normalization=3), local)
    np.testing.assert_array_equal(dc.compute_mbtr(**batch, **kw, normalization=3), out)


def test_batch_rows_match_single_structures(two_species, nacl):
    batch = batch_of(two_species, nacl)
    for local in (False, True):
        both = dc.compute_mbtr(**batch, species=[8, 1, 11, 17], local=local, normalization=1)
        one = [dc.compute_mbtr(**s.batch(), species=[8, 1, 11, 17], local=local, normalization=1)
               for s in (two_species, nacl)]
        np.testing.assert_array_equal(both, np.concatenate(one))


def test_empty_batch(empty_batch):
    out = dc.compute_mbtr(**empty_batch, species=[1, 8])
    assert out.shape == (0, 150)
    assert dc.compute_mbtr(**empty_batch, species=[1, 8], local=True, geometry=3).shape == (0, 12 * 50)


# --- errors and control ---------------------------------------------------------------------

def h2():
    return two_atoms(0.74).batch()


def edit(**changes):
    batch = h2()
    for key, value in changes.items():
        batch[key] = value
    return batch


ERRORS = [
    (dict(batch=edit(positions=np.zeros((2, 2)))), "invalid StructureBatch array shapes"),
    (dict(batch=edit(offsets=np.array([0], np.int64))), "StructureBatch arrays have inconsistent lengths"),
    (dict(batch=edit(offsets=np.array([0, 1], np.int64))), "offsets do not describe the flattened arrays"),
    (dict(batch=edit(pbc=np.array([[1, 1, 0]], np.int32))), "only fully periodic structures are supported"),
    (dict(batch=edit(cells=np.zeros((1, 3, 3)))), "cell matrix is singular"),
    (dict(batch=edit(numbers=np.array([1, 0], np.int32))), "atomic numbers must be positive"),
    (dict(batch=edit(positions=np.array([[0, 0, 0], [np.nan, 0, 0]]))), "positions must be finite"),
    (dict(species=[1, 1]), "species must not contain duplicates"),
    (dict(species=[8]), "batch contains an atomic number outside calculator species"),
    (dict(grid_n=1), "invalid MBTR grid"),
    (dict(grid_n=-4), "invalid MBTR grid"),
    (dict(grid_min=6.0), "invalid MBTR grid"),
    (dict(grid_sigma=0.0), "invalid MBTR grid"),
    (dict(grid_sigma=-0.1, species=[1, 1]), "species must not contain duplicates"),
    (dict(batch="empty", species=[]), "species must not be empty"),
    (dict(batch="empty", species=[], grid_n=1), "invalid MBTR grid"),
    (dict(batch="empty", species=[8, -1]), "species must contain unique positive atomic numbers"),
    (dict(batch="empty", species=[0]), "species must contain unique positive atomic numbers"),
    # Non-finite grids and meaningless weighting parameters would give NaN or absurd rows.
    (dict(grid_sigma=float("nan")), "invalid MBTR grid"),
    (dict(grid_min=float("nan")), "invalid MBTR grid"),
    (dict(grid_max=float("nan")), "invalid MBTR grid"),
    (dict(grid_max=float("inf")), "invalid MBTR grid"),
    (dict(grid_sigma=float("inf")), "invalid MBTR grid"),
    (dict(weighting=1, scale=-0.5), "invalid MBTR weighting parameter: scale"),
    (dict(weighting=1, scale=float("nan")), "invalid MBTR weighting parameter: scale"),
    (dict(weighting=1, threshold=1.5), "invalid MBTR weighting parameter: threshold"),
    (dict(weighting=1, threshold=-0.1), "invalid MBTR weighting parameter: threshold"),
    (dict(weighting=1, threshold=float("nan")), "invalid MBTR weighting parameter: threshold"),
    (dict(weighting=3, sharpness=float("nan")), "invalid MBTR weighting parameter: sharpness"),
    (dict(weighting=3, sharpness=-1.0), "invalid MBTR weighting parameter: sharpness"),
    (dict(weighting=1, r_cut=float("nan")), "invalid MBTR weighting parameter: r_cut"),
    (dict(weighting=0, r_cut=float("nan")), "invalid MBTR weighting parameter: r_cut"),
    (dict(weighting=3, r_cut=float("nan")), "invalid MBTR weighting parameter: r_cut"),
    (dict(threshold=0.0), "neighbor cutoff must be finite and positive"),
    (dict(weighting=0, r_cut=0.0, grid_min=-3.0, grid_max=-1.0), "neighbor cutoff must be finite and positive"),
    (dict(batch="empty", weighting=0, r_cut=-1.0, grid_min=-3.0, grid_max=0.0),
     "neighbor cutoff must be finite and positive"),
]


@pytest.mark.parametrize("case, message", ERRORS)
def test_errors(case, message, empty_batch):
    case = dict(case)
    batch = case.pop("batch", h2())
    if isinstance(batch, str):
        batch = empty_batch
    kw = dict(species=[1])
    kw.update(case)
    with pytest.raises(ValueError) as info:
        dc.compute_mbtr(**batch, **kw)
    assert str(info.value) == message


def test_parameters_of_other_weightings_are_not_inspected():
    # scale and threshold belong to weighting 1, sharpness to weighting 3.
    for weighting in (0, 2):
        out = dc.compute_mbtr(**h2(), species=[1], weighting=weighting, scale=-1.0, threshold=7.0,
                              sharpness=float("nan"))
        assert np.all(np.isfinite(out)) and out.any()


def test_one_body_needs_no_neighbour_cutoff():
    # geometry 0 builds no neighbour list, so an unusable cutoff is never looked at
    out = dc.compute_mbtr(**h2(), species=[1], geometry=0, threshold=0.0)
    assert out.any()


def test_oversized_row_is_refused():
    with pytest.raises(OverflowError, match="does not fit in 64 bits"):
        dc.compute_mbtr(**h2(), species=list(range(1, 3_000_001)), geometry=3)


def test_control_progress_and_cancellation(two_species, nacl):
    batch = batch_of(two_species, nacl, two_species)
    control = dc.ComputeControl()
    dc.compute_mbtr(**batch, species=[8, 1, 11, 17], control=control)
    assert control.completed() == control.total() == 3
    control.reset(7)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_mbtr(**batch, species=[8, 1, 11, 17], control=control)
    assert control.completed() == 0 and control.total() == 7
    # errors of the checks come before the cancellation test
    with pytest.raises(ValueError, match="invalid MBTR grid"):
        dc.compute_mbtr(**batch, species=[8, 1, 11, 17], grid_n=0, control=control)


def test_a_later_singular_cell_fails_before_any_structure_counts(two_species):
    # every cell is checked before the first structure's rows are written
    bad = Structure(two_species.numbers, two_species.positions, np.zeros((3, 3)))
    control = dc.ComputeControl()
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        dc.compute_mbtr(**batch_of(two_species, two_species, bad), species=[8, 1], control=control)
    assert control.completed() == 0


# Peak growth of the resident set during one call on a 32768-atom diamond Si cell, in MiB, and the
# size of its output (Linux: the peak is reset through clear_refs first).
CALL_PEAK = """
import sys
import _descriptor_cpp as dc
from veltrane.structures import diamond_si
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
batch = diamond_si((16, 16, 16)).batch()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
out = dc.compute_mbtr(**batch, species=[14], geometry=1, grid_n=100, local=sys.argv[1] == "local")
print((status("VmHWM") - before) / 2**20, out.nbytes / 2**20)
"""


@measures_peak_memory
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak-RSS reset")
@pytest.mark.timeout(120)
@pytest.mark.parametrize("mode", ["global", "local"])
def test_neighbour_rows_are_streamed(mode):
    # the whole neighbour list of this cell within the pairs' reach (6.8 A) holds about 3.3
    # million pairs, over 120 MiB; streamed a block of centres at a time, a call grows by at most
    # twice its output plus a fixed block (the rows of one block and the search's images)
    out = subprocess.run([sys.executable, "-c", CALL_PEAK, mode], capture_output=True, text=True, timeout=100,
                         env={**os.environ}, check=True).stdout.split()
    grown, output = float(out[0]), float(out[1])
    assert grown <= 2 * output + 24, f"grew {grown:.1f} MiB for a {output:.1f} MiB output"


# --- named choices of the Python layer ------------------------------------------------------

@pytest.mark.parametrize("names, codes", [
    (("distance", "exp", "none"), (1, 1, 0)),
    (("inverse_distance", "smooth_cutoff", "valle_oganov"), (2, 3, 3)),
    (("cosine", "inverse_square", "l2"), (4, 2, 1)),
    (("atomic_number", "unity", "n_atoms"), (0, 0, 2)),
])
def test_named_choices_map_to_codes(two_species, names, codes):
    from veltrane.mbtr import mbtr

    geometry, weighting, normalization = names
    named = mbtr([two_species], [8, 1], geometry=geometry, weighting=weighting,
                 normalization=normalization, grid_max=10.0)
    coded = dc.compute_mbtr(**two_species.batch(), species=[8, 1], geometry=codes[0],
                            weighting=codes[1], normalization=codes[2], grid_max=10.0)
    np.testing.assert_array_equal(named, coded)


def test_unknown_name_is_refused(two_species):
    from veltrane.mbtr import mbtr

    with pytest.raises(ValueError, match="unknown MBTR weighting 'gauss'; choose one of 'unity'"):
        mbtr([two_species], [8, 1], weighting="gauss")


# --- evaluation order, to the last bit ------------------------------------------------------

CLUSTER = Structure([8, 1, 1, 8], [[10.0, 10.0, 10.0], [10.93, 10.21, 9.87], [9.71, 10.88, 10.13],
                                   [10.52, 11.37, 11.02]], np.eye(3) * 40.0)
BIT_GRIDS = {1: (0.0, 3.0, 0.05, 61), 2: (0.3, 1.3, 0.01, 101), 3: (0.0, 180.0, 1.5, 121),
             4: (-1.0, 1.0, 0.02, 101)}


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("geometry", [1, 2, 3, 4])
@pytest.mark.parametrize("weighting, unit_area", [(0, True), (2, False), (3, True)])
def test_cluster_rows_to_the_last_bit(geometry, weighting, unit_area, local):
    from helpers.mbtr_reference import cluster_rows

    grid = BIT_GRIDS[geometry]
    got = dc.compute_mbtr(**CLUSTER.batch(), species=[8, 1], geometry=geometry, weighting=weighting,
                          grid_min=grid[0], grid_max=grid[1], grid_sigma=grid[2], grid_n=grid[3],
                          normalize_gaussians=unit_area, r_cut=2.5, local=local)
    expected = cluster_rows(CLUSTER.numbers, CLUSTER.positions, [8, 1], geometry, weighting, local,
                            2.5, grid, unit_area=unit_area, r_cut=2.5)
    assert got.any()
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("geometry", [1, 3])
@pytest.mark.parametrize("normalization", [2, 3])
def test_cluster_exponential_normalised_rows_to_the_last_bit(geometry, normalization):
    from helpers.mbtr_reference import cluster_rows

    grid = BIT_GRIDS[geometry]
    got = dc.compute_mbtr(**CLUSTER.batch(), species=[8, 1], geometry=geometry, weighting=1,
                          grid_min=grid[0], grid_max=grid[1], grid_sigma=grid[2], grid_n=grid[3],
                          normalization=normalization)[0]
    raw = cluster_rows(CLUSTER.numbers, CLUSTER.positions, [8, 1], geometry, 1, False, 13.8,
                       grid)[0].reshape(-1, grid[3])
    if normalization == 2:
        expected = raw / 4.0
    else:  # two O and two H in a cell of volume 40^3
        volume = 40.0 * 40.0 * 40.0  # |det| of the diagonal cell, exact
        if geometry == 1:  # blocks O-O, O-H, H-H
            factors = [volume / (0.5 * (2.0 * 2.0) * (4.0 * math.pi)),
                       volume / ((2.0 * 2.0) * (4.0 * math.pi)),
                       volume / (0.5 * (2.0 * 2.0) * (4.0 * math.pi))]
        else:
            factors = [volume / (2.0 * 2.0 * 2.0)] * 6
        expected = raw * np.array(factors)[:, None]
    assert raw.any()
    np.testing.assert_array_equal(got.view(np.uint64), expected.reshape(-1).view(np.uint64))


@needs_address_space_limit
@pytest.mark.parametrize("structures, grid_n, printed", [
    # no structure, nothing to broaden: the empty result is returned without any grid table
    (0, 2 ** 31 - 1, "ok"),
    # one structure: the row (2 GB) and the five grid tables (10 GB) are refused by size first
    (1, 2 ** 28, "MemoryError: MBTR grid does not fit in memory, lower grid_n"),
])
def test_grid_tables_are_bounded_before_they_are_allocated(structures, grid_n, printed):
    body = f"""
    n = {structures}
    batch = dict(numbers=np.full(n, 14, np.int32), positions=np.zeros((n, 3)), cells=np.tile(np.eye(3) * 5.0, (n, 1, 1)),
                 pbc=np.ones((n, 3), np.int32), offsets=np.arange(n + 1, dtype=np.int64))
    """
    call = f"out = dc.compute_mbtr(**batch, species=[14], geometry=1, grid_n={grid_n}); assert out.shape[0] == 0"
    assert run_capped(body, capture_error(call)) == printed


# --- gradients (the shared checks are in test_gradients.py) -------------------------------------

@pytest.mark.parametrize("local", [False, True])
def test_three_body_inverse_square_gradients_match_finite_differences(triclinic, local):
    """The inverse-square weight of a triangle takes its first leg in list order, so these rows
    follow the order of the list (they are not in the rotation checks of the shared gradient
    table); their derivatives still follow the rows."""
    params = dict(species=sorted(set(triclinic.numbers.tolist())), geometry=4, weighting=2, r_cut=3.0,
                  grid_min=-1.0, grid_max=1.0, grid_sigma=0.1, grid_n=30, normalization=1, local=local)
    batch = batch_of(triclinic)
    values, index, grads, strain = dc.compute_mbtr_gradients(**batch, **params, strain=True)
    dense = np.zeros((values.shape[0], len(triclinic.numbers), 3, values.shape[1]))
    dense[index[:, 0], index[:, 1]] = grads
    h = 1e-5
    numeric = np.zeros_like(dense)
    for a in range(len(triclinic.numbers)):
        for c in range(3):
            moved = [dict(batch), dict(batch)]
            for sign, b in zip((1, -1), moved):
                b["positions"] = batch["positions"].copy()
                b["positions"][a, c] += sign * h
            numeric[:, a, c] = (dc.compute_mbtr(**moved[0], **params) - dc.compute_mbtr(**moved[1], **params)) / (2 * h)
    assert np.abs(dense - numeric).max() <= 1e-6 * np.abs(numeric).max()
    numeric_strain = np.zeros_like(strain)
    for i in range(3):
        for j in range(3):
            deformed = []
            for sign in (1, -1):
                f = np.eye(3)
                f[i, j] += sign * h
                deformed.append(dict(batch, positions=batch["positions"] @ f.T, cells=batch["cells"] @ f.T))
            numeric_strain[:, i, j] = (dc.compute_mbtr(**deformed[0], **params) -
                                       dc.compute_mbtr(**deformed[1], **params)) / (2 * h)
    assert np.abs(strain - numeric_strain).max() <= 1e-6 * np.abs(numeric_strain).max()
