"""compute_coulomb_matrix, the permutation modes and the symmetric eigensolver."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from veltrane.structures import Structure, water_box

O_H_PAIR = Structure([1, 8], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], np.eye(3) * 10.0)


def coulomb(structure_or_batch, n_atoms_max, permutation, **kw):
    batch = structure_or_batch.batch() if isinstance(structure_or_batch, Structure) else structure_or_batch
    return dc.compute_coulomb_matrix(**batch, n_atoms_max=n_atoms_max, permutation=permutation, **kw)


def coulomb_reference(structure, exponent=2.4):
    """Coulomb matrix written from its definition with numpy."""
    z = structure.numbers.astype(float)
    d = np.linalg.norm(structure.positions[:, None] - structure.positions[None], axis=-1)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / d
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def random_molecule(n, seed):
    rng = np.random.default_rng(seed)
    return Structure(rng.integers(1, 30, n), rng.uniform(0.0, 12.0, (n, 3)), np.eye(3) * 12.0)


# --- the two-atom example, worked by hand ---------------------------------------------------

def test_two_atoms_none_is_the_hand_computed_matrix():
    row = coulomb(O_H_PAIR, 2, "none")
    np.testing.assert_allclose(row, [[0.5, 8.0, 8.0, 0.5 * 8**2.4]], rtol=1e-15)
    assert row.dtype == np.float64 and row.flags.c_contiguous


def test_two_atoms_padded_to_three():
    row = coulomb(O_H_PAIR, 3, "none").reshape(3, 3)
    np.testing.assert_allclose(row[:2, :2], [[0.5, 8.0], [8.0, 0.5 * 8**2.4]], rtol=1e-15)
    assert np.count_nonzero(row[2, :]) == 0 and np.count_nonzero(row[:, 2]) == 0


def test_two_atoms_eigenspectrum_largest_magnitude_first_then_padding():
    d = 0.5 * 8**2.4
    # Eigenvalues of [[0.5, 8], [8, d]] from the quadratic formula.
    mean, half_gap = (0.5 + d) / 2, np.sqrt(((d - 0.5) / 2) ** 2 + 64.0)
    row = coulomb(O_H_PAIR, 3, "eigenspectrum")
    assert row.shape == (1, 3)
    np.testing.assert_allclose(row[0, :2], [mean + half_gap, mean - half_gap], rtol=1e-13)
    assert row[0, 1] < 0 and row[0, 2] == 0.0


@pytest.mark.parametrize("exponent", [0.0, -1.5, 3.0])
def test_any_finite_exponent_sets_the_diagonal(exponent):
    row = coulomb(O_H_PAIR, 2, "none", exponent=exponent)[0]
    np.testing.assert_allclose(row[[0, 3]], [0.5, 0.5 * 8.0**exponent], rtol=1e-15)


def test_rows_match_a_direct_evaluation(water, triclinic, si_diamond):
    structures = [water, triclinic, si_diamond]
    rows = coulomb(batch_of(*structures), 72, "none", exponent=2.1)
    for row, s in zip(rows, structures):
        n = len(s)
        block = row.reshape(72, 72)
        np.testing.assert_allclose(block[:n, :n], coulomb_reference(s, 2.1), rtol=1e-14)
        assert np.count_nonzero(block[n:, :]) == 0 and np.count_nonzero(block[:, n:]) == 0


def test_coincident_atoms_give_infinite_entries():
    s = Structure([1, 1], [[1.0, 1.0, 1.0]] * 2, np.eye(3) * 5.0)
    row = coulomb(s, 2, "none")[0]
    assert row[1] == np.inf and row[2] == np.inf


def test_empty_batch_gives_zero_rows(empty_batch):
    assert coulomb(empty_batch, 4, "none").shape == (0, 16)
    assert coulomb(empty_batch, 4, "eigenspectrum").shape == (0, 4)


# --- permutation modes ---------------------------------------------------------------------

# Four atoms on a line at x = 0, 1, 3, 6 with Z = 3, 5, 6, 5 and exponent 2: every entry is a
# short binary fraction, so the row norms are exact. Rows 0 and 3 tie (norm^2 287.5) and no
# symmetry of the matrix hides which of them comes first.
TIE_MATRIX = np.array([[4.5, 15, 6, 2.5], [15, 12.5, 15, 5], [6, 15, 18, 10], [2.5, 5, 10, 12.5]])


@pytest.mark.parametrize("atoms, order", [([0, 1, 2, 3], [2, 1, 0, 3]), ([3, 2, 1, 0], [1, 2, 0, 3])])
def test_sorted_l2_is_the_stable_norm_order(atoms, order):
    x, z = np.array([0.0, 1.0, 3.0, 6.0])[atoms], np.array([3, 5, 6, 5])[atoms]
    s = Structure(z, [[xi, 0.0, 0.0] for xi in x], np.eye(3) * 10.0)
    m = TIE_MATRIX[atoms][:, atoms]
    np.testing.assert_array_equal(coulomb(s, 4, "none", exponent=2.0)[0], m.ravel())
    np.testing.assert_array_equal(coulomb(s, 4, "sorted_l2", exponent=2.0)[0], m[order][:, order].ravel())
    swapped = list(order)
    swapped[2], swapped[3] = swapped[3], swapped[2]
    assert not np.array_equal(m[order][:, order], m[swapped][:, swapped])


def test_sorted_l2_orders_rows_by_decreasing_norm(water):
    m = coulomb_reference(water)
    order = np.argsort(-np.linalg.norm(m, axis=1), kind="stable")
    row = coulomb(water, 80, "sorted_l2")[0].reshape(80, 80)
    np.testing.assert_allclose(row[:72, :72], m[order][:, order], rtol=1e-14)
    assert np.count_nonzero(row[72:]) == 0


def test_sorted_l2_and_eigenspectrum_are_permutation_invariant(water):
    rng = np.random.default_rng(7)
    p = rng.permutation(len(water))
    shuffled = Structure(water.numbers[p], water.positions[p], water.cell)
    for mode in ("sorted_l2", "eigenspectrum"):
        np.testing.assert_allclose(coulomb(shuffled, 72, mode), coulomb(water, 72, mode), rtol=1e-12)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 17, 40, 100])
def test_eigenspectrum_matches_numpy(n):
    s = random_molecule(n, seed=n)
    # A negative exponent shrinks the diagonal so the matrices are indefinite.
    for exponent in (2.4, -0.5):
        expected = np.linalg.eigvalsh(coulomb_reference(s, exponent))
        expected = expected[np.argsort(-np.abs(expected), kind="stable")]
        row = coulomb(s, n + 3, "eigenspectrum", exponent=exponent)[0]
        scale = np.abs(expected).max()
        np.testing.assert_allclose(row[:n], expected, rtol=0, atol=1e-12 * scale)
        assert np.all(np.abs(row[:n][:-1]) >= np.abs(row[:n][1:]))
        assert np.count_nonzero(row[n:]) == 0


@pytest.mark.parametrize("n, seed", [(2, 1), (6, 2), (13, 3)] + [(5 + seed % 9, seed) for seed in range(10, 40)])
def test_eigenvalues_are_those_of_the_householder_ql_steps_to_the_last_bit(n, seed):
    import helpers.matrix_reference as ref

    s = random_molecule(n, seed)
    m = coulomb(s, n, "none", exponent=-0.5)[0].reshape(n, n)
    expected = ref.symmetric_eigenvalues_steps(m)
    expected = sorted(expected, key=abs, reverse=True)
    np.testing.assert_array_equal(coulomb(s, n, "eigenspectrum", exponent=-0.5)[0], expected)


def test_eigenspectrum_of_a_degenerate_spectrum():
    # Z = 2, 2 four apart with exponent 2: [[2, 1], [1, 2]], eigenvalues 3 and 1.
    pair = Structure([2, 2], [[0.0, 0.0, 0.0], [0.0, 0.0, 4.0]], np.eye(3) * 9.0)
    np.testing.assert_allclose(coulomb(pair, 2, "eigenspectrum", exponent=2.0)[0], [3.0, 1.0], rtol=1e-15)
    # A highly symmetric cluster (cube corners): repeated eigenvalues.
    cube = Structure([6] * 8, [[x, y, z] for x in (0, 2) for y in (0, 2) for z in (0, 2)], np.eye(3) * 9.0)
    expected = np.linalg.eigvalsh(coulomb_reference(cube))
    expected = np.sort(np.abs(expected))[::-1]
    np.testing.assert_allclose(np.abs(coulomb(cube, 8, "eigenspectrum")[0]), expected, rtol=1e-13)


def test_one_atom_and_full_width_rows():
    one = Structure([7], [[0.1, 0.2, 0.3]], np.eye(3) * 4.0)
    np.testing.assert_allclose(coulomb(one, 3, "eigenspectrum")[0], [0.5 * 7**2.4, 0, 0], rtol=1e-15)
    np.testing.assert_allclose(coulomb(one, 2, "none")[0], [0.5 * 7**2.4, 0, 0, 0], rtol=1e-15)
    water = water_box(2, seed=1)
    assert np.count_nonzero(coulomb(water, 6, "none")) == 36


# --- errors --------------------------------------------------------------------------------

def _batch(*structures):
    return batch_of(*structures)


def _two_atoms():
    return O_H_PAIR.batch()


def _with(batch, **changes):
    out = dict(batch)
    out.update(changes)
    return out


ERRORS = [
    # (batch, n_atoms_max, permutation, exponent, exception, message)
    (lambda: _two_atoms(), 0, "none", 2.4, ValueError, "n_atoms_max must be a positive value"),
    (lambda: _two_atoms(), -4, "eigenspectrum", 2.4, ValueError, "n_atoms_max must be a positive value"),
    (lambda: _two_atoms(), 2**32, "eigenspectrum", 2.4, ValueError, "n_atoms_max must be a positive value"),
    (lambda: _two_atoms(), 2, "none", float("nan"), ValueError, "invalid Coulomb matrix parameters"),
    (lambda: _two_atoms(), 2, "none", float("inf"), ValueError, "invalid Coulomb matrix parameters"),
    (lambda: _two_atoms(), 2, "None", 2.4, ValueError, "invalid Coulomb matrix parameters"),
    (lambda: _two_atoms(), 2, "sorted", 2.4, ValueError, "invalid Coulomb matrix parameters"),
    (lambda: _batch(O_H_PAIR, water_box(1)), 2, "none", 2.4, ValueError, "structure exceeds n_atoms_max"),
    (lambda: _batch(O_H_PAIR, Structure([], np.zeros((0, 3)), np.eye(3))), 2, "none", 2.4, ValueError,
     "matrix descriptors do not accept empty structures"),
    (lambda: _with(_two_atoms(), pbc=[[1, 1, 0]]), 2, "none", 2.4, ValueError,
     "only fully periodic structures are supported"),
    (lambda: _with(_two_atoms(), numbers=[1, 0]), 2, "none", 2.4, ValueError, "atomic numbers must be positive"),
    (lambda: _with(_two_atoms(), cells=np.zeros((1, 3, 3))), 2, "none", 2.4, ValueError, "cell matrix is singular"),
    # Shape errors come before the n_atoms_max test, which comes before the batch checks.
    (lambda: _with(_two_atoms(), offsets=[]), 0, "none", 2.4, ValueError, "invalid StructureBatch array shapes"),
    (lambda: _with(_two_atoms(), numbers=[1, 0]), 0, "none", 2.4, ValueError,
     "n_atoms_max must be a positive value"),
    # The parameters are checked after the batch.
    (lambda: _with(_two_atoms(), numbers=[1, 0]), 2, "bad", 2.4, ValueError, "atomic numbers must be positive"),
]


@pytest.mark.parametrize("make_batch, n_atoms_max, permutation, exponent, error, message", ERRORS)
def test_errors(make_batch, n_atoms_max, permutation, exponent, error, message):
    with pytest.raises(error) as info:
        coulomb(make_batch(), n_atoms_max, permutation, exponent=exponent)
    assert str(info.value) == message


def test_eigensolver_failure_is_a_runtime_error():
    # Coincident atoms put infinities off the diagonal; the tridiagonal QL cannot converge.
    s = Structure([1, 1, 8], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], np.eye(3) * 5.0)
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        coulomb(s, 3, "eigenspectrum")


# --- gradients (the shared checks are in test_gradients.py) -------------------------------------

@pytest.mark.parametrize("gradients", [dc.compute_coulomb_matrix_gradients, dc.compute_matrix_gradients])
def test_gradients_refuse_the_random_permutation(gradients):
    with pytest.raises(ValueError, match="^gradients are not available for the random permutation$"):
        gradients(**O_H_PAIR.batch(), n_atoms_max=2, permutation="random")


def test_a_degenerate_eigenvalue_pair_differentiates_its_sum():
    """Three equal charges on an equilateral triangle: the eigenvalue 0.5 - q is double. Each of
    the two returned derivatives belongs to one eigenvector of the degenerate plane; their sum is
    the derivative of the sum of the two eigenvalues, which is smooth."""
    side, h = 1.3, 1e-5
    triangle = np.array([[0.0, 0.0, 0.0], [side, 0.0, 0.0], [side / 2, side * np.sqrt(3) / 2, 0.0]]) + 2.0
    structure = Structure([1, 1, 1], triangle, np.eye(3) * 10.0)
    values, index, grads, _ = dc.compute_coulomb_matrix_gradients(**structure.batch(), n_atoms_max=3,
                                                                   permutation="eigenspectrum")
    q = 1.0 / side
    np.testing.assert_allclose(values[0], [0.5 + 2 * q, 0.5 - q, 0.5 - q], rtol=1e-12)
    assert index.tolist() == [[0, 0], [0, 1], [0, 2]]
    for atom in range(3):
        for c in range(3):
            shifted = [triangle.copy(), triangle.copy()]
            shifted[0][atom, c] += h
            shifted[1][atom, c] -= h
            sums = [coulomb(Structure([1, 1, 1], p, np.eye(3) * 10.0), 3, "eigenspectrum")[0, 1:].sum()
                    for p in shifted]
            assert abs(grads[atom, c, 1:].sum() - (sums[0] - sums[1]) / (2 * h)) < 1e-8
