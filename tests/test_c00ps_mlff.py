"""C00PS-MLFF calculator: the spherical Bessel basis (zeros, counts, normalisers) against scipy,
rows against an independent numpy evaluation, invariances, cutoff functions, normalisation,
validation messages in order, and the closed-calculator and control semantics."""

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import spherical_jn

import _descriptor_cpp as dc
from helpers.c00ps_mlff_reference import basis, cutoff, rows
from helpers.batches import batch_of
from veltrane.structures import Structure, diamond_si, water_box


def make_options(species, **fields):
    o = dc.C00PSMlffOptions()
    o.species = species
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compute(structure, species, **fields):
    return dc.C00PSMlffCalculator(make_options(species, **fields)).compute(**batch_of(structure))


def dimer(distance, numbers=(1, 8), box=20.0):
    """Two atoms along a skew direction in a box so large that each sees only the other."""
    u = np.array([1.0, 2.0, 2.0]) / 3.0
    return Structure(list(numbers), [[1.0, 1.5, 2.0], np.array([1.0, 1.5, 2.0]) + distance * u],
                     np.eye(3) * box)


def assert_rows_close(actual, expected, rtol=1e-12):
    # Entries that cancel to near zero are compared against the scale of their row.
    scale = np.abs(expected).max(axis=1, keepdims=True) if expected.size else 0.0
    assert actual.shape == expected.shape
    assert np.all(np.abs(actual - expected) <= rtol * (np.abs(expected) + scale) + 1e-300)


# --- basis -------------------------------------------------------------------------------------

def test_defaults_and_feature_count():
    calc = dc.C00PSMlffCalculator(make_options([1, 8]))
    assert calc.radial_counts == [8, 7, 7, 6, 6]
    assert calc.feature_count == 2 * 8 + (16 * 17 + 14 * 15 + 14 * 15 + 12 * 13 + 12 * 13) // 2 == 518
    assert calc.species == [1, 8]
    o = make_options([1, 8])
    assert (o.r_cut, o.n_radial, o.l_max, o.cutoff_function, o.num_threads) == (6.0, 8, 4, 0, 0)
    assert (o.include_radial, o.include_angular, o.exclude_self_interaction) == (True, True, True)
    assert (o.normalize_radial, o.normalize_angular, o.super_vector) == (False, False, False)
    assert (o.radial_weight, o.angular_weight) == (1.0, 1.0)


@pytest.mark.parametrize("n_radial,l_max", [(8, 4), (3, 12), (12, 2), (1, 0), (2, 50), (100, 1)])
def test_radial_counts_from_independent_zeros(n_radial, l_max):
    _, counts, _ = basis(n_radial, l_max, 6.0)
    calc = dc.C00PSMlffCalculator(make_options([14], n_radial=n_radial, l_max=l_max))
    assert calc.radial_counts == counts
    s = 1
    assert calc.feature_count == s * counts[0] + sum((s * c) * (s * c + 1) // 2 for c in counts)


@pytest.mark.filterwarnings("ignore::scipy.integrate.IntegrationWarning")
@pytest.mark.parametrize("r_cut,l_max,n_radial", [(6.0, 4, 8), (2.5, 10, 5), (6.0, 20, 3)])
def test_basis_functions_have_unit_norm(r_cut, l_max, n_radial):
    # One neighbour and self terms kept: the angular diagonal is sqrt(8 pi^2/(2l+1)) (2l+1)/(4 pi)
    # g_n^2 with g_n = j_l(z_n r/r_c) f_c(r) / N_n; the zeros come from scipy, so each N_n is read
    # off the row and its basis function integrated by quadrature.
    d = 0.37 * r_cut
    row = compute(dimer(d), [1, 8], r_cut=r_cut, l_max=l_max, n_radial=n_radial, include_radial=False,
                  exclude_self_interaction=False)[0]
    zeros, counts, _ = basis(n_radial, l_max, r_cut)
    fc = cutoff(0, d, r_cut)
    start = 0
    for l, c in enumerate(counts):
        n = 2 * c
        tri = row[start:start + n * (n + 1) // 2]
        start += n * (n + 1) // 2
        diag = np.array([tri[i * n - i * (i - 1) // 2] for i in range(c, n)])  # oxygen channel
        g = np.sqrt(diag / (np.sqrt(8 * np.pi ** 2 / (2 * l + 1)) * (2 * l + 1) / (4 * np.pi)))
        for k in range(c):
            z = zeros[l][k]
            norm = abs(spherical_jn(l, z * d / r_cut)) * fc / g[k]
            integral = quad(lambda r: (spherical_jn(l, z * r / r_cut) / norm) ** 2 * r * r, 0, r_cut,
                            limit=400, epsabs=1e-15, epsrel=1e-14)[0]
            assert integral == pytest.approx(1.0, abs=1e-10), (l, k)
    assert start == len(row)


# --- values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("fields", [
    {},
    {"cutoff_function": 1, "exclude_self_interaction": False},
    {"cutoff_function": 2, "l_max": 6, "n_radial": 5},
    {"cutoff_function": 3, "r_cut": 4.5, "l_max": 9, "n_radial": 4},
])
def test_rows_match_brute_force_reference(triclinic, fields):
    species = [8, 1]
    structures = [triclinic, water_box(6, seed=1)]
    for structure in structures:
        actual = compute(structure, species, **fields)
        assert_rows_close(actual, rows(structure, species, **fields))


@pytest.mark.parametrize("fields", [
    {"normalize_radial": True},
    {"normalize_angular": True},
    {"normalize_radial": True, "normalize_angular": True, "super_vector": True, "radial_weight": 2.5,
     "angular_weight": 0.25},
    {"super_vector": True, "include_radial": False},
    {"super_vector": True, "include_angular": False, "radial_weight": 0.0},
])
def test_block_and_super_vector_normalisation(triclinic, fields):
    species = [8, 1]
    actual = compute(triclinic, species, **fields)
    assert_rows_close(actual, rows(triclinic, species, **fields))
    plain = compute(triclinic, species, **{k: v for k, v in fields.items() if k.startswith("include")})
    if fields.get("super_vector") and fields.get("radial_weight", 1.0) > 0:
        np.testing.assert_allclose(np.linalg.norm(actual, axis=1), 1.0, rtol=1e-14)
    if fields == {"normalize_radial": True}:
        np.testing.assert_allclose(np.linalg.norm(actual[:, :16], axis=1), 1.0, rtol=1e-14)
        np.testing.assert_array_equal(actual[:, 16:], plain[:, 16:])


@pytest.mark.parametrize("code,expected", [
    (0, {1.5: (np.cos(np.pi / 4) + 1) / 2, 3.0: 0.5, 6.0: 0.0}),
    (1, {1.0: 1.0, 3.0: 1.0, 4.5: 0.5, 5.25: (0.125 - 1.5 + 2) / 4, 6.0: 0.0}),
    (2, {3.0: 1.0, 5.5: 1.0, 5.75: 11.375 * 2.9375 ** 2 / 5.75 ** 3, 6.0: 0.0}),
    (3, {2.0: 1.0 / 2.0, 5.75: 11.375 * 2.9375 ** 2 / 5.75 ** 3 / (1 + 2.875 ** 7)}),
])
def test_cutoff_functions_at_chosen_radii(code, expected):
    # The radial block of a dimer is j_0(z_n r/r_c) f_c(r) / (N_n sqrt(4 pi)); with the zeros and
    # normalisers from scipy it gives f_c(r) directly.
    zeros, counts, norms = basis(8, 0, 6.0)
    for r, fc in expected.items():
        row = compute(dimer(r), [1, 8], cutoff_function=code, l_max=0, include_angular=False)[0]
        model = spherical_jn(0, zeros[0] * r / 6.0) / norms[0] / np.sqrt(4 * np.pi)
        np.testing.assert_allclose(row[8:], fc * model, rtol=1e-12, atol=1e-15)
        np.testing.assert_array_equal(row[:8], 0.0)


def test_rotation_translation_and_permutation_invariance(triclinic):
    species = [8, 1]
    structure = Structure(triclinic.numbers, triclinic.positions, triclinic.cell)
    base = compute(structure, species, l_max=6, n_radial=5)
    angle = 0.7
    axis = np.array([1.0, -2.0, 0.5]) / np.linalg.norm([1.0, -2.0, 0.5])
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rot = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k
    moved = Structure(structure.numbers, structure.positions @ rot.T + [0.3, -1.1, 2.0], structure.cell @ rot.T)
    np.testing.assert_allclose(compute(moved, species, l_max=6, n_radial=5), base, rtol=1e-10, atol=1e-13)
    perm = [2, 0, 1]
    permuted = Structure(structure.numbers[perm], structure.positions[perm], structure.cell)
    np.testing.assert_allclose(compute(permuted, species, l_max=6, n_radial=5), base[perm], rtol=1e-12, atol=1e-14)


def test_equivalent_atoms_of_diamond_agree():
    rows_si = compute(diamond_si((2, 2, 2)), [14])
    np.testing.assert_allclose(rows_si, np.broadcast_to(rows_si[0], rows_si.shape), rtol=1e-11, atol=1e-13)


def test_isolated_atoms_and_self_interaction():
    lone = Structure([1, 8], [[0.0, 0.0, 0.0], [10.0, 10.0, 10.0]], np.eye(3) * 20.0)
    np.testing.assert_array_equal(compute(lone, [1, 8], super_vector=True, normalize_radial=True), 0.0)
    excluded = compute(dimer(2.0), [1, 8])
    kept = compute(dimer(2.0), [1, 8], exclude_self_interaction=False)
    np.testing.assert_array_equal(excluded[:, 16:], 0.0)  # one neighbour: no pair with k1 != k2
    np.testing.assert_array_equal(excluded[:, :16], kept[:, :16])
    n = 16  # l = 0 block of the hydrogen row: its oxygen neighbour's diagonal entries
    diag = [kept[0, 16 + i * n - i * (i - 1) // 2] for i in range(8, 16)]
    assert min(diag) > 0


# --- errors and lifecycle ----------------------------------------------------------------------

@pytest.mark.parametrize("fields,message", [
    ({"species": [], "r_cut": -1.0}, "C00PS-MLFF species must not be empty"),
    ({"r_cut": 0.0, "cutoff_function": 7}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"r_cut": float("nan")}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"r_cut": float("inf")}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"n_radial": 0}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"l_max": -1}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"n_radial": 101}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"n_radial": 2 ** 62}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"l_max": 51}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"l_max": 2 ** 62}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"r_cut": 1e31}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"r_cut": 1e-31}, "invalid C00PS-MLFF radial or angular parameters"),
    ({"cutoff_function": 4, "radial_weight": -1.0}, "invalid C00PS-MLFF cutoff function"),
    ({"cutoff_function": -1}, "invalid C00PS-MLFF cutoff function"),
    ({"radial_weight": -0.5, "species": [0]}, "C00PS-MLFF weights must be finite and non-negative"),
    ({"angular_weight": float("inf")}, "C00PS-MLFF weights must be finite and non-negative"),
    ({"species": [8, -1, 8]}, "C00PS-MLFF species must be positive"),
    ({"species": [8, 1, 8], "include_radial": False, "include_angular": False},
     "species must not contain duplicates"),
    ({"include_radial": False, "include_angular": False}, "at least one C00PS-MLFF descriptor block must be enabled"),
])
def test_construction_errors_in_order(fields, message):
    fields = {"species": [8, 1], **fields}
    species = fields.pop("species")
    with pytest.raises(ValueError) as err:
        dc.C00PSMlffCalculator(make_options(species, **fields))
    assert str(err.value) == message


def test_extremes_of_the_accepted_range_stay_finite(triclinic):
    # A huge cutoff with the structure scaled along, the largest degree and radial count. (A cutoff
    # of 1e-30 builds a finite basis but sees no neighbour: separations below 1e-12 count as
    # coincident atoms.)
    assert np.all(compute(triclinic, [8, 1], r_cut=1e-30) == 0)
    for fields, scale in (({"r_cut": 1e30, "l_max": 1, "n_radial": 2}, 1e30 / 6),
                          ({"l_max": 50, "n_radial": 1}, 1.0), ({"n_radial": 100, "l_max": 0}, 1.0)):
        scaled = Structure(triclinic.numbers, triclinic.positions * scale, triclinic.cell * scale)
        out = compute(scaled, [8, 1], **fields)
        assert np.all(np.isfinite(out)) and np.any(out != 0)


def test_closed_calculator_and_batch_errors(triclinic):
    calc = dc.C00PSMlffCalculator(make_options([8, 1]))
    batch = batch_of(triclinic)
    control = dc.ComputeControl()
    control.cancel()  # cleared by the reset at the start of the computation
    calc.compute(**batch, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (1, 1, False)
    wrong = dc.C00PSMlffCalculator(make_options([8]))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        wrong.compute(**batch)
    bad_pbc = dict(batch, pbc=np.array([[1, 1, 0]], np.int32))
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(**bad_pbc)
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    assert (calc.feature_count, calc.species, calc.radial_counts) == (518, [8, 1], [8, 7, 7, 6, 6])
    with pytest.raises(RuntimeError, match="^C00PS-MLFF calculator is closed$"):
        calc.compute(**batch)
    with pytest.raises(RuntimeError, match="^C00PS-MLFF calculator is closed$"):
        calc.compute(**bad_pbc)  # the closed check comes before the batch checks


def test_options_are_copied_and_empty_batch(empty_batch):
    options = make_options([14])
    calc = dc.C00PSMlffCalculator(options)
    options.l_max = 0
    assert calc.radial_counts == [8, 7, 7, 6, 6]
    out = calc.compute(**empty_batch)
    assert out.shape == (0, calc.feature_count)
