"""compute_matrix: sine matrix, Ewald sum matrix, the Coulomb kind, errors and cancellation."""

import math
import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
import helpers.matrix_reference as ref
from helpers.batches import batch_of
from veltrane.structures import Structure, diamond_si, rock_salt

# Madelung energy of a simple cubic lattice of charges q in a neutralising background:
# -(2.837297479480620 / 2) q^2 / a per charge.
SIMPLE_CUBIC_MADELUNG = 2.837297479480620 / 2


def matrix(structures, n_atoms_max, permutation="none", **kw):
    if isinstance(structures, Structure):
        structures = [structures]
    return dc.compute_matrix(**batch_of(*structures), n_atoms_max=n_atoms_max, permutation=permutation, **kw)


def ewald(structure, **kw):
    n = len(structure)
    return matrix(structure, n, kind=1, **kw).reshape(n, n)


def triclinic_cell():
    cell = np.array([[4.0, 0.0, 0.0], [1.7, 3.6, 0.0], [-0.9, 1.1, 3.9]])
    frac = np.array([[0.1, 0.2, 0.3], [0.55, 0.45, 0.6], [0.8, 0.9, 0.15]])
    return Structure([8, 1, 1], frac @ cell, cell)


EMPTY = Structure([], np.zeros((0, 3)), np.eye(3) * 4.0)
ONE_ATOM = Structure([3], [[0.2, 0.3, 0.1]], np.eye(3) * 4.0)


# --- sine matrix ---------------------------------------------------------------------------

@pytest.mark.parametrize("make", [triclinic_cell, rock_salt, lambda: diamond_si((1, 1, 2))])
def test_sine_matrix_matches_its_formula(make):
    s = make()
    n = len(s)
    row = matrix(s, n + 2, exponent=1.7)[0].reshape(n + 2, n + 2)
    np.testing.assert_allclose(row[:n, :n], ref.sine_matrix(s.numbers, s.positions, s.cell, 1.7), rtol=1e-12)
    assert np.count_nonzero(row[n:]) == 0 and np.count_nonzero(row[:, n:]) == 0


def test_sine_matrix_is_periodic_and_blind_to_lattice_separations():
    s = triclinic_cell()
    moved = Structure(s.numbers, s.positions + np.array([[0, 0, 0], [2, -1, 3], [0, 0, 0]]) @ s.cell, s.cell)
    np.testing.assert_allclose(matrix(moved, 3), matrix(s, 3), rtol=1e-10)
    # Two atoms exactly one lattice vector apart: every sin^2 term vanishes, the entry is 0.
    pair = Structure([6, 8], [[0.5, 0.5, 0.5], [4.5, 0.5, 0.5]], np.eye(3) * 4.0)
    np.testing.assert_array_equal(matrix(pair, 2)[0], [0.5 * 6**2.4, 0, 0, 0.5 * 8**2.4])


def test_one_atom_and_empty_structures():
    np.testing.assert_allclose(matrix(ONE_ATOM, 3)[0], [0.5 * 3**2.4] + [0] * 8, rtol=1e-15)
    for kind in (0, 2):
        rows = matrix([ONE_ATOM, EMPTY, ONE_ATOM], 2, kind=kind)
        assert rows.shape == (3, 4) and np.count_nonzero(rows[1]) == 0 and rows[2, 0] == rows[0, 0]


# --- Coulomb kind --------------------------------------------------------------------------

@pytest.mark.parametrize("permutation", ["none", "sorted_l2", "eigenspectrum"])
def test_kind_2_equals_compute_coulomb_matrix(permutation, water, triclinic, si_diamond):
    batch = batch_of(water, triclinic, si_diamond)
    expected = dc.compute_coulomb_matrix(**batch, n_atoms_max=75, permutation=permutation, exponent=1.3)
    got = dc.compute_matrix(**batch, n_atoms_max=75, permutation=permutation, exponent=1.3, kind=2)
    np.testing.assert_array_equal(got, expected)


# --- Ewald sum matrix ----------------------------------------------------------------------

EWALD_CASES = [rock_salt, triclinic_cell, lambda: ONE_ATOM]


@pytest.mark.parametrize("make", EWALD_CASES)
def test_ewald_entries_do_not_depend_on_the_screening_parameter(make):
    s = make()
    narrow, wide = ewald(s, a=0.25, accuracy=1e-15), ewald(s, a=0.7, accuracy=1e-15)
    np.testing.assert_allclose(narrow, wide, rtol=0, atol=1e-8 * np.abs(narrow).max())
    np.testing.assert_allclose(narrow, narrow.T, rtol=0, atol=1e-12 * np.abs(narrow).max())


@pytest.mark.parametrize("make", EWALD_CASES)
def test_ewald_matrix_sums_to_the_ewald_energy(make):
    s = make()
    m = ewald(s, accuracy=1e-14)
    energy = np.triu(m, 1).sum() + np.trace(m)
    expected = ref.ewald_energy(s.numbers, s.positions, s.cell, alpha=0.45, r_cut=12.0, g_cut=13.0)
    assert energy == pytest.approx(expected, rel=1e-10)


def test_one_charge_in_a_cubic_cell_has_the_madelung_energy():
    m = ewald(ONE_ATOM, accuracy=1e-14)
    assert m[0, 0] == pytest.approx(-SIMPLE_CUBIC_MADELUNG * 9 / 4.0, rel=1e-11)


def test_ewald_matrix_is_invariant_under_lattice_translations():
    s = triclinic_cell()
    shifts = np.array([[0, 0, 0], [3, -2, 5], [-1, 0, 1]])
    moved = Structure(s.numbers, s.positions + shifts @ s.cell, s.cell)
    np.testing.assert_allclose(ewald(moved), ewald(s), rtol=1e-11)


@pytest.mark.parametrize("make", EWALD_CASES)
def test_ewald_matrix_converges_as_accuracy_decreases(make):
    s = make()
    exact = ewald(s, accuracy=1e-15)
    errors = [np.abs(ewald(s, accuracy=acc) - exact).max() / np.abs(exact).max()
              for acc in (1e-2, 1e-4, 1e-6, 1e-8)]
    assert all(later <= earlier for earlier, later in zip(errors, errors[1:]))
    assert errors[0] > 1e-4 and errors[-1] < 1e-7


def test_derived_cutoffs_shrink_towards_zero_accuracy_one():
    # kind 3: the Ewald matrix without the accuracy range check. At accuracy 1 both derived
    # cutoffs are zero, which is the "only one cutoff" error; with both cutoffs given it works.
    s = rock_salt()
    with pytest.raises(ValueError, match="^r_cut and g_cut must be provided together$"):
        matrix(s, 8, kind=3, accuracy=1.0)
    given = matrix(s, 8, kind=3, accuracy=1.0, r_cut=9.0, g_cut=3.0)
    np.testing.assert_allclose(given, matrix(s, 8, kind=1, r_cut=9.0, g_cut=3.0), rtol=1e-15)
    np.testing.assert_allclose(matrix(s, 8, kind=1, accuracy=0.999), matrix(s, 8, kind=7, accuracy=0.999))


def test_ewald_of_an_empty_structure_needs_a_screening_parameter():
    # Neither cutoff was given: the message names the missing screening parameter.
    with pytest.raises(ValueError, match="^Ewald screening parameter a must be given for a structure without atoms$"):
        matrix([ONE_ATOM, EMPTY], 16, kind=1)
    rows = matrix([ONE_ATOM, EMPTY], 1, kind=1, a=0.5)
    assert rows[1, 0] == 0.0 and rows[0, 0] == pytest.approx(-SIMPLE_CUBIC_MADELUNG * 9 / 4.0, rel=1e-4)


EWALD_BITS_CASES = [
    (triclinic_cell, {}),
    (triclinic_cell, dict(a=0.6, r_cut=7.0, g_cut=4.0)),
    (rock_salt, {}),
    (lambda: Structure([11, 17], [[-0.3, 9.1, 2.0], [2.9, 2.7, -5.5]],
                       [[4.1, 0.2, 0.0], [0.0, 3.9, 0.3], [0.4, 0.0, 4.4]]), dict(accuracy=1e-7)),
]


@pytest.mark.parametrize("make, kwargs", EWALD_BITS_CASES)
def test_ewald_matrix_is_the_term_by_term_sum_to_the_last_bit(make, kwargs):
    # Every G of the enumeration and every ordered pair (i, j) contributes its own term, sine
    # part included, in enumeration order; real-space sums run over the translations of atom j
    # for the wrapped atom i. The reference adds the same terms in the same order.
    s = make()
    expected = ref.ewald_matrix_terms(s.numbers, s.positions, s.cell, **kwargs)
    np.testing.assert_array_equal(ewald(s, **kwargs), expected)


def test_ewald_permutation_modes_and_padding():
    s = rock_salt()
    m = ewald(s)
    np.testing.assert_allclose(matrix(s, 9, kind=1).reshape(9, 9)[:8, :8], m, rtol=1e-15)
    eig = np.linalg.eigvalsh(m)
    eig = eig[np.argsort(-np.abs(eig))]
    np.testing.assert_allclose(np.abs(matrix(s, 10, "eigenspectrum", kind=1)[0, :8]), np.abs(eig), rtol=1e-11)


# --- errors --------------------------------------------------------------------------------

def _singular(s):
    return Structure(s.numbers, s.positions, np.zeros((3, 3)))


ERRORS = [
    # (structures, keyword arguments, message)
    ([ONE_ATOM], dict(n_atoms_max=0), "invalid matrix descriptor parameters"),
    ([ONE_ATOM], dict(n_atoms_max=-3, permutation="eigenspectrum"), "invalid matrix descriptor parameters"),
    ([ONE_ATOM], dict(exponent=0.0), "invalid matrix descriptor parameters"),
    ([ONE_ATOM], dict(exponent=-1.0), "invalid matrix descriptor parameters"),
    ([ONE_ATOM], dict(exponent=float("inf")), "invalid matrix descriptor parameters"),
    ([], dict(exponent=float("nan")), "invalid matrix descriptor parameters"),
    ([ONE_ATOM], dict(kind=1, accuracy=1.0), "accuracy must be between zero and one"),
    ([ONE_ATOM], dict(kind=1, accuracy=0.0), "accuracy must be between zero and one"),
    ([ONE_ATOM], dict(kind=1, accuracy=float("nan")), "accuracy must be between zero and one"),
    ([ONE_ATOM], dict(kind=1, r_cut=8.0), "r_cut and g_cut must be provided together"),
    ([ONE_ATOM], dict(kind=1, g_cut=3.0), "r_cut and g_cut must be provided together"),
    ([ONE_ATOM], dict(kind=1, w=0.0), "Ewald weight w must be finite and positive to derive the screening parameter"),
    ([ONE_ATOM], dict(kind=1, w=float("inf")), "Ewald weight w must be finite and positive to derive the screening parameter"),
    ([ONE_ATOM], dict(permutation="Eigenspectrum"), "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"),
    ([rock_salt()], dict(n_atoms_max=7, kind=1), "structure exceeds n_atoms_max"),
    ([rock_salt()], dict(n_atoms_max=7, kind=0), "structure exceeds n_atoms_max"),
    ([_singular(ONE_ATOM)], dict(), "cell matrix is singular"),
    # Batch checks come first.
    ([_singular(ONE_ATOM)], dict(n_atoms_max=0), "cell matrix is singular"),
    # Non-finite screening parameter or cutoffs never reach the integer summation ranges.
    ([ONE_ATOM], dict(kind=1, a=float("inf"), r_cut=8.0, g_cut=3.0),
     "Ewald screening parameter and cutoffs must be finite"),
    # An infinite alpha derives a zero real-space cutoff: the cutoff pair test fires first.
    ([ONE_ATOM], dict(kind=1, a=float("inf")), "r_cut and g_cut must be provided together"),
    ([ONE_ATOM], dict(kind=1, w=float("nan")), "Ewald weight w must be finite and positive to derive the screening parameter"),
    # Only zero asks for the derived screening parameter.
    ([ONE_ATOM], dict(kind=1, a=float("nan")), "Ewald screening parameter and cutoffs must be finite"),
    ([ONE_ATOM], dict(kind=1, a=-5.0), "Ewald screening parameter and cutoffs must be finite"),
    ([ONE_ATOM], dict(kind=1, a=-5.0, r_cut=8.0, g_cut=3.0), "Ewald screening parameter and cutoffs must be finite"),
    ([ONE_ATOM], dict(kind=1, w=-1.0), "Ewald weight w must be finite and positive to derive the screening parameter"),
    ([ONE_ATOM], dict(kind=1, r_cut=float("nan"), g_cut=float("nan")),
     "Ewald screening parameter and cutoffs must be finite"),
    ([ONE_ATOM], dict(kind=1, r_cut=float("inf"), g_cut=2.0), "Ewald screening parameter and cutoffs must be finite"),
    ([ONE_ATOM], dict(kind=3, accuracy=0.0), "Ewald screening parameter and cutoffs must be finite"),
    ([ONE_ATOM], dict(kind=3, accuracy=2.0), "Ewald screening parameter and cutoffs must be finite"),
    # Summation ranges whose counts do not fit in 32 bits.
    ([ONE_ATOM], dict(kind=1, r_cut=1e11, g_cut=2.0), "Ewald summation range is too large"),
    ([ONE_ATOM], dict(kind=1, r_cut=5.0, g_cut=1e11), "Ewald summation range is too large"),
    ([Structure([3], [[1e13, 0.0, 0.0]], np.eye(3) * 4.0)], dict(kind=1), "Ewald summation range is too large"),
    # Every axis fits 32 bits but the number of terms (~1e17 and more) could never finish.
    ([diamond_si()], dict(n_atoms_max=8, kind=1, a=1e-6), "Ewald summation range is too large"),
    ([diamond_si()], dict(n_atoms_max=8, kind=1, a=1e6), "Ewald summation range is too large"),
    ([diamond_si()], dict(n_atoms_max=8, kind=1, r_cut=1e5, g_cut=1e5), "Ewald summation range is too large"),
]


@pytest.mark.timeout(20)
@pytest.mark.parametrize("structures, kwargs, message", ERRORS)
def test_errors(structures, kwargs, message):
    kwargs = {"n_atoms_max": 2, "permutation": "none", **kwargs}
    with pytest.raises(ValueError) as info:
        matrix(structures, **kwargs)
    assert str(info.value) == message


def test_ewald_weight_is_read_only_to_derive_the_screening_parameter():
    given = dict(n_atoms_max=8, permutation="none", kind=1, a=0.9)
    np.testing.assert_array_equal(matrix([diamond_si()], w=0.0, **given), matrix([diamond_si()], w=3.0, **given))


@pytest.mark.timeout(20)
def test_translation_range_ending_at_the_largest_32_bit_index():
    # x = 2^31 - 2.5 in a unit cube with the default parameters: the real-space range of the
    # atom ends exactly at 2^31 - 1. The lattice sum is the same as at x = 0.5 (one lattice
    # translation apart); only the phases G.r of the reciprocal sum round differently.
    far = Structure([1], [[2147483645.5, 0.25, 0.75]], np.eye(3))
    near = Structure([1], [[0.5, 0.25, 0.75]], np.eye(3))
    np.testing.assert_allclose(matrix(far, 1, kind=1), matrix(near, 1, kind=1), rtol=1e-12)


def test_invalid_permutation_is_not_reported_for_an_empty_batch(empty_batch):
    assert dc.compute_matrix(**empty_batch, n_atoms_max=3, permutation="nothing").shape == (0, 9)


def test_square_width_overflow_is_rejected_before_allocation():
    with pytest.raises(ValueError, match="^n_atoms_max must be a positive value$"):
        matrix(ONE_ATOM, 2**32)
    # The eigenspectrum width is n_atoms_max itself: no square is formed.
    assert matrix([], 2**32, "eigenspectrum").shape == (0, 2**32)


# --- control -------------------------------------------------------------------------------

def _run_in_thread(call):
    outcome = {}

    def target():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome


@pytest.mark.timeout(30)
def test_cancel_reaches_inside_one_long_ewald_sum():
    # r_cut = g_cut = 300 on the 8-atom cell is ~1e10 terms: within the bound, far too long
    # to wait for. A cancel must stop it inside the lattice sums of the single structure.
    control = dc.ComputeControl()
    thread, outcome = _run_in_thread(
        lambda: matrix([diamond_si()], 8, kind=1, r_cut=300.0, g_cut=300.0, control=control))
    time.sleep(0.3)
    assert thread.is_alive()
    control.cancel()
    thread.join()
    assert isinstance(outcome.get("error"), dc.CancelledError)


def test_cancel_during_the_ewald_pass_writes_no_row():
    # Every Ewald matrix is computed before the first row is flattened, so a cancel in that
    # pass leaves completed at 0.
    control = dc.ComputeControl()
    structures = [rock_salt((2, 2, 2))] * 1000
    thread, outcome = _run_in_thread(lambda: matrix(structures, 64, "eigenspectrum", kind=1, control=control))
    time.sleep(0.05)
    control.cancel()
    thread.join()
    assert isinstance(outcome.get("error"), dc.CancelledError)
    assert control.completed() == 0
