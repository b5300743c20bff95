"""Built-in MTP descriptors: moment tensors of a Chebyshev radial basis with a squared cosine
cutoff, contracted into traces and dot products, checked against an independent numpy
evaluation, rotation invariance, the feature-count formula, options errors and progress."""

import itertools

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.reference import brute_force_pairs
from veltrane.structures import Structure, diamond_si


def options(species, **kw):
    o = dc.MtpOptions()
    o.species = list(species)
    for k, v in kw.items():
        setattr(o, k, v)
    return o


def reference_rows(structure, species, min_dist, max_dist, B, F, L):
    """Moment tensors built as explicit numpy outer products of unit vectors, Chebyshev
    polynomials from cos(k arccos xi), contractions with einsum."""
    pairs = brute_force_pairs(structure.positions, structure.cell, max_dist)
    S = len(species)
    n = S * F * B
    rows = []
    for i in range(len(structure)):
        M = [np.zeros((n,) + (3,) * l) for l in range(L + 1)]
        for (ci, j, *shift), v in pairs.items():
            if ci != i or (j == i and shift == [0, 0, 0]):
                continue
            d = np.linalg.norm(v)
            if d < min_dist or d > max_dist:
                continue
            s = (d - min_dist) / (max_dist - min_dist)
            u = v / d
            fc = (0.5 * (np.cos(np.pi * s) + 1)) ** 2
            cheb = np.cos(np.arange(B) * np.arccos(np.clip(2 * s - 1, -1, 1)))
            g = np.zeros(n)
            sj = species.index(structure.numbers[j])
            for p in range(F):
                for k in range(B):
                    g[(sj * F + p) * B + k] = s ** p * fc * cheb[k]
            tensor = np.ones(())
            for l in range(L + 1):
                M[l] += np.multiply.outer(g, tensor)
                tensor = np.multiply.outer(tensor, u)
        row = []
        for c in range(n):
            for q in range(L // 2 + 1):
                t = M[2 * q][c]
                for _ in range(q):
                    t = np.einsum("ii...->...", t)
                row.append(float(t))
        for l in range(L + 1):
            flat = M[l].reshape(n, -1)
            for c1 in range(n):
                for c2 in range(c1, n):
                    row.append(float(flat[c1] @ flat[c2]))
        rows.append(row)
    return np.array(rows)


@pytest.fixture
def two_species():
    """Four atoms of two species in a skewed cell smaller than the cutoff (self images count)."""
    cell = np.array([[3.6, 0.0, 0.0], [0.9, 3.3, 0.0], [-0.5, 0.7, 3.5]])
    frac = np.array([[0.05, 0.1, 0.2], [0.5, 0.45, 0.55], [0.8, 0.2, 0.6], [0.3, 0.75, 0.9]])
    return Structure([8, 1, 1, 8], frac @ cell, cell)


@pytest.mark.parametrize("L,B,F,min_dist", [(0, 3, 1, 0.0), (2, 2, 3, 0.8), (3, 3, 2, 0.0),
                                            (5, 2, 1, 1.1)])
def test_rows_match_numpy_moment_tensors(two_species, L, B, F, min_dist):
    o = options([1, 8], max_rank=L, radial_basis_size=B, radial_funcs_count=F,
                min_dist=min_dist, max_dist=4.2)
    got = dc.MtpCalculator(o).compute(**batch_of(two_species))
    want = reference_rows(two_species, [1, 8], min_dist, 4.2, B, F, L)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-11)
    assert np.count_nonzero(np.abs(want) > 1e-3) > want.size // 4


def random_rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


@pytest.mark.parametrize("seed", [1, 2])
def test_every_column_is_rotation_invariant(two_species, seed):
    R = random_rotation(seed)
    rotated = Structure(two_species.numbers, two_species.positions @ R.T, two_species.cell @ R.T)
    calc = dc.MtpCalculator(options([1, 8], max_rank=5, radial_basis_size=3, radial_funcs_count=2,
                                    min_dist=0.5, max_dist=4.0))
    a = calc.compute(**batch_of(two_species))
    b = calc.compute(**batch_of(rotated))
    scale = np.abs(a).max(axis=0) + 1e-300
    assert np.all(np.abs(a - b) <= 1e-11 * scale + 1e-13)
    # the columns are far from trivially invariant: most are non-zero
    assert np.count_nonzero(np.abs(a) > 1e-6) > a.size // 2


def test_default_options_feature_count_example():
    calc = dc.MtpCalculator(options([1]))
    assert calc.feature_count == 38
    si = diamond_si()
    rows = calc.compute(**batch_of(Structure(np.ones(8), si.positions, si.cell)))
    assert rows.shape == (8, 38)


@pytest.mark.parametrize("S,F,B,L", [(1, 1, 4, 2), (2, 2, 8, 4), (3, 1, 2, 5), (2, 1, 1, 1),
                                     (1, 1, 1, 0)])
def test_feature_count_formula(S, F, B, L):
    n = S * F * B
    calc = dc.MtpCalculator(options(range(1, S + 1), radial_funcs_count=F, radial_basis_size=B,
                                    max_rank=L))
    assert calc.feature_count == n * (L // 2 + 1) + n * (L + 1) * (n + 1) // 2


def test_defaults_and_properties_without_potential():
    o = dc.MtpOptions()
    assert (o.species, o.potential_path, o.min_dist, o.max_dist, o.radial_basis_size,
            o.radial_funcs_count, o.max_rank, o.num_threads) == ([], "", 0.0, 5.0, 4, 1, 2, 0)
    calc = dc.MtpCalculator(options([14, 8]))
    assert calc.species == [14, 8]
    assert (calc.official_model, calc.official_mlip4, calc.official_format,
            calc.official_alpha_moment_mapping, calc.official_min_dist, calc.official_max_dist,
            calc.official_radial_basis_size, calc.official_radial_funcs_count,
            calc.official_radial_basis_type) == (False, False, "", [], 0.0, 0.0, 0, 0, "")


@pytest.mark.parametrize("change", [
    {"max_rank": 6}, {"max_rank": -1}, {"min_dist": -0.1}, {"min_dist": 5.0},
    {"max_dist": float("inf")}, {"min_dist": float("nan")}, {"radial_basis_size": 0},
    {"radial_funcs_count": 0}, {"radial_basis_size": -3}, {"num_threads": -1},
    {"radial_basis_size": -2},  # the width formula is negative here (-1)
])
def test_invalid_parameters(si_diamond, change):
    calc = dc.MtpCalculator(options([14], **change))
    calc.feature_count  # still answers
    with pytest.raises(ValueError, match=r"^invalid MTP parameters$"):
        calc.compute(**batch_of(si_diamond))


def test_feature_count_of_rank_outside_range():
    # n = 4: L = 6 gives 4*4 + 4*7*5/2, L = -1 truncates -1/2 to 0: 4*1 + 0.
    assert dc.MtpCalculator(options([1], max_rank=6)).feature_count == 86
    assert dc.MtpCalculator(options([1], max_rank=-1)).feature_count == 4


def test_feature_count_that_does_not_fit_64_bits(si_diamond):
    calc = dc.MtpCalculator(options([14, 8], radial_funcs_count=2**31 - 1,
                                    radial_basis_size=2**31 - 1))
    with pytest.raises(OverflowError):
        calc.feature_count
    with pytest.raises(OverflowError):
        calc.compute(**batch_of(si_diamond))


def test_batch_and_species_errors(si_diamond):
    calc = dc.MtpCalculator(options([8]))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**batch_of(si_diamond))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        dc.MtpCalculator(options([14, 14])).compute(**batch_of(si_diamond))


def dimer(d, direction=(1.0, 2.0, 2.0), numbers=(1, 1), box=30.0):
    u = np.asarray(direction, float) / np.linalg.norm(direction)
    return Structure(list(numbers), [[5.0, 5.0, 5.0], np.array([5.0, 5.0, 5.0]) + d * u],
                     np.eye(3) * box)


def test_pair_bounds_are_inclusive():
    calc = dc.MtpCalculator(options([1], min_dist=1.0, max_dist=3.0, max_rank=2))
    isolated = np.zeros(calc.feature_count)
    # at max_dist the pair is kept but its squared cosine cutoff is zero
    np.testing.assert_array_equal(calc.compute(**batch_of(dimer(3.0, (0.0, 0.0, 1.0))))[0], isolated)
    # closer than min_dist: dropped
    np.testing.assert_array_equal(calc.compute(**batch_of(dimer(0.9)))[0], isolated)
    # exactly at min_dist: s = 0, f_c = 1, T_k(-1) = (-1)^k for the rank-0 traces
    row = calc.compute(**batch_of(dimer(1.0, direction=(0.0, 1.0, 0.0))))[0]
    np.testing.assert_array_equal(row[[0, 2, 4, 6]], [1.0, -1.0, 1.0, -1.0])


def test_own_periodic_images_are_neighbours(tiny_cell):
    # One carbon in a 2.2 A cube: only its own images lie within 2.5 A (6 at 2.2 A).
    calc = dc.MtpCalculator(options([6], max_dist=2.5, max_rank=2, radial_basis_size=1))
    row = calc.compute(**batch_of(tiny_cell))[0]
    fc = (0.5 * (np.cos(np.pi * 2.2 / 2.5) + 1)) ** 2
    # traces: rank 0 = 6 fc, rank 2 = sum over images of fc |u|^2 = 6 fc
    np.testing.assert_allclose(row[:2], [6 * fc, 6 * fc], rtol=1e-13)
    # dots: rank 0 = (6 fc)^2, rank 1 = 0 (images cancel), rank 2 = sum_ij (2 fc [i=j])^2
    np.testing.assert_allclose(row[2:], [36 * fc * fc, 0.0, 12 * fc * fc], rtol=1e-13, atol=1e-15)


def test_supercell_gives_same_rows(two_species):
    from veltrane.structures import supercell
    calc = dc.MtpCalculator(options([1, 8], max_rank=3, max_dist=4.0))
    a = calc.compute(**batch_of(two_species))
    b = calc.compute(**batch_of(supercell(two_species, (2, 1, 2))))
    np.testing.assert_allclose(b, np.tile(a, (4, 1)), rtol=1e-10, atol=1e-12)


def test_num_threads_schemes_agree(two_species):
    rows = [dc.MtpCalculator(options([1, 8], num_threads=t, max_rank=3)).compute(
        **batch_of(two_species, two_species)) for t in (0, 1, 4)]
    np.testing.assert_array_equal(rows[0], rows[1])
    np.testing.assert_array_equal(rows[0], rows[2])


def test_empty_inputs(empty_batch):
    calc = dc.MtpCalculator(options([14]))
    control = dc.ComputeControl()
    assert calc.compute(**empty_batch, control=control).shape == (0, 38)
    empty_structure = Structure(np.zeros(0), np.zeros((0, 3)), np.eye(3) * 4)
    assert calc.compute(**batch_of(empty_structure), control=control).shape == (0, 38)
    assert control.completed() == 0


def test_options_are_copied(si_diamond):
    o = options([14])
    calc = dc.MtpCalculator(o)
    o.max_rank = 4
    o.species = [8]
    assert calc.feature_count == 38 and calc.species == [14]
