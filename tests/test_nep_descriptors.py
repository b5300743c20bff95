"""NEP descriptors: values against an independent numpy evaluation, invariances, the two
neighbour-list schemes, errors, cancellation and close()."""

import math

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.nep_model_writer import write_nep_model
from helpers.nep_reference import nep_reference
from veltrane.structures import Structure, diamond_si, supercell

FOUR_PI = 4.0 * np.pi


def calculator(path, num_threads=0):
    options = dc.NepOptions()
    options.model_path = path
    options.num_threads = num_threads
    return dc.NepCalculator(options)


def random_structure(n, cell, seed, numbers=(14, 8)):
    rng = np.random.default_rng(seed)
    return Structure(rng.choice(numbers, n), rng.uniform(0, 1, (n, 3)) @ cell, cell)


SKEWED = np.array([[4.6, 0.0, 0.0], [0.9, 4.3, 0.0], [-0.6, 0.4, 4.8]])


@pytest.fixture
def full_model(tmp_path):
    """Two elements with different per-type cutoffs, every order up to 8 and all six flags."""
    return write_nep_model(tmp_path / "full.txt", elements=("Si", "O"),
                           cutoffs=[(5.2, 4.1), (4.4, 3.3)], n_max=(3, 2), basis_size=(5, 4),
                           l_max=8, flags=(1, 1, 1, 1, 1, 1), seed=4)


@pytest.fixture
def flag_model(tmp_path):
    return write_nep_model(tmp_path / "flags.txt", elements=("Si", "O"), cutoffs=(4.5, 4.0),
                           n_max=(2, 3), basis_size=(4, 6), l_max=4, flags=(1, 1, 1, 1, 1, 1),
                           seed=9)


def split(row_block, params):
    """(radial, three-body (N, l_max, n_A), many-body (N, flags, n_A)) without the scalers."""
    unscaled = row_block / params["scalers"]
    n_r = params["radial"].shape[0]
    n_a = params["angular"].shape[0]
    angular = unscaled[:, n_r:].reshape(len(unscaled), -1, n_a)
    return unscaled[:, :n_r], angular[:, :params["l_max"]], angular[:, params["l_max"]:]


@pytest.mark.parametrize("structure", [
    random_structure(6, SKEWED, seed=1),
    random_structure(4, np.eye(3) * 2.9, seed=2),   # images of the centre itself contribute
    Structure([8], [[0.3, 0.2, 0.1]], np.eye(3) * 2.2),  # one atom, all pairs are images
], ids=["skewed", "small-cubic", "one-atom"])
def test_radial_and_three_body_against_numpy(full_model, structure):
    """Radial q_n from numpy's Chebyshev series; the three-body block of order l equals
    (2l + 1)/(4 pi) sum_jk g_n(r_ij) g_n(r_ik) P_l(cos theta_jk) (derived in nep_reference)."""
    rows = calculator(full_model["path"]).compute(**structure.batch())
    assert rows.shape == (len(structure), full_model["dimension"])
    radial, three_body, _ = split(rows, full_model)
    ref_radial, ref_three = nep_reference(structure, full_model)
    assert np.abs(ref_radial).max() > 0.1 and np.abs(ref_three).max() > 0.1
    np.testing.assert_allclose(radial, ref_radial, rtol=1e-11, atol=1e-11 * np.abs(ref_radial).max())
    # Odd orders vanish by symmetry in the one-atom cell; compare against the overall scale.
    np.testing.assert_allclose(three_body, ref_three, rtol=1e-9, atol=1e-11 * np.abs(ref_three).max())


def test_angular_cutoff_beyond_radial(tmp_path):
    """With the angular cutoff the larger one, a neighbour between the two contributes only
    angularly; the neighbour search reaches the larger cutoff."""
    params = write_nep_model(tmp_path / "wide.txt", elements=("Si",), cutoffs=(3.0, 5.0),
                             n_max=(2, 2), basis_size=(3, 3), l_max=2, seed=3)
    calc = calculator(params["path"])
    assert (calc.radial_cutoff, calc.angular_cutoff) == (3.0, 5.0)
    s = Structure([14, 14, 14], [[0, 0, 0], [4.0, 0, 0], [0, 2.5, 1.0]], np.eye(3) * 30.0)
    rows = calc.compute(**s.batch())
    radial, three_body, _ = split(rows, params)
    ref_radial, ref_three = nep_reference(s, params)
    assert np.all(radial[1] == 0) and np.all(three_body[1] != 0)  # atom 1: neighbours at 4, 4.8
    np.testing.assert_allclose(radial, ref_radial, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(three_body, ref_three, rtol=1e-10, atol=1e-14)


def test_many_body_blocks_are_rotation_invariant(flag_model):
    structure = random_structure(8, SKEWED, seed=5)
    calc = calculator(flag_model["path"])
    rows = calc.compute(**structure.batch())
    _, three_body, many_body = split(rows, flag_model)
    assert many_body.shape[1] == 6 and np.all(np.abs(many_body).max(axis=(0, 2)) > 1e-6)
    rng = np.random.default_rng(3)
    for _ in range(3):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        q *= np.sign(np.linalg.det(q))  # proper rotation
        rotated = Structure(structure.numbers, structure.positions @ q.T, structure.cell @ q.T)
        turned = calc.compute(**rotated.batch())
        scale = np.abs(rows).max(axis=0)  # per component: the blocks differ in size
        np.testing.assert_allclose(turned / scale, rows / scale, rtol=0, atol=1e-11)
    # Flag 2 couples four order-1 accumulators: 0.026596810706114 (S10^2 + |a11|^2)^2, and
    # the l = 1 three-body block is (3/(4 pi)) (S10^2 + |a11|^2).
    expected = 0.026596810706114 * (three_body[:, 0] * FOUR_PI / 3.0) ** 2
    np.testing.assert_allclose(many_body[:, 1], expected, rtol=1e-12)


def test_l_max_zero_leaves_flag_blocks_zero(tmp_path):
    kwargs = dict(elements=("Si", "O"), cutoffs=(4.5, 4.0), n_max=(2, 1), basis_size=(3, 3),
                  flags=(1, 1, 0, 1, 1, 1), seed=2)
    without = write_nep_model(tmp_path / "b.txt", l_max=0, **kwargs)
    structure = random_structure(5, SKEWED, seed=8)
    rows = calculator(without["path"]).compute(**structure.batch())
    assert rows.shape[1] == 3 + 5 * 2
    assert np.all(rows[:, 3:] == 0)
    np.testing.assert_allclose(rows[:, :3] / without["scalers"][:3],
                               nep_reference(structure, without)[0], rtol=1e-11)


def test_supercell_and_structure_order_invariance(flag_model):
    """A supercell gives every copy of an atom the row of the original atom; a permutation of
    the atoms permutes the rows."""
    calc = calculator(flag_model["path"])
    structure = random_structure(5, SKEWED, seed=6)
    rows = calc.compute(**structure.batch())
    big = calc.compute(**supercell(structure, (2, 1, 2)).batch())
    np.testing.assert_allclose(big, np.tile(rows, (4, 1)), rtol=1e-10,
                               atol=1e-12 * np.abs(rows).max())
    order = np.random.default_rng(1).permutation(len(structure))
    permuted = Structure(structure.numbers[order], structure.positions[order], structure.cell)
    np.testing.assert_allclose(calc.compute(**permuted.batch()), rows[order], rtol=1e-10,
                               atol=1e-12 * np.abs(rows).max())


def test_neighbour_list_schemes_are_identical(flag_model):
    """num_threads 1 (one list per structure), 0 and 3 (one list for the batch) give the same
    bits; a structure's rows in a batch equal its rows computed alone. Empty structures are
    allowed anywhere."""
    structures = [random_structure(5, SKEWED, seed=s) for s in range(3)]
    structures.insert(1, Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4))
    batch = batch_of(*structures)
    results = [calculator(flag_model["path"], n).compute(**batch) for n in (1, 0, 3)]
    assert np.array_equal(results[0], results[1]) and np.array_equal(results[0], results[2])
    alone = np.concatenate([calculator(flag_model["path"], 1).compute(**s.batch())
                            for s in structures])
    assert np.array_equal(results[0], alone)


@pytest.mark.parametrize("num_threads", [1, 0])
@pytest.mark.parametrize("numbers, message_number", [
    ([14, 1], "1"), ([0], "0"), ([-3, 14], "-3")])
def test_unknown_element_fails_even_without_neighbours(flag_model, num_threads, numbers,
                                                       message_number):
    """Atoms 40 A apart in a 80 A cell: nobody has a neighbour, the lookup still fails."""
    structure = Structure(numbers, [[40.0 * k, 0, 0] for k in range(len(numbers))],
                          np.eye(3) * 80.0)
    with pytest.raises(ValueError) as err:
        calculator(flag_model["path"], num_threads).compute(**structure.batch())
    assert str(err.value) == (
        f"structure contains an element not present in the NEP model: {message_number}")


@pytest.mark.parametrize("num_threads", [1, 0])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_position_is_rejected(flag_model, num_threads, bad):
    # Otherwise that atom gets a zero row and silently changes its neighbours' rows.
    batch = batch_of(random_structure(4, SKEWED, 2), random_structure(3, SKEWED, 3))
    batch["positions"][5, 1] = bad
    with pytest.raises(ValueError, match="^positions must be finite$"):
        calculator(flag_model["path"], num_threads).compute(**batch)


def test_other_batch_errors(flag_model):
    calc = calculator(flag_model["path"])
    singular = Structure([14], [[0, 0, 0]], np.diag([4.0, 4.0, 0.0]))
    with pytest.raises(ValueError) as err:
        calc.compute(**singular.batch())
    assert str(err.value) == "cell matrix is singular"
    batch = batch_of(random_structure(3, SKEWED, 1))
    batch["offsets"] = np.array([0, 5], np.int64)
    with pytest.raises(ValueError) as err:
        calc.compute(**batch)
    assert str(err.value) == "offsets do not describe the flattened arrays"
    with pytest.raises(ValueError) as err:
        calc.compute(batch["numbers"], batch["positions"][:2], batch["cells"], batch["pbc"],
                     batch["offsets"])
    assert str(err.value) == "StructureBatch arrays have inconsistent lengths"
    # pbc flags are not inspected: every structure is periodic.
    batch = batch_of(random_structure(3, SKEWED, 1))
    plain = calc.compute(**batch)
    batch["pbc"][:] = 0
    assert np.array_equal(calc.compute(**batch), plain)


def test_construction_errors_and_properties_after_close(flag_model, tmp_path):
    options = dc.NepOptions()
    options.model_path = str(tmp_path / "missing.txt")
    options.num_threads = -1
    with pytest.raises(RuntimeError) as err:  # the path is reported before the thread count
        dc.NepCalculator(options)
    assert str(err.value).startswith("could not open NEP model: ")
    options.model_path = flag_model["path"]
    with pytest.raises(ValueError) as err:
        dc.NepCalculator(options)
    assert str(err.value) == "NEP num_threads must be non-negative"

    calc = calculator(flag_model["path"])
    options.num_threads = 5  # the calculator keeps its own copy
    assert not calc.closed()
    assert calc.close() is None and calc.closed()
    assert calc.feature_count == flag_model["dimension"] and calc.species == [14, 8]
    assert (calc.radial_cutoff, calc.angular_cutoff, calc.l_max) == (4.5, 4.0, 4)
    assert (calc.n_max_radial, calc.n_max_angular) == (2, 3)
    with pytest.raises(RuntimeError) as err:
        calc.compute(**diamond_si().batch())
    assert str(err.value) == "NEP calculator is closed"


def test_empty_batches_leave_the_control_alone(flag_model, empty_batch):
    calc = calculator(flag_model["path"])
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    no_atoms = batch_of(Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3)))
    for batch in (empty_batch, no_atoms):
        out = calc.compute(**batch, control=control)
        assert out.shape == (0, flag_model["dimension"]) and out.dtype == np.float64
    assert control.cancelled() and control.total() == 7 and control.completed() == 0


def _written_order_row(params, centre, neighbour, rc_radial, rc_angular, t_i, t_j):
    """Row of an atom with a single neighbour, every operation in the order the formulas are
    written (left to right, one Python float operation at a time). With one neighbour every
    accumulator receives exactly one term, so the row is fixed to the last bit."""
    T = len(params["species"])
    l_max = params["l_max"]
    v = [neighbour[k] - centre[k] for k in range(3)]
    r = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])

    def basis(rc, size):
        fc = 0.5 * math.cos(math.pi * r / rc) + 0.5
        x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
        cheb = [1.0, x]
        for k in range(2, size):
            cheb.append(2.0 * x * cheb[k - 1] - cheb[k - 2])
        return [fc] + [(cheb[k] + 1.0) / 2.0 * fc for k in range(1, size)]

    def expand(c, f):
        out = []
        for n in range(c.shape[0]):
            s = 0.0
            for k in range(c.shape[1]):
                s += float(c[n, k]) * f[k]
            out.append(s)
        return out

    radial_c = params["radial"][:, :, t_i, t_j]
    angular_c = params["angular"][:, :, t_i, t_j]
    q = expand(radial_c, basis(rc_radial, radial_c.shape[1])) if r < rc_radial else \
        [0.0] * radial_c.shape[0]
    n_a = angular_c.shape[0]
    three = [[0.0] * n_a for _ in range(l_max)]
    accumulators = [{} for _ in range(n_a)]  # "S20", "R21", "I21", ... of each angular n
    if r < rc_angular:
        g = expand(angular_c, basis(rc_angular, angular_c.shape[1]))
        ux, uy, c = v[0] / r, v[1] / r, v[2] / r
        z = [(1.0, 0.0)]
        for m in range(1, l_max + 1):
            zr, zi = z[-1]
            z.append((zr * ux - zi * uy, zr * uy + zi * ux))
        for l in range(1, l_max + 1):
            F = F_TABLE[l](c)
            for n in range(n_a):
                # Accumulator values g_n F_lm(c) z_m, taken left to right.
                S = g[n] * F[0]
                accumulators[n][f"S{l}0"] = S
                total = THREE_BODY_C[l][0] * (S * S)
                for m in range(1, l + 1):
                    gF = g[n] * F[m]
                    re, im = gF * z[m][0], gF * z[m][1]
                    accumulators[n][f"R{l}{m}"], accumulators[n][f"I{l}{m}"] = re, im
                    total += THREE_BODY_C[l][m] * (re * re + im * im)
                three[l - 1][n] = total
    return q, three, accumulators


# Tabled weights C_lm and polynomials F_lm(c) for l = 1 ... 4 (powers as repeated products).
THREE_BODY_C = {
    1: [0.238732414637843, 0.238732414637844],
    2: [0.099471839432435, 1.193662073189216, 0.298415518297304],
    3: [0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522],
    4: [0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169,
        0.391670367765212],
}
F_TABLE = {
    1: lambda c: [c, 1.0],
    2: lambda c: [3.0 * (c * c) - 1.0, c, 1.0],
    3: lambda c: [5.0 * (c * c * c) - 3.0 * c, 5.0 * (c * c) - 1.0, c, 1.0],
    4: lambda c: [35.0 * (c * c * c * c) - 30.0 * (c * c) + 3.0, 7.0 * (c * c * c) - 3.0 * c,
                  7.0 * (c * c) - 1.0, c, 1.0],
}


def _many_body(a):
    """The six many-body invariants of one accumulator, as tabled (x² as x*x)."""
    S10, R11, I11 = a["S10"], a["R11"], a["I11"]
    S20, R21, I21, R22, I22 = a["S20"], a["R21"], a["I21"], a["R22"], a["I22"]
    S30, R31, I31, R32, I32, R33, I33 = (a[k] for k in ("S30", "R31", "I31", "R32", "I32",
                                                         "R33", "I33"))
    S40, R41, I41, R42, I42, R43, I43, R44, I44 = (a[k] for k in (
        "S40", "R41", "I41", "R42", "I42", "R43", "I43", "R44", "I44"))
    p11 = (R11 * R11) + (I11 * I11)
    return [
        -0.809943929279723 * R21 * I21 * I22 + 0.404971964639861 * ((I21 * I21) - (R21 * R21)) * R22 + 0.067495327439977 * ((R22 * R22) + (I22 * I22)) * S20 - 0.007499480826664 * (S20 * S20 * S20) - 0.134990654879954 * ((R21 * R21) + (I21 * I21)) * S20,  # noqa: E501
        0.026596810706114 * (p11 * p11) + 0.053193621412227 * (S10 * S10) * p11 + 0.026596810706114 * ((S10 * S10) * (S10 * S10)),  # noqa: E501
        0.08248065254654 * R11 * I11 * I22 + 0.04124032627327 * ((R11 * R11) - (I11 * I11)) * R22 - 0.013746775424423 * ((R11 * R11) + (I11 * I11)) * S20 + 0.027493550848847 * (S10 * S10) * S20 + 0.16496130509308 * S10 * (R21 * R11 + I21 * I11),  # noqa: E501
        0.033672585398469 * (I11 * I21 * S30 + R21 * R11 * S30) - 0.008418146349617 * (I11 * I31 * R22 - I31 * R11 * I22 - I22 * I11 * R31 - R22 * R11 * R31) - 0.016836292699234 * (S20 * R11 * R31 + I11 * I31 * S20 + S10 * S20 * S30) - 0.067345170796937 * (S10 * I31 * I21 + R21 * S10 * R31) - 0.042090731748086 * (I33 * R11 * I22 + R33 * R11 * R22 + I11 * I33 * R22 - I11 * R33 * I22) - 0.084181463496172 * (R32 * S10 * R22 + I32 * S10 * I22) - 0.168362926992344 * (I32 * R11 * I21 + R32 * R11 * R21 + I32 * I11 * R21 - I11 * R32 * I21),  # noqa: E501
        0.321473273819474 * (R32 * R33 * R21 + I33 * I32 * R21 + I33 * R32 * I21 - I32 * R33 * I21) + 0.192883964291685 * (I31 * I32 * R21 + R21 * R32 * R31 + I21 * I32 * R31 - R32 * I31 * I21) - 0.12858930952779 * (R32 * R22 * S30 + I22 * I32 * S30) + 0.038576792858337 * I31 * I22 * R31 + 0.032147327381947 * (I31 * R33 * I22 - I33 * I22 * R31 - R22 * R33 * R31 - I33 * I31 * R22) - 0.026789439484956 * ((R33 * R33) + (I33 * I33)) * S20 + 0.025717861905558 * (S30 * R21 * R31 + I31 * I21 * S30) + 0.019288396429168 * ((R31 * R31) - (I31 * I31)) * R22 + 0.009644198214584 * ((I31 * I31) + (R31 * R31)) * S20 + 0.008572620635186 * S20 * (S30 * S30),  # noqa: E501
        0.25516150070403 * (I11 * R32 * I43 - I11 * I32 * R43 + R11 * R32 * R43 + R11 * I32 * I43) + 0.08505383356801 * (R33 * S10 * R43 + S10 * I33 * I43) + 0.072903285915437 * (R32 * S10 * R42 + I32 * S10 * I42) + 0.042526916784005 * (I11 * R33 * I44 - I33 * I11 * R44 + R11 * R33 * R44 + R11 * I33 * I44) + 0.036451642957719 * (I41 * I11 * R32 - R41 * I11 * I32 + I31 * S10 * I41 + S10 * R41 * R31 - R11 * R32 * R41 - R11 * I32 * I41) + 0.024301095305146 * (R11 * R41 * S30 + I11 * I41 * S30) + 0.018225821478859 * (I11 * I42 * R31 + R11 * R42 * R31 + I31 * R11 * I42 - R42 * I31 * I11) + 0.006075273826286 * (I11 * R33 * I42 - I33 * I11 * R42 - R11 * R33 * R42 - I42 * R11 * I33) - 0.003645164295772 * (I31 * S40 * I11 + S40 * R11 * R31) + 0.004860219061029 * S40 * S10 * S30,  # noqa: E501
    ]


def test_single_neighbour_row_to_the_last_bit(tmp_path):
    """Two atoms in a large cell: each has the other as its only neighbour, so the radial sums,
    the accumulators and the three-body blocks are single terms whose bits the written order of
    the formulas fixes (the accumulator term is (g_n F_lm) z_m, then the scaler), the six
    many-body invariants included."""
    params = write_nep_model(tmp_path / "one.txt", elements=("Si", "O"),
                             cutoffs=[(5.0, 4.5), (4.0, 3.5)], n_max=(3, 2), basis_size=(5, 4),
                             l_max=4, flags=(1, 1, 1, 1, 1, 1), seed=11)
    centre = [0.3, 0.2, 0.1]
    neighbour = [1.9, -1.3, 2.2]
    s = Structure([14, 8], [centre, neighbour], np.eye(3) * 30.0)
    rows = calculator(params["path"]).compute(**s.batch())
    scalers = params["scalers"]
    for atom, (a, b, ti, tj) in enumerate([(centre, neighbour, 0, 1), (neighbour, centre, 1, 0)]):
        q, three, accumulators = _written_order_row(params, a, b, 4.5, 4.0, ti, tj)
        many = [_many_body(acc) for acc in accumulators]
        blocks = three + [[many[n][f] for n in range(len(many))] for f in range(6)]
        expected = [q[n] * float(scalers[n]) for n in range(len(q))]
        for block in blocks:
            for value in block:
                expected.append(value * float(scalers[len(expected)]))
        assert len(expected) == rows.shape[1]
        assert rows[atom].tolist() == expected


def test_empty_structure_with_singular_cell_depends_on_the_list_scheme(flag_model):
    # Per-structure lists skip a structure without atoms; the whole-batch list checks its cell.
    batch = batch_of(random_structure(3, SKEWED, 4))
    batch["cells"] = np.concatenate([batch["cells"], np.zeros((1, 3, 3))])
    batch["pbc"] = np.ones((2, 3), np.int32)
    batch["offsets"] = np.array([0, 3, 3], np.int64)
    assert calculator(flag_model["path"], 1).compute(**batch).shape[0] == 3
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        calculator(flag_model["path"], 0).compute(**batch)
