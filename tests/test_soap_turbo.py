"""SOAPTurbo calculator: rows against an independent quadrature reference (radial projections,
sphere integrals of the smeared Gaussian), compression recipes against what they mean, feature
counts, invariances, edge cases, the error table in its order, progress and cancellation."""

import math
import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.soap_turbo_reference import (RadialReference, SphereQuadrature, TurboSettings, radial_coefficients,
                                          reference_row)
from veltrane.structures import Structure, supercell, water_box


def cluster(numbers, vectors, edge=40.0):
    """Atom 0 at a fixed point of a large cubic cell, the others at the given displacements:
    every pair beyond 5 A through the periodic images."""
    origin = np.array([11.0, 12.0, 13.0])
    positions = [origin] + [origin + np.asarray(v, float) for v in vectors]
    return Structure(numbers, positions, np.eye(3) * edge)


def direction(v, length):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v) * length


@pytest.fixture(scope="module")
def sphere():
    return {l_max: SphereQuadrature(l_max) for l_max in (2, 4)}


def settings(**changes):
    base = dict(species=[14, 8], alpha_max=[5, 4], sigma_r=[0.5, 0.4], sigma_t=[0.5, 0.6], l_max=4,
                rcut_hard=5.0, rcut_soft=4.5, nf=2.0)
    base.update(changes)
    return TurboSettings(**base)


def compute(s, structure, **kw):
    return dc.SoapTurboCalculator(s.options()).compute(**batch_of(structure), **kw)


# --- values against quadrature -----------------------------------------------------------------

# (description, settings changes, neighbour distance). sigma = 0.1 r_h, soft region from 4.5 A.
PAIR_CASES = [
    ("hard region only (four widths inside the soft radius)", {}, 2.0),
    ("Gaussian tail reaching the soft region", {}, 4.2),
    ("neighbour inside the soft region", {}, 4.8),
    ("no soft region, neighbour near the cutoff", dict(rcut_soft=5.0), 4.6),
    ("sharp soft filter", dict(nf=8.0), 4.7),
    ("Gaussian basis, hard region", dict(basis=1), 2.6),
    ("Gaussian basis, soft region", dict(basis=1), 4.8),
    ("Gaussian basis, no soft region", dict(basis=1, rcut_soft=5.0), 4.6),
    ("Gaussian basis, a species with the Gaussian only", dict(basis=1, alpha_max=[1, 3]), 3.4),
    ("growing widths", dict(sigma_r_scaling=[0.08, -0.05], sigma_t_scaling=[0.1, -0.08]), 3.7),
    ("amplitude scaling and central weights", dict(amplitude_scaling=[1.5, 0.5], central_weight=[0.4, 2.0]), 3.1),
    ("radial enhancement 1", dict(radial_enhancement=1), 3.3),
    ("radial enhancement 2, Gaussian basis", dict(radial_enhancement=2, basis=1, central_weight=[0.7, 1.3]), 3.3),
]


@pytest.mark.parametrize("changes, distance", [c[1:] for c in PAIR_CASES], ids=[c[0] for c in PAIR_CASES])
def test_two_atom_rows_against_quadrature(changes, distance, sphere):
    s = settings(**changes)
    v = direction([0.3, -0.8, 0.5], distance)
    rows = compute(s, cluster([14, 8], [v]))
    np.testing.assert_allclose(rows[0], reference_row(s, sphere[4], 0, [(1, v)]), rtol=0, atol=1e-9)
    np.testing.assert_allclose(rows[1], reference_row(s, sphere[4], 1, [(0, -v)]), rtol=0, atol=1e-9)
    # the neighbour matters: the row differs from that of an isolated atom
    alone = compute(s, cluster([14], []))[0]
    assert np.abs(rows[0] - alone).max() > 1e-4


@pytest.mark.parametrize("basis", [0, 1])
def test_angular_cross_terms_of_three_neighbours(basis, sphere):
    # Neighbours in different directions and at different distances: the l > 0 entries carry
    # the cosines of the angles between them (sphere quadrature in the reference).
    s = settings(basis=basis, sigma_t_scaling=[0.05, 0.02])
    vectors = [direction([1, 0.2, -0.3], 2.4), direction([-0.4, 1, 0.7], 3.1), direction([0.2, -0.6, -1], 4.7)]
    rows = compute(s, cluster([14, 8, 14, 8], vectors))
    neighbours = [(1, vectors[0]), (0, vectors[1]), (1, vectors[2])]
    np.testing.assert_allclose(rows[0], reference_row(s, sphere[4], 0, neighbours), rtol=0, atol=1e-9)


RECIPES = ["", "trivial", "0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"]


@pytest.mark.parametrize("recipe", RECIPES)
def test_compression_recipes_against_their_meaning(recipe, sphere):
    s = settings(alpha_max=[3, 3], l_max=2, compression=recipe)
    vectors = [direction([1, 0.5, 0], 2.2), direction([0, -1, 0.4], 3.6)]
    rows = compute(s, cluster([8, 14, 8], vectors))
    expected = reference_row(s, sphere[2], 1, [(0, vectors[0]), (1, vectors[1])])
    assert rows.shape[1] == expected.size
    np.testing.assert_allclose(rows[0], expected, rtol=0, atol=1e-9)


def test_2_2_keeps_every_pair_and_off_none_mean_no_compression(water):
    rows = {c: compute(settings(alpha_max=[4, 4], compression=c, species=[1, 8]), water)
            for c in ["", "2_2", "OFF", "None"]}
    for c in ["2_2", "OFF", "None"]:
        np.testing.assert_array_equal(rows[c], rows[""])


# --- feature counts ------------------------------------------------------------------------------

@pytest.mark.parametrize("compression, count", [("", 21), ("trivial", 11), ("2_2", 21), ("1_1", 6), ("0_0", 1),
                                                ("OFF", 21), ("None", 21), ("Trivial", 11), ("2_1", 18),
                                                ("0_2", 3), ("0_3", 0), ("1-1", 0)])
def test_feature_counts(compression, count):
    s = settings(species=[1, 8], alpha_max=[3, 3], l_max=0, compression=compression)
    assert dc.SoapTurboCalculator(s.options()).feature_count == count
    s.l_max = 3
    assert dc.SoapTurboCalculator(s.options()).feature_count == 4 * count


def test_feature_count_without_species_and_properties():
    o = dc.SoapTurboOptions()
    calc = dc.SoapTurboCalculator(o)
    assert (calc.feature_count, calc.species, calc.closed()) == (0, [], False)
    s = settings(alpha_max=[2, 7], compression="trivial")
    calc = dc.SoapTurboCalculator(s.options())
    # pairs with 0 or 2 (the first functions): 9 + 8 - 1 = 16, and (1, 2): 17
    assert calc.feature_count == 17 * 5 and calc.species == [14, 8]


def test_options_are_copied_by_the_calculator():
    o = settings().options()
    calc = dc.SoapTurboCalculator(o)
    o.l_max = 0
    o.species = [1, 6]
    assert calc.species == [14, 8] and calc.feature_count == 45 * 5


# --- invariances and layout -------------------------------------------------------------------------

def _rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


@pytest.mark.parametrize("basis", [0, 1])
def test_rotation_translation_permutation_and_supercell(basis, water, triclinic):
    s = settings(species=[1, 8], alpha_max=[4, 5], basis=basis, l_max=6, sigma_r_scaling=[0.05, 0.0],
                 amplitude_scaling=[0.0, 1.0])
    for structure in (water, triclinic):
        rows = compute(s, structure)
        assert np.all(np.abs(rows).max(axis=1) > 0)
        rot = _rotation(7)
        rotated = Structure(structure.numbers, structure.positions @ rot.T + [0.3, -1.1, 2.0],
                            structure.cell @ rot.T)
        np.testing.assert_allclose(compute(s, rotated), rows, rtol=0, atol=1e-10)
        perm = np.random.default_rng(1).permutation(len(structure))
        permuted = Structure(structure.numbers[perm], structure.positions[perm], structure.cell)
        np.testing.assert_allclose(compute(s, permuted), rows[perm], rtol=0, atol=1e-12)
    big = compute(s, supercell(triclinic, (2, 1, 3)))
    np.testing.assert_allclose(big, np.tile(compute(s, triclinic), (6, 1)), rtol=0, atol=1e-12)


def test_rows_have_unit_length_and_a_batch_equals_its_structures(water, triclinic, si_diamond):
    s = settings(species=[8, 1, 14], alpha_max=[3, 4, 2], sigma_r=[0.5, 0.4, 0.6], sigma_t=[0.5, 0.6, 0.4])
    rows = compute(s, water)
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=0, atol=1e-14)
    calc = dc.SoapTurboCalculator(s.options())
    together = calc.compute(**batch_of(water, triclinic, si_diamond))
    apart = np.vstack([calc.compute(**x.batch()) for x in (water, triclinic, si_diamond)])
    np.testing.assert_array_equal(together, apart)


def test_central_species_leave_other_rows_zero(water):
    s = settings(species=[1, 8], alpha_max=[3, 3])
    full = compute(s, water)
    s.central_species = [8]
    rows = compute(s, water)
    oxygen = water.numbers == 8
    np.testing.assert_array_equal(rows[oxygen], full[oxygen])
    assert not rows[~oxygen].any()


# --- edge cases ------------------------------------------------------------------------------------

@pytest.mark.parametrize("basis", [0, 1])
def test_isolated_atom_and_neighbour_at_the_hard_cutoff(basis, sphere):
    # The image of the only atom sits exactly at rcut_hard (edge 5 A): it contributes nothing,
    # so the row is that of an atom alone in a large cell, its own density only (l = 0).
    s = settings(species=[14], alpha_max=[5], sigma_r=[0.5], sigma_t=[0.5], basis=basis)
    at_cutoff = compute(s, Structure([14], [[0.0, 0.0, 0.0]], np.eye(3) * 5.0))
    alone = compute(s, cluster([14], []))
    np.testing.assert_array_equal(at_cutoff, alone)
    np.testing.assert_allclose(alone[0], reference_row(s, sphere[4], 0, []), rtol=0, atol=1e-9)
    assert np.linalg.norm(alone) == pytest.approx(1.0, abs=1e-14)
    assert not alone[0].reshape(-1, 5)[:, 1:].any()  # only l = 0 entries


@pytest.mark.parametrize("basis", [0, 1])
def test_zero_central_weight_alone_leaves_a_zero_row(basis):
    s = settings(species=[14], alpha_max=[4], sigma_r=[0.5], sigma_t=[0.5], central_weight=[0.0], basis=basis)
    assert not compute(s, cluster([14], [])).any()


def test_amplitude_scaling_drops_neighbours_at_the_end_of_the_decay():
    # 1 - 3x^2 + 2x^3 <= 1e-10 for x = r / r_h within ~6e-6 of 1: such a neighbour adds nothing.
    s = settings(species=[14], alpha_max=[4], sigma_r=[0.5], sigma_t=[0.5], amplitude_scaling=[2.0])
    near = compute(s, cluster([14, 14], [[4.99999, 0.0, 0.0]]))
    alone = compute(s, cluster([14], []))
    np.testing.assert_array_equal(near[0], alone[0])
    inside = compute(s, cluster([14, 14], [[4.999, 0.0, 0.0]]))  # decay 1.2e-7: still counted
    assert not np.array_equal(inside[0], alone[0])


def test_coincident_atoms_give_finite_rows():
    s = settings()
    rows = compute(s, cluster([14, 8, 8], [[0.0, 0.0, 0.0], [1e-9, 0.0, 0.0]]))
    assert np.all(np.isfinite(rows))
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=0, atol=1e-14)


def test_empty_batch_and_structure_without_atoms(empty_batch, si_diamond):
    calc = dc.SoapTurboCalculator(settings(species=[14], alpha_max=[3], sigma_r=[0.5], sigma_t=[0.5]).options())
    assert calc.compute(**empty_batch).shape == (0, calc.feature_count)
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    rows = calc.compute(**batch_of(si_diamond, empty, si_diamond))
    np.testing.assert_array_equal(rows[:8], rows[8:])
    # a structure without atoms still has its cell checked, alone or in a batch
    flat = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.diag([4.0, 4.0, 0.0]))
    for batch in (batch_of(flat), batch_of(si_diamond, flat, si_diamond)):
        with pytest.raises(ValueError, match="^cell matrix is singular$"):
            calc.compute(**batch)


@pytest.mark.parametrize("basis, alpha_max", [(0, 10), (1, 11)])
def test_rows_at_the_alpha_max_cap(basis, alpha_max, water):
    # Near the cap the overlap is barely invertible and rows carry rounding of ~1e-4 (see
    # benchmarks/soap_turbo_accuracy.py); what holds: finite, unit length, invariant to that level.
    # With the Gaussian function, 11 functions need a width whose overlap stays invertible.
    s = settings(species=[1, 8], alpha_max=[alpha_max] * 2, sigma_r=[1.0, 1.0], basis=basis)
    rows = compute(s, water)
    assert np.all(np.isfinite(rows))
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=0, atol=1e-13)
    rot = _rotation(3)
    rotated = Structure(water.numbers, water.positions @ rot.T, water.cell @ rot.T)
    np.testing.assert_allclose(compute(s, rotated), rows, rtol=0, atol=1e-6)


@pytest.mark.parametrize("alpha_max, ratio", [(3, 4.0), (6, 1.0), (7, 0.25)])
def test_widest_accepted_radial_width_keeps_rows_within_1e_8(alpha_max, ratio, sphere):
    # The upward moment recurrence cancels more the wider the Gaussian: at the widest width
    # accepted for each alpha_max the rows still agree with quadrature to 1e-8.
    s = settings(species=[14, 8], alpha_max=[alpha_max] * 2, sigma_r=[ratio * 4.0] * 2, sigma_t=[0.5, 0.6],
                 rcut_hard=4.0, rcut_soft=3.6)
    v = direction([0.3, -0.8, 0.5], 2.6)
    rows = compute(s, cluster([14, 8], [v]))
    np.testing.assert_allclose(rows[0], reference_row(s, sphere[4], 0, [(1, v)]), rtol=0, atol=1e-8)


@pytest.mark.parametrize("alpha_max, limit", [(5, 2), (6, 1), (7, 0.25)])
def test_widths_the_recurrence_cannot_follow_are_refused(alpha_max, limit):
    # rcut_hard 4 with atom_sigma_r 40 gave rows wrong by 1e-3 (alpha_max 5), 0.036 (6) and 0.85 (7).
    o = settings(species=[14], alpha_max=[alpha_max], sigma_r=[40.0], sigma_t=[0.5], rcut_hard=4.0,
                 rcut_soft=3.6).options()
    with pytest.raises(ValueError, match=f"^SOAPTurbo atom_sigma_r must stay within {limit} times rcut_hard at "
                                         f"alpha_max {alpha_max} with basis 0$"):
        dc.SoapTurboCalculator(o).compute(**batch_of(cluster([14, 14], [direction([0.3, -0.8, 0.5], 2.6)])))


# Corners of the accepted options: widths at both ends of their band (also reached by a
# shrinking width at rcut_hard; the radial width at alpha_max 4 reaches 2 rcut_hard with basis 0
# and 10 with basis 1), extreme filters and weights. No row may hold NaN or infinity.
CORNERS = [
    dict(sigma_r=[5e-6, 5e-6], sigma_t=[5e-6, 5e-6]),
    dict(sigma_r=[10.0, 10.0], sigma_t=[50.0, 50.0]),
    dict(sigma_r=[1.0, 1.0], sigma_r_scaling=[-0.1999989, -0.1999989], sigma_t=[1.0, 1.0],
         sigma_t_scaling=[-0.1999989, -0.1999989]),
    dict(nf=1e6), dict(nf=1e-6), dict(rcut_soft=1e-300), dict(rcut_soft=5.0 * (1 - 2**-52)),
    dict(amplitude_scaling=[1e300, 1e-300]), dict(central_weight=[1e-300, -3.0]),
    dict(radial_enhancement=2, sigma_r=[50.0, 50.0], basis=1),
]


@pytest.mark.parametrize("changes", CORNERS)
@pytest.mark.parametrize("basis", [0, 1])
def test_accepted_corners_give_finite_rows(changes, basis, water):
    s = settings(species=[1, 8], alpha_max=[4, 4], basis=basis)
    for key, value in changes.items():
        setattr(s, key, value)
    rows = compute(s, water)
    assert np.all(np.isfinite(rows))


def test_overflowing_rows_are_refused(water):
    s = settings(species=[1, 8], central_weight=[1e300, 1.0])
    with pytest.raises(OverflowError, match="^SOAPTurbo features overflow double precision$"):
        compute(s, water)


# --- errors, in their order -------------------------------------------------------------------------

def _set(**values):
    def change(o):
        for key, value in values.items():
            setattr(o, key, value)
    return change


SPECIES_PARAMS = "SOAPTurbo species parameters must remain positive and finite"
INVALID = "invalid SOAPTurbo parameters"
ERRORS = [
    (_set(species=[]), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (_set(alpha_max=[3]), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (_set(alpha_max=[3], l_max=-1), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (_set(l_max=-1), INVALID), (_set(l_max=21), INVALID), (_set(rcut_hard=0.0), INVALID),
    (_set(rcut_hard=float("inf")), INVALID), (_set(rcut_soft=float("nan")), INVALID),
    (_set(rcut_soft=0.0), INVALID), (_set(rcut_soft=5.000001), INVALID), (_set(nf=0.0), INVALID),
    (_set(nf=float("inf")), INVALID), (_set(nf=2e6), INVALID), (_set(nf=5e-7), INVALID),
    (_set(basis=2), INVALID), (_set(radial_enhancement=3), INVALID), (_set(radial_enhancement=-1), INVALID),
    (_set(basis=2, alpha_max=[0, 3]), INVALID),
    (_set(alpha_max=[0, 3]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (_set(alpha_max=[3, 11]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (_set(alpha_max=[3, 12], basis=1), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (_set(alpha_max=[11, 3], atom_sigma_r=[1.0]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (_set(atom_sigma_r=[0.5]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (_set(atom_sigma_r=[0.5, float("nan")]), "SOAPTurbo atom_sigma_r must be finite"),
    (_set(atom_sigma_r_scaling=[0.0]), "SOAPTurbo atom_sigma_r_scaling must have one value per species"),
    (_set(atom_sigma_r_scaling=[0.0, float("inf")]), "SOAPTurbo atom_sigma_r_scaling must be finite"),
    (_set(atom_sigma_t=[0.5, 0.5, 0.5]), "SOAPTurbo atom_sigma_t must have one value per species"),
    (_set(atom_sigma_t=[float("-inf"), 0.5]), "SOAPTurbo atom_sigma_t must be finite"),
    (_set(atom_sigma_t_scaling=[]), "SOAPTurbo atom_sigma_t_scaling must have one value per species"),
    (_set(atom_sigma_t_scaling=[0.0, float("nan")]), "SOAPTurbo atom_sigma_t_scaling must be finite"),
    (_set(amplitude_scaling=[0.0]), "SOAPTurbo amplitude_scaling must have one value per species"),
    (_set(amplitude_scaling=[float("nan"), 0.0]), "SOAPTurbo amplitude_scaling must be finite"),
    (_set(central_weight=[1.0]), "SOAPTurbo central_weight must have one value per species"),
    (_set(central_weight=[1.0, float("inf")]), "SOAPTurbo central_weight must be finite"),
    (_set(central_weight=[1.0], atom_sigma_r=[0.0, 0.5]), "SOAPTurbo central_weight must have one value per species"),
    (_set(atom_sigma_r=[0.0, 0.5]), SPECIES_PARAMS), (_set(atom_sigma_t=[0.5, -0.1]), SPECIES_PARAMS),
    (_set(atom_sigma_r_scaling=[0.0, -0.1]), SPECIES_PARAMS),   # 0.5 - 0.1 * 5 = 0 at rcut_hard
    (_set(atom_sigma_t_scaling=[-0.2, 0.0]), SPECIES_PARAMS), (_set(amplitude_scaling=[0.0, -1e-300]), SPECIES_PARAMS),
    (_set(atom_sigma_r=[0.0, 0.5], compression="bad"), SPECIES_PARAMS),
    (_set(atom_sigma_r=[4e-6, 0.5]), "SOAPTurbo atom widths must lie between 1e-6 and 10 times rcut_hard"),
    (_set(atom_sigma_t=[0.5, 50.1]), "SOAPTurbo atom widths must lie between 1e-6 and 10 times rcut_hard"),
    (_set(atom_sigma_t_scaling=[-0.0999995, 0.0]), "SOAPTurbo atom widths must lie between 1e-6 and 10 times rcut_hard"),
    # the radial width is bounded by what the moment recurrence keeps accurate at alpha_max
    (_set(atom_sigma_r=[0.5, 10.1]), "SOAPTurbo atom_sigma_r must stay within 2 times rcut_hard at alpha_max 4 with basis 0"),
    (_set(atom_sigma_r_scaling=[0.0, 2.0]), "SOAPTurbo atom_sigma_r must stay within 2 times rcut_hard at alpha_max 4 with basis 0"),
    (_set(compression="0_3"), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (_set(compression="1-1"), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (_set(compression="trivial "), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (_set(compression="1_1"), "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"),
    (_set(compression="1_1", central_species=[6]), "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"),
    (_set(central_species=[6]), "SOAPTurbo central_species must be contained in species"),
    (_set(central_species=[6], species=[14, 14]), "SOAPTurbo central_species must be contained in species"),
    (_set(species=[14, 14]), "species must not contain duplicates"),
    (_set(species=[14, 6]), "batch contains an atomic number outside calculator species"),
    (_set(basis=1, alpha_max=[11, 3], atom_sigma_r=[0.5, 0.5]), "radial overlap matrix is singular, lower max_radial"),
]


@pytest.mark.parametrize("change, message", ERRORS)
def test_errors_in_order(change, message, triclinic):
    o = settings(species=[1, 8], alpha_max=[3, 4]).options()
    change(o)
    calc = dc.SoapTurboCalculator(o)
    with pytest.raises(ValueError) as info:
        calc.compute(**triclinic.batch())
    assert str(info.value) == message


BATCH_ERRORS = [
    (lambda b: b["positions"].__setitem__((1, 2), np.nan), "positions must be finite"),
    (lambda b: b["numbers"].__setitem__(0, 0), "atomic numbers must be positive"),
    (lambda b: b["offsets"].__setitem__(1, 2), "offsets do not describe the flattened arrays"),
    (lambda b: b["cells"].__setitem__((0, 2), 0.0), "cell matrix is singular"),
]


@pytest.mark.parametrize("change, message", BATCH_ERRORS)
def test_batch_errors(change, message, triclinic):
    batch = triclinic.batch()
    batch = {k: np.array(v) for k, v in batch.items()}
    change(batch)
    calc = dc.SoapTurboCalculator(settings(species=[1, 8], alpha_max=[3, 4]).options())
    with pytest.raises(ValueError, match=f"^{message}$"):
        calc.compute(**batch)


def test_close_is_checked_first_and_properties_keep_answering(triclinic):
    o = settings(species=[1, 8], alpha_max=[3, 4]).options()
    calc = dc.SoapTurboCalculator(o)
    calc.compute(**triclinic.batch())
    calc.close()
    assert calc.closed() and calc.feature_count == 28 * 5 and calc.species == [1, 8]
    o.l_max = -1
    for c in (calc, dc.SoapTurboCalculator(o)):
        c.close()
        with pytest.raises(RuntimeError, match="^SOAPTurbo calculator is closed$"):
            c.compute(**triclinic.batch())


def test_pbc_flags_are_not_read(triclinic):
    calc = dc.SoapTurboCalculator(settings(species=[1, 8], alpha_max=[3, 4]).options())
    batch = triclinic.batch()
    open_batch = dict(batch, pbc=np.zeros((1, 3), np.int32))
    np.testing.assert_array_equal(calc.compute(**open_batch), calc.compute(**batch))


# --- progress and cancellation -----------------------------------------------------------------------

def test_progress_and_reset(si_diamond, water, empty_batch):
    calc = dc.SoapTurboCalculator(settings(species=[14, 1, 8], alpha_max=[3, 3, 3], sigma_r=[0.5] * 3,
                                           sigma_t=[0.5] * 3).options())
    control = dc.ComputeControl()
    control.cancel()  # cleared by the reset of a batch with atoms
    calc.compute(**batch_of(si_diamond, water, si_diamond), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)
    control.cancel()  # a batch without atoms resets nothing: the request stands
    with pytest.raises(dc.CancelledError):
        calc.compute(**empty_batch, control=control)
    assert (control.completed(), control.total()) == (3, 3)


@pytest.mark.timeout(60)
def test_cancel_from_another_thread():
    calc = dc.SoapTurboCalculator(settings(species=[1, 8], alpha_max=[8, 8], l_max=8).options())
    control = dc.ComputeControl()
    batch = batch_of(*[water_box(24, seed=3)] * 2000)

    def cancel_after_first():
        while control.completed() < 1:
            pass
        control.cancel()

    thread = threading.Thread(target=cancel_after_first)
    thread.start()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$") as info:
        calc.compute(**batch, control=control)
    thread.join()
    assert not isinstance(info.value, RuntimeError)
    assert 1 <= control.completed() < control.total() == 2000


# --- Python helper ---------------------------------------------------------------------------------

def test_make_soap_turbo_options_fills_every_species(water):
    from veltrane.soap_turbo import make_soap_turbo_options
    o = make_soap_turbo_options([1, 8], alpha_max=[3, 4], l_max=4, atom_sigma_r=[0.5, 0.4], atom_sigma_t=[0.5, 0.6],
                                nf=2.0, compression="Trivial", central_species=[8])
    by_hand = settings(compression="Trivial", species=[1, 8], alpha_max=[3, 4], central_species=[8]).options()
    np.testing.assert_array_equal(dc.SoapTurboCalculator(o).compute(**water.batch()),
                                  dc.SoapTurboCalculator(by_hand).compute(**water.batch()))
    with pytest.raises(ValueError, match="atom_sigma_t needs one value per species"):
        make_soap_turbo_options([1, 8], atom_sigma_t=[0.5])


def radial_derivative_reference(settings, s, r):
    """dR_i/dr by quadrature of the r-derivative of the projected density: with x0 = r / r_h,
    sigma = a x0 + sigma_r / r_h and the amplitude g(x0), d/dx0 [g exp(-(x - x0)^2 / (2 sigma^2))]
    = (g' + g ((x - x0) / sigma^2 + (x - x0)^2 a / sigma^3)) exp(...); the soft filter does not move."""
    rh = settings.rcut_hard
    d = settings.rcut_soft / rh
    x0 = r / rh
    a = settings.sigma_r_scaling[s]
    sigma = a * x0 + settings.sigma_r[s] / rh
    p = settings.amplitude_scaling[s]
    decay, decay_prime = 1 - 3 * x0**2 + 2 * x0**3, -6 * x0 + 6 * x0**2
    c = math.sqrt(2 / math.pi)
    enhancement, enhancement_prime = {
        0: (1.0, 0.0),
        1: (c * sigma + x0, c * a + 1.0),
        2: (2 * c * sigma * x0 + x0 * x0 + sigma * sigma, 2 * c * (a * x0 + sigma) + 2 * x0 + 2 * sigma * a),
    }[settings.radial_enhancement]
    amp = decay**p if p != 0.0 else 1.0
    amp_prime = p * decay ** (p - 1) * decay_prime if p != 0.0 else 0.0
    g = amp * enhancement / sigma
    g_prime = (amp_prime * enhancement + amp * enhancement_prime) / sigma - amp * enhancement * a / sigma**2

    def moving(x):
        e = math.exp(-(x - x0) ** 2 / (2 * sigma * sigma))
        return (g_prime + g * ((x - x0) / sigma**2 + (x - x0) ** 2 * a / sigma**3)) * e

    filt = (1 - d) / settings.nf
    soft = d != 1.0 and d - x0 < 4 * sigma
    basis_ref = RadialReference(settings.alpha_max[s], settings.basis == 1, settings.sigma_r[s] / rh)
    q_prime = basis_ref.projections(x0, sigma, moving,
                                    lambda x: moving(x) * math.exp(-(x - d) ** 2 / (2 * filt * filt)), d, soft)
    return math.sqrt(rh) * (basis_ref.w @ q_prime) / rh


@pytest.mark.parametrize("changes, r", [
    (dict(), 1.3),                                                     # hard region
    (dict(), 4.6),                                                     # soft region
    (dict(sigma_r_scaling=[0.1, 0.05], amplitude_scaling=[1.5, 1.0], radial_enhancement=1), 4.2),
    (dict(sigma_r_scaling=[0.08, 0.1], radial_enhancement=2, basis=1, alpha_max=[5, 5]), 3.9),
    (dict(rcut_soft=5.0, sigma_r_scaling=[0.1, 0.1]), 2.7),             # no soft region
])
def test_radial_derivative_matches_quadrature(changes, r):
    """The derivative of the radial coefficients (the moments differentiated through their
    recurrence, with respect to the distance and, through it, the width) against quadrature of
    the differentiated density."""
    s = settings(**changes)
    values, derivatives = dc._soap_turbo_radial(s.options(), 0, r)
    basis_ref = RadialReference(s.alpha_max[0], s.basis == 1, s.sigma_r[0] / s.rcut_hard)
    np.testing.assert_allclose(values, radial_coefficients(s, basis_ref, 0, r, False), rtol=0,
                               atol=1e-7 * np.abs(values).max())
    expected = radial_derivative_reference(s, 0, r)
    assert np.abs(np.asarray(derivatives) - expected).max() <= 1e-8 * np.abs(expected).max()
