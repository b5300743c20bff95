"""SOAP values: quadrature references, layouts, averaging, weighting, invariances, memo reuse."""

import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from veltrane.soap_basis import make_soap_options
from veltrane.structures import Structure, supercell, water_box

import helpers.soap_reference as ref

BASES = ["gto", "polynomial"]


def options_for(species, basis="gto", compression=0, average=None, **kw):
    params = dict(r_cut=3.5, n_max=4, l_max=4, sigma=0.6)
    params.update(kw)
    return make_soap_options(species, basis=basis, compression=compression, average=average,
                             **params)


def compute(options, structures, **kw):
    calc = dc.SoapCalculator(options)
    return calc.compute(**batch_of(*structures), inner_average=options.inner_average,
                        outer_average=options.outer_average, **kw)


def close(a, b, rtol=1e-9):
    scale = max(np.abs(b).max(), 1e-300)
    np.testing.assert_allclose(a, b, rtol=0, atol=rtol * scale)


@pytest.fixture
def triclinic_oh():
    cell = np.array([[4.0, 0.0, 0.0], [1.7, 3.6, 0.0], [-0.9, 1.1, 3.9]])
    frac = np.array([[0.1, 0.2, 0.3], [0.55, 0.45, 0.6], [0.8, 0.9, 0.15]])
    return Structure([8, 1, 1], frac @ cell, cell)


# --- values against direct quadrature ---------------------------------------------------------

@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_rows_match_quadrature_of_the_smeared_density(triclinic_oh, basis, compression):
    options = options_for([8, 1], basis, compression)
    rows = compute(options, [triclinic_oh])
    assert rows.shape == (3, dc.SoapCalculator(options).feature_count)
    expected = ref.power_spectrum(ref.coefficients(triclinic_oh, options, 1), options)
    close(rows[1], expected, 1e-11)


# High degrees, compared degree by degree (their features are orders of magnitude smaller than
# those of l = 0). The grid basis evaluates the modified spherical Bessel functions by upward
# recurrence, which loses relative accuracy at high l for small arguments.
@pytest.mark.parametrize("basis, l_max, tol", [("gto", 20, 1e-11), ("polynomial", 12, 1e-9)])
def test_high_degrees_match_quadrature(triclinic_oh, basis, l_max, tol):
    options = options_for([8, 1], basis, n_max=3, l_max=l_max)
    row = compute(options, [triclinic_oh])[1].reshape(l_max + 1, -1)
    expected = ref.power_spectrum(ref.coefficients(triclinic_oh, options, 1), options)
    expected = expected.reshape(l_max + 1, -1)
    for l in range(l_max + 1):
        close(row[l], expected[l], tol)


WEIGHTINGS = [
    dict(weighting_has_function=True, weighting_function=1, weighting_r0=3.0,
         weighting_c=1.5, weighting_m=2.0),
    dict(weighting_has_function=True, weighting_function=2, weighting_r0=1.3,
         weighting_c=1.0, weighting_d=0.5, weighting_m=3.0),
    dict(weighting_has_function=True, weighting_function=3, weighting_r0=2.0,
         weighting_c=2.0, weighting_d=0.2, weighting_has_w0=True, weighting_w0=0.3),
    dict(weighting_has_w0=True, weighting_w0=0.0, species_weights=[2.0, -0.5]),
]


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("weighting", WEIGHTINGS)
def test_weighted_density_matches_quadrature(triclinic_oh, basis, weighting):
    options = options_for([8, 1], basis)
    for key, value in weighting.items():
        setattr(options, key, value)
    rows = compute(options, [triclinic_oh])
    for atom in (2,):
        expected = ref.power_spectrum(ref.coefficients(triclinic_oh, options, atom), options)
        close(rows[atom], expected, 1e-11)


@pytest.mark.parametrize("basis", BASES)
def test_inner_average_is_the_spectrum_of_the_mean_coefficients(triclinic_oh, basis):
    options = options_for([8, 1], basis, average="inner")
    row = compute(options, [triclinic_oh])
    per_atom = [ref.coefficients(triclinic_oh, options, a) for a in range(3)]
    mean = [[sum(c[s][l] for c in per_atom) / 3 for l in range(options.l_max + 1)]
            for s in range(2)]
    assert row.shape == (1, dc.SoapCalculator(options).feature_count)
    close(row[0], ref.power_spectrum(mean, options), 1e-11)


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("compression", [0, 2])
def test_outer_average_is_the_mean_of_the_atom_rows(basis, compression):
    structures = [water_box(4, seed=1), water_box(5, seed=2)]
    atoms = compute(options_for([8, 1], basis, compression), structures)
    outer = compute(options_for([8, 1], basis, compression, average="outer"), structures)
    assert outer.shape == (2, atoms.shape[1])
    close(outer[0], atoms[:12].mean(axis=0), 1e-13)
    close(outer[1], atoms[12:].mean(axis=0), 1e-13)
    # one structure alone (the single-structure dispatch) gives the same row
    close(compute(options_for([8, 1], basis, compression, average="outer"), structures[1:])[0],
          outer[1], 1e-13)


@pytest.mark.parametrize("basis", BASES)
def test_outer_average_rounding_of_each_dispatch(triclinic_oh, basis):
    # The atom spectra are summed in atom order; a batch of one structure divides the sum by n,
    # a batch of several multiplies it by 1/n. With n = 3 the two differ in the last bit for
    # many features, so each row is compared exactly.
    atoms = compute(options_for([8, 1], basis), [triclinic_oh])
    total = np.zeros(atoms.shape[1])
    for row in atoms:
        total = total + row
    assert np.any(total / 3 != total * (1.0 / 3))
    options = options_for([8, 1], basis, average="outer")
    assert np.array_equal(compute(options, [triclinic_oh])[0], total / 3)
    both = compute(options, [triclinic_oh, triclinic_oh])
    assert np.array_equal(both[0], total * (1.0 / 3)) and np.array_equal(both[1], both[0])


@pytest.mark.parametrize("basis", BASES)
def test_one_species_compressions_0_1_3_agree(si_diamond, basis):
    rows = [compute(options_for([14], basis, c, r_cut=4.0), [si_diamond]) for c in (0, 1, 3)]
    assert rows[0].shape == (8, 10 * 5)
    close(rows[1], rows[0], 1e-14)
    close(rows[2], rows[0], 1e-14)


# --- edge cases --------------------------------------------------------------------------------

@pytest.fixture
def isolated():
    """One atom, no other image within the neighbour cutoff."""
    return Structure([8], [[1.0, 2.0, 3.0]], np.eye(3) * 12.0)


def test_isolated_atom_has_only_degree_zero_features(isolated):
    options = options_for([8])
    row = compute(options, [isolated])[0]
    per_l = row.reshape(options.l_max + 1, -1)
    assert np.all(per_l[0] != 0)
    assert np.all(per_l[1:] == 0)
    options.weighting_has_w0 = True
    options.weighting_w0 = 0.0
    assert np.all(compute(options, [isolated]) == 0)


def test_w0_removes_only_the_centre_not_its_periodic_images(tiny_cell):
    options = options_for([6], r_cut=3.0)
    options.weighting_has_w0 = True
    options.weighting_w0 = 0.0
    row = compute(options, [tiny_cell])[0]
    assert np.abs(row).max() > 0  # images at 2.2 A still count
    expected = ref.power_spectrum(ref.coefficients(tiny_cell, options, 0), options)
    close(row, expected, 1e-11)


def test_weighting_function_1_cuts_neighbours_beyond_r0(triclinic_oh, isolated):
    options = options_for([8, 1])
    options.weighting_has_function = True
    options.weighting_function = 1
    options.weighting_r0 = 0.5  # shorter than every interatomic distance: only the centre
    rows = compute(options, [triclinic_oh])
    alone = compute(options_for([8, 1]), [Structure([8], [[0, 0, 0]], np.eye(3) * 20)])
    close(rows[0], alone[0], 1e-14)


def test_empty_structure_gives_zero_row_when_averaging_and_no_row_otherwise(triclinic_oh):
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5)
    for average in ("inner", "outer"):
        rows = compute(options_for([8, 1], average=average), [triclinic_oh, empty])
        assert rows.shape[0] == 2 and np.all(rows[1] == 0) and np.abs(rows[0]).max() > 0
        alone = compute(options_for([8, 1], average=average), [empty])
        assert alone.shape[0] == 1 and np.all(alone == 0)
    atoms = compute(options_for([8, 1]), [empty, triclinic_oh, empty])
    assert atoms.shape[0] == 3
    close(atoms, compute(options_for([8, 1]), [triclinic_oh]), 0)


def test_grid_radius_zero_contributes_nothing(triclinic_oh):
    options = options_for([8, 1], "polynomial")
    grid, weights = list(options.radial_grid), list(options.radial_weights)
    values = np.asarray(options.radial_values).reshape(options.n_max, -1)
    with_zero = options_for([8, 1], "polynomial")
    with_zero.radial_grid = [0.0] + grid
    with_zero.radial_weights = [0.7] + weights
    with_zero.radial_values = np.hstack([np.full((options.n_max, 1), 3.0), values]).ravel().tolist()
    rows = compute(with_zero, [triclinic_oh])
    assert np.all(np.isfinite(rows))
    close(rows, compute(options, [triclinic_oh]), 1e-15)


# --- invariances ---------------------------------------------------------------------------

@pytest.fixture
def water12():
    return water_box(4, seed=7)


def _rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


@pytest.mark.parametrize("basis", BASES)
def test_invariant_under_rotation_translation_and_lattice_shifts(water12, basis):
    options = options_for([8, 1], basis, r_cut=4.0)
    base = compute(options, [water12])
    q = _rotation(3)
    rotated = Structure(water12.numbers, water12.positions @ q.T, water12.cell @ q.T)
    moved = Structure(water12.numbers, water12.positions + [0.37, -1.9, 12.3], water12.cell)
    shifts = np.random.default_rng(4).integers(-2, 3, size=(len(water12), 3))
    wrapped = Structure(water12.numbers, water12.positions + shifts @ water12.cell, water12.cell)
    for other in (rotated, moved, wrapped):
        close(compute(options, [other]), base, 1e-10)


@pytest.mark.parametrize("basis", BASES)
def test_invariant_under_atom_permutation(water12, basis):
    options = options_for([8, 1], basis, r_cut=4.0)
    perm = np.random.default_rng(5).permutation(len(water12))
    shuffled = Structure(water12.numbers[perm], water12.positions[perm], water12.cell)
    close(compute(options, [shuffled]), compute(options, [water12])[perm], 1e-12)
    inner = options_for([8, 1], basis, r_cut=4.0, average="inner")
    close(compute(inner, [shuffled]), compute(inner, [water12]), 1e-12)


@pytest.mark.parametrize("basis", BASES)
def test_supercell_and_cell_rechoice_give_the_same_atom_rows(triclinic_oh, basis):
    options = options_for([8, 1], basis)
    base = compute(options, [triclinic_oh])
    big = supercell(triclinic_oh, (2, 2, 2))
    close(compute(options, [big]), np.tile(base, (8, 1)), 1e-10)
    # the same lattice spanned by another basis (unimodular change of cell vectors)
    m = np.array([[1, 1, 0], [0, 1, 0], [-1, 0, 1]])
    other = Structure(triclinic_oh.numbers, triclinic_oh.positions, m @ triclinic_oh.cell)
    close(compute(options, [other]), base, 1e-10)
    # averaged rows of the supercell equal those of the primitive cell
    inner = options_for([8, 1], basis, average="inner")
    close(compute(inner, [big]), compute(inner, [triclinic_oh]), 1e-10)


# --- dispatch and memo ---------------------------------------------------------------------

@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("average", [None, "inner", "outer"])
def test_batch_rows_equal_single_structure_calls(water12, triclinic_oh, basis, average):
    structures = [water12, triclinic_oh, water_box(3, seed=9)]
    options = options_for([8, 1], basis, compression=2, average=average)
    together = compute(options, structures)
    alone = np.vstack([compute(options, [s]) for s in structures])
    # outer rows: the single-structure path divides the sum by n, the batch path multiplies by
    # 1/n, which may differ in the last bit
    close(together, alone, 1e-15 if average == "outer" else 0)


def _in_fresh_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("value", fn()))
    t.start()
    t.join()
    return out["value"]


@pytest.mark.parametrize("basis", BASES)
def test_memo_never_serves_values_of_another_basis(water12, triclinic_oh, basis):
    structures = [water12, triclinic_oh]
    first = options_for([8, 1], basis, average="inner")
    second = options_for([8, 1], basis, average="inner", sigma=0.55)
    if basis == "gto":
        second.sigma = first.sigma
        second.alphas = [a * 1.1 for a in first.alphas]  # same sizes, other exponents
    compute(first, structures)  # fills this thread's memo
    again = compute(second, structures)
    fresh = _in_fresh_thread(lambda: compute(second, structures))
    close(again, fresh, 0)
    assert np.abs(again - compute(first, structures)).max() > 1e-6


@pytest.mark.parametrize("basis", BASES)
def test_single_structure_calls_start_afresh_on_a_used_thread(water12, triclinic_oh, basis):
    # A single-structure batch keeps its scratch on the calling thread from call to call. What
    # earlier calls left there -- radial values of another basis and row width, or a memo filled
    # by this very basis -- must not reach the rows: they equal those of a thread that never
    # computed anything.
    options = options_for([8, 1], basis)
    same_width = options_for([8, 1], basis, sigma=0.55)
    wider = options_for([8, 1], basis, l_max=7)
    fresh = _in_fresh_thread(lambda: compute(options, [triclinic_oh]))
    compute(wider, [water12])
    compute(same_width, [triclinic_oh])
    after_other = compute(options, [triclinic_oh])
    repeated = compute(options, [triclinic_oh])
    assert after_other.tobytes() == fresh.tobytes()
    assert repeated.tobytes() == fresh.tobytes()
    assert np.abs(compute(same_width, [triclinic_oh]) - fresh).max() > 1e-6


@pytest.mark.parametrize("basis", BASES)
def test_memo_switched_off_for_a_liquid_gives_the_same_rows(basis):
    # 40 water molecules: about 8000 distinct neighbour distances, so the memo stops paying off
    # part-way through the atoms and the rest are evaluated directly. Reversing the atom order
    # swaps which atoms take which path; rows agree to rounding (the neighbour order differs).
    water = water_box(40, seed=11)
    options = options_for([8, 1], basis, r_cut=4.0, n_max=3, l_max=3)
    rows = compute(options, [water])
    back = Structure(water.numbers[::-1], water.positions[::-1], water.cell)
    close(compute(options, [back])[::-1], rows, 1e-12)


@pytest.mark.parametrize("basis, changes", [
    ("gto", dict(n_max=12, l_max=20)),
    ("polynomial", dict(n_max=4, l_max=6, grid_points=200)),
])
def test_memo_overflow_keeps_results_exact(basis, changes):
    # 500 simple-cubic cells of slightly different edges: each has ~20 distinct neighbour
    # distances among its ~200 neighbours (the memo keeps paying off, so it stays on), and the
    # thread's memo carries them from structure to structure until the ~10^4 distinct values
    # pass its 2^20 stored doubles (4161 rows of 252 values, 749 rows of 1400): it is emptied
    # and refilled during the call. Every row must equal the row of its structure computed
    # alone, where a fresh memo never fills.
    cells = [Structure([8], [[0.1, 0.2, 0.3]], np.eye(3) * (1.5 + 0.002 * s)) for s in range(500)]
    options = options_for([8], basis, r_cut=6.0, sigma=0.3, **changes)
    together = compute(options, cells)
    alone = _in_fresh_thread(lambda: np.vstack([compute(options, [c]) for c in cells]))
    close(together, alone, 0)


# --- gradients (the shared finite-difference table is tests/test_gradients.py) ------------------

@pytest.mark.parametrize("basis", BASES)
def test_gradient_rows_list_atoms_beyond_r_cut_that_the_gaussian_margin_reaches(basis):
    # r_cut 3, sigma 0.5: neighbours are searched to 3 + sqrt(2 ln 1000) * 0.5 = 4.86 A. B at 4 A
    # lies beyond r_cut but its Gaussian reaches inside it; C at 8 A is beyond the search.
    cell = np.eye(3) * 30.0
    positions = np.array([[5.0, 5.0, 5.0], [9.0, 5.0, 5.0], [5.0, 13.0, 5.0]])
    structure = Structure([8, 1, 1], positions, cell)
    options = options_for([8, 1], basis, r_cut=3.0, sigma=0.5, n_max=3, l_max=2)
    calc = dc.SoapCalculator(options)
    batch = batch_of(structure)
    values, index, grads, _ = calc.compute_gradients(**batch, inner_average=False)
    assert [tuple(e) for e in index] == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 2)]
    h = 1e-5
    numeric = np.zeros((2, 3, values.shape[1]))
    for c in range(3):
        plus, minus = dict(batch), dict(batch)
        plus["positions"], minus["positions"] = positions.copy(), positions.copy()
        plus["positions"][1, c] += h
        minus["positions"][1, c] -= h
        numeric[:, c] = (calc.compute(**plus, inner_average=False)[:2]
                         - calc.compute(**minus, inner_average=False)[:2]) / (2 * h)
    assert np.abs(numeric[0]).max() > 1e-6 * np.abs(values[0]).max()
    close(grads[1], numeric[0], 1e-6)      # d row A / d x_B
    close(grads[3], numeric[1], 1e-6)      # d row B / d x_B
    np.testing.assert_array_equal(grads[4], 0.0)  # C alone: its row does not move


# ---- gradients: identities between the per-atom and the outer-averaged rows ----------------------

def _small_periodic_batch():
    """Two small triclinic cells (every atom sees several images of its neighbours and of itself)."""
    cell_a = np.array([[3.9, 0.0, 0.0], [1.1, 3.7, 0.0], [-0.6, 0.8, 4.1]])
    cell_b = np.array([[4.3, 0.0, 0.0], [0.0, 4.0, 0.0], [0.7, -0.5, 3.8]])
    rng = np.random.default_rng(11)
    a = Structure([1, 8, 8, 1], rng.uniform(0.0, 1.0, (4, 3)) @ cell_a, cell_a)
    b = Structure([8, 1, 1], rng.uniform(0.0, 1.0, (3, 3)) @ cell_b, cell_b)
    return batch_of(a, b)


def _soap_gradients(basis, compression, average, batch):
    options = make_soap_options([1, 8], r_cut=3.0, n_max=4, l_max=3, sigma=0.45, basis=basis,
                                compression=compression, average=average)
    arguments = {"inner_average": average == "inner", "outer_average": average == "outer"}
    return dc.SoapCalculator(options).compute_gradients(**batch, **arguments, strain=True)


@pytest.mark.parametrize("basis, compression", [("gto", 0), ("polynomial", 0), ("gto", 1), ("gto", 2),
                                                ("polynomial", 3)])
def test_outer_average_gradients_are_the_mean_of_the_atom_rows(basis, compression):
    # The outer average is (1/N) sum_i p(c_i): its position and strain derivatives must be the mean
    # of the per-atom rows' derivatives, which are assembled by a different path (each atom's images
    # summed and written once per row, the centre's block as minus the others').
    batch = _small_periodic_batch()
    values, index, grads, strain = _soap_gradients(basis, compression, None, batch)
    avg_values, avg_index, avg_grads, avg_strain = _soap_gradients(basis, compression, "outer", batch)
    n_atoms = len(batch["numbers"])
    per_atom = np.zeros((n_atoms, n_atoms, 3, values.shape[1]))
    per_atom[index[:, 0], index[:, 1]] = grads
    averaged = np.zeros((2, n_atoms, 3, values.shape[1]))
    averaged[avg_index[:, 0], avg_index[:, 1]] = avg_grads
    scale = np.abs(per_atom).max()
    for s, rows in enumerate([slice(0, 4), slice(4, 7)]):
        np.testing.assert_allclose(avg_values[s], values[rows].mean(axis=0), rtol=1e-12, atol=0)
        np.testing.assert_allclose(averaged[s], per_atom[rows].mean(axis=0), rtol=0, atol=1e-12 * scale)
        np.testing.assert_allclose(avg_strain[s], strain[rows].mean(axis=0), rtol=0,
                                   atol=1e-12 * np.abs(strain).max())
    # A structure row lists exactly its own atoms.
    np.testing.assert_array_equal(avg_index, [[0, a] for a in range(4)] + [[1, a] for a in range(4, 7)])


def test_lone_atom_sees_only_its_own_images():
    # One atom per cell: every neighbour is an image of the centre, which moves with it, so the
    # row's position derivative is exactly zero, while stretching the cell moves the images.
    cell = np.array([[2.6, 0.0, 0.0], [0.4, 2.8, 0.0], [0.3, -0.2, 3.1]])
    batch = batch_of(Structure([8], np.array([[0.3, 0.2, 0.1]]), cell))
    values, index, grads, strain = _soap_gradients("gto", 0, None, batch)
    np.testing.assert_array_equal(index, [[0, 0]])
    assert np.all(grads == 0.0)
    assert np.abs(strain).max() > 1e-3 * np.abs(values).max()
