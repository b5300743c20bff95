"""ACSF calculator: symmetry-function values against hand derivations and a brute-force
reference, invariances, feature layout, validation messages, progress and cancellation."""


import os
import subprocess
import sys

import mpmath
import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.acsf_reference import angular_factor, cutoff_function, make_options, ordered_acsf, reference_acsf
from helpers.batches import batch_of
from helpers.finite_differences import dense, position_derivatives, strain_derivatives
from helpers.sanitizer import measures_peak_memory
from veltrane.structures import Structure, diamond_si, supercell, water_box

G2 = [(0.5, 0.0), (0.1, 4.5), (2.0, 1.2)]
G3 = [1.3, -0.7]
G4 = [(0.02, 1.0, 1.0), (0.02, 1.0, -1.0), (0.02, 2.0, 1.0), (0.3, 4.0, -1.0), (0.02, 2.5, 1.0)]
G5 = [(0.01, 1.0, -1.0), (0.05, 2.0, 1.0), (0.01, 3.5, 1.0)]


def compute(structures, species, r_cut, **params):
    return dc.AcsfCalculator(make_options(species, r_cut, **params)).compute(**batch_of(*structures))


# --- values ------------------------------------------------------------------------------------

def test_atom_whose_only_neighbours_are_its_own_images():
    # One atom at the origin of a 4 x 5 x 7 box with r_c = 6: the neighbours are the images at
    # +-a (4 A) and +-b (5 A); a+b (6.40 A) and c (7 A) are outside.
    structure = Structure([6], [[0.0, 0.0, 0.0]], np.diag([4.0, 5.0, 7.0]))
    g4 = [(0.02, 1.0, 1.0)]
    g5 = [(0.01, 1.0, 1.0), (0.03, 2.0, -1.0), (0.02, 0.5, -1.0)]
    row = compute([structure], [6], 6.0, g2=G2, g3=G3, g4=g4, g5=g5)[0]
    f4, f5 = cutoff_function(4.0, 6.0), cutoff_function(5.0, 6.0)
    expected = [2 * f4 + 2 * f5]
    expected += [2 * np.exp(-eta * (4 - rs) ** 2) * f4 + 2 * np.exp(-eta * (5 - rs) ** 2) * f5
                 for eta, rs in G2]
    expected += [2 * np.cos(kappa * 4) * f4 + 2 * np.cos(kappa * 5) * f5 for kappa in G3]
    # Every neighbour pair is 8, 10 or sqrt(41) A apart, beyond r_c: G4 vanishes.
    expected += [0.0]
    # G5: the pairs (+a, -a) and (+b, -b) at 180 degrees, four pairs (+-a, +-b) at 90 degrees.
    for eta, zeta, lam in g5:
        expected.append(angular_factor(-1.0, zeta, lam) * np.exp(-eta * 32) * f4 * f4
                        + angular_factor(-1.0, zeta, lam) * np.exp(-eta * 50) * f5 * f5
                        + 4 * angular_factor(0.0, zeta, lam) * np.exp(-eta * 41) * f4 * f5)
    np.testing.assert_allclose(row, expected, rtol=1e-13, atol=1e-15)


def test_neighbour_exactly_at_the_cutoff_contributes_nothing():
    # With r_c = 5 the +-b images sit exactly on the cutoff sphere: the result is bit-for-bit
    # that of a box whose b axis is so long that those images are not neighbours at all.
    params = dict(g2=G2, g3=G3, g4=G4, g5=G5)
    at_cutoff = compute([Structure([6], [[0.0, 0.0, 0.0]], np.diag([4.0, 5.0, 7.0]))], [6], 5.0, **params)
    absent = compute([Structure([6], [[0.0, 0.0, 0.0]], np.diag([4.0, 50.0, 7.0]))], [6], 5.0, **params)
    np.testing.assert_array_equal(at_cutoff, absent)
    f4 = cutoff_function(4.0, 5.0)
    assert at_cutoff[0, 0] == pytest.approx(2 * f4, rel=1e-14)


@pytest.mark.parametrize("r_cut", [6.0, 3.0])
def test_three_atom_cluster_against_hand_formulas(r_cut):
    # An O and two H in a 30 A box (no image within reach). With r_c = 3 the H-H distance
    # (3.55 A) is beyond the cutoff: each H then sees only the O, and the O's G4 pair term vanishes.
    o = np.array([15.0, 15.0, 15.0])
    h1 = o + [2.1, 0.3, -0.2]
    h2 = o + [-0.8, 1.6, 0.9]
    structure = Structure([8, 1, 1], [o, h1, h2], np.eye(3) * 30.0)
    rows = compute([structure], [1, 8], r_cut, g2=G2[:1], g4=G4, g5=G5)
    positions = [o, h1, h2]
    species_channel = {8: 1, 1: 0}
    numbers = [8, 1, 1]
    width_radial = 2  # G1, one G2
    width_angular = len(G4) + len(G5)
    expected = np.zeros_like(rows)
    for i in range(3):
        others = [j for j in range(3) if j != i
                  and np.linalg.norm(positions[j] - positions[i]) <= r_cut]
        for j in others:
            r = np.linalg.norm(positions[j] - positions[i])
            c = species_channel[numbers[j]]
            expected[i, c * width_radial] += cutoff_function(r, r_cut)
            eta, rs = G2[0]
            expected[i, c * width_radial + 1] += np.exp(-eta * (r - rs) ** 2) * cutoff_function(r, r_cut)
        if len(others) == 2:
            j, k = others
            vj, vk = positions[j] - positions[i], positions[k] - positions[i]
            rj, rk, rjk = np.linalg.norm(vj), np.linalg.norm(vk), np.linalg.norm(vk - vj)
            cos_theta = vj @ vk / (rj * rk)
            a, b = sorted((species_channel[numbers[j]], species_channel[numbers[k]]))
            start = 2 * width_radial + (a + b * (b + 1) // 2) * width_angular
            fj, fk = cutoff_function(rj, r_cut), cutoff_function(rk, r_cut)
            for g, (eta, zeta, lam) in enumerate(G4):
                if rjk <= r_cut:
                    expected[i, start + g] = (angular_factor(cos_theta, zeta, lam)
                                              * np.exp(-eta * (rj**2 + rk**2 + rjk**2))
                                              * fj * fk * cutoff_function(rjk, r_cut))
            for g, (eta, zeta, lam) in enumerate(G5):
                expected[i, start + len(G4) + g] = (angular_factor(cos_theta, zeta, lam)
                                                    * np.exp(-eta * (rj**2 + rk**2)) * fj * fk)
    np.testing.assert_allclose(rows, expected, rtol=1e-13, atol=1e-16)
    if r_cut == 3.0:
        assert np.all(rows[1:, 4:] == 0.0)  # an H with one neighbour has no angular terms


def test_two_atoms_at_the_same_position():
    # A and B coincide, C is 2 A away (20 A box, nothing else within 6 A). A and B count each
    # other radially (r = 0, f_c = 1) but have no angular pair; C sees A and B along the same
    # direction (cos theta = 1, r_jk = 0, f_c(r_jk) = 1).
    structure = Structure([6, 6, 6], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 3.0]], np.eye(3) * 20)
    rows = compute([structure], [6], 6.0, g2=G2, g3=G3, g4=G4, g5=G5)
    f2 = cutoff_function(2.0, 6.0)
    for i in (0, 1):
        np.testing.assert_allclose(rows[i, 0], 1.0 + f2, rtol=1e-14)
        for g, (eta, rs) in enumerate(G2):
            np.testing.assert_allclose(rows[i, 1 + g], np.exp(-eta * rs**2) + np.exp(-eta * (2 - rs) ** 2) * f2,
                                       rtol=1e-14)
        for g, kappa in enumerate(G3):
            np.testing.assert_allclose(rows[i, 4 + g], 1.0 + np.cos(2 * kappa) * f2, rtol=1e-14)
        assert np.all(rows[i, 6:] == 0.0)
    expected_angular = ([angular_factor(1.0, zeta, lam) * np.exp(-eta * 8.0) * f2 * f2 for eta, zeta, lam in G4]
                        + [angular_factor(1.0, zeta, lam) * np.exp(-eta * 8.0) * f2 * f2 for eta, zeta, lam in G5])
    np.testing.assert_allclose(rows[2, 6:], expected_angular, rtol=1e-13)
    assert np.all(np.isfinite(rows))


@pytest.mark.parametrize("fixture", ["tiny_cell", "triclinic"])
def test_small_cells_against_brute_force(fixture, request):
    # tiny_cell: a single atom in a 2.2 A box, ~100 of its own images within r_c;
    # triclinic: a skewed cell with two species.
    structure = request.getfixturevalue(fixture)
    species = sorted(set(structure.numbers.tolist()))
    params = dict(g2=G2, g3=G3, g4=G4, g5=G5)
    rows = compute([structure], species, 4.5, **params)
    expected = reference_acsf(structure, species, 4.5, **params)
    np.testing.assert_allclose(rows, expected, rtol=1e-11, atol=1e-13 * np.abs(expected).max())


def test_values_to_the_last_bit(triclinic):
    # Sums in neighbour-list order and products grouped as documented make the result exactly
    # reproducible; a scalar re-evaluation with the same libm must agree in every bit.
    structure = Structure([8, 1, 1, 8], np.vstack([triclinic.positions, [[0.4, 2.2, 1.9]]]), triclinic.cell)
    params = dict(g2=G2, g3=G3, g4=G4, g5=G5)
    rows = compute([structure], [1, 8], 3.7, **params)
    np.testing.assert_array_equal(rows, ordered_acsf(structure, [1, 8], 3.7, **params))


def test_rows_of_a_structure_larger_than_one_block_of_centres():
    # The neighbour rows are taken a block of centres at a time (the first block is 64 centres):
    # 96 water atoms cross a block boundary, in values (bit for bit against the scalar
    # re-evaluation) and in gradients (against central differences).
    structure = water_box(32, seed=3)
    params = dict(g2=G2[:2], g4=G4[:2] + G4[3:4], g5=G5[:2])
    rows = compute([structure], [1, 8], 3.2, **params)
    np.testing.assert_array_equal(rows, ordered_acsf(structure, [1, 8], 3.2, **params))
    calc = dc.AcsfCalculator(make_options([1, 8], 3.2, **params))
    batch = batch_of(structure)
    values, index, grads, _ = calc.compute_gradients(**batch)
    assert values.tobytes() == rows.tobytes()
    numeric = position_derivatives(lambda b: calc.compute(**b), batch, 1e-5)
    analytic = dense(index, grads, len(structure), len(structure))
    np.testing.assert_allclose(analytic, numeric, rtol=0, atol=1e-7 * np.abs(numeric).max())


@pytest.mark.parametrize("zeta", [1, 2, 3, 4, 5, 7, 8, 11, 16, 17, 2.5])
@pytest.mark.parametrize("lam", [1.0, -1.0])
def test_angular_powers_against_extended_precision(zeta, lam):
    # Integer exponents up to 16 are taken by repeated squaring, 17 and fractional ones by pow;
    # either way a G4 and a G5 term of a three-atom cluster stay within 1e-14 of the
    # 40-digit value computed from the same double-precision vectors.
    mpmath.mp.dps = 40
    o = np.array([10.0, 10.0, 10.0])
    positions = [o, o + [1.9, 0.4, -0.3], o + [0.2, 2.3, 0.6]]
    structure = Structure([6, 6, 6], positions, np.eye(3) * 20.0)
    eta4, eta5, r_cut = 0.07, 0.03, 5.0
    row = compute([structure], [6], r_cut, g4=[(eta4, zeta, lam)], g5=[(eta5, zeta, lam)])[0]
    vj, vk = (mpmath.matrix([float(x) for x in p - o]) for p in positions[1:])
    rj, rk, rjk = mpmath.norm(vj), mpmath.norm(vk), mpmath.norm(vk - vj)

    def fc(r):
        return (mpmath.cos(mpmath.pi * r / r_cut) + 1) / 2

    cos_theta = (vj.T * vk)[0] / (rj * rk)
    factor = 2 * ((1 + lam * cos_theta) / 2) ** mpmath.mpf(zeta) * fc(rj) * fc(rk)
    g4 = factor * mpmath.exp(-eta4 * (rj**2 + rk**2 + rjk**2)) * fc(rjk)
    g5 = factor * mpmath.exp(-eta5 * (rj**2 + rk**2))
    np.testing.assert_allclose(row[1:], [float(g4), float(g5)], rtol=1e-14, atol=0)


# Peak growth of the resident set during one call on 32768 silicon atoms, and the size of its
# result, in bytes (Linux: the peak is reset through clear_refs first).
CALL_PEAK = """
import sys
sys.path.insert(0, sys.argv[1])
import _descriptor_cpp as dc
from helpers.acsf_reference import make_options
from veltrane.structures import diamond_si
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
batch = diamond_si((16, 16, 16)).batch()
calc = dc.AcsfCalculator(make_options([14], 6.0, g2=[(0.5, 0.0), (0.1, 2.0)], g4=[(0.01, 1.0, 1.0)]))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
rows = calc.compute(**batch)
print(status("VmHWM") - before, rows.nbytes)
"""


@measures_peak_memory
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak-RSS reset")
@pytest.mark.timeout(120)
def test_a_large_structure_holds_one_block_of_neighbour_rows():
    # 32768 atoms with about 47 neighbours each: a whole neighbour list would take ~70 MiB. The
    # call may grow by its result plus a fixed block of rows, not by the whole list.
    tests = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", CALL_PEAK, tests], capture_output=True, text=True,
                         timeout=100, env={**os.environ}, check=True).stdout.split()
    grown, output = int(out[0]), int(out[1])
    assert output == 32768 * 4 * 8
    assert grown < 2 * output + 16 * 2**20, f"peak grew {grown / 2**20:.1f} MiB for {output / 2**20:.1f} MiB"


def test_collinear_neighbours_give_finite_angular_terms():
    # Neighbours on one line through the centre: |cos theta| = 1 up to rounding. The rounded
    # cosine is held to [-1, 1], so (1 - cos theta) is exactly 0 for the same-side pairs and a
    # fractional zeta yields 0, not NaN. Search a few directions for one that rounds past 1.
    cell = np.eye(3) * 40.0
    centre = np.array([20.0, 20.0, 20.0])
    rng = np.random.default_rng(7)
    for _ in range(200):
        u = rng.normal(size=3)
        u /= np.linalg.norm(u)
        positions = np.array([centre, centre + 1.3 * u, centre + 2.9 * u])
        offsets, neighbors, _, vectors, d2 = dc.build_neighbor_graph(
            np.array([6, 6, 6], np.int32), positions, cell, np.ones(3, np.int32), 6.0)
        # the vectors from atom 0 to atoms 1 and 2 as the calculator receives them
        mine = np.arange(offsets[0], offsets[1])
        picks = [mine[neighbors[mine] == j][0] for j in (1, 2)]
        v = vectors[picks]
        r = np.sqrt(d2[picks])
        cos_theta = (v[0, 0] * v[1, 0] + v[0, 1] * v[1, 1] + v[0, 2] * v[1, 2]) / (r[0] * r[1])
        if cos_theta > 1.0:
            break
    else:
        pytest.fail("no rounding overshoot found")
    structure = Structure([6, 6, 6], positions, cell)
    rows = compute([structure], [6], 6.0, g4=[(0.1, 0.5, -1.0)], g5=[(0.1, 1.5, -1.0), (0.1, 1.0, 1.0)])
    assert np.all(np.isfinite(rows))
    assert rows[0, 1] == 0.0 and rows[0, 2] == 0.0
    f1, f2 = cutoff_function(1.3, 6.0), cutoff_function(2.9, 6.0)
    np.testing.assert_allclose(rows[0, 3], 2.0 * np.exp(-0.1 * (1.3**2 + 2.9**2)) * f1 * f2, rtol=1e-12)


# --- gradients at special geometries -------------------------------------------------------------
# (the general checks on skewed two-species cells are rows of tests/test_gradients.py)

def _line(cell=20.0):
    # An O between two H on a line along x: cos theta = -1 exactly at the O, +1 at each H. With
    # zeta = 0.5 the angular power has a cusp there (a zero base); the symmetric difference, and
    # the gradient, are zero at the cusp.
    return Structure([1, 8, 1], [[8.0, 9.0, 9.0], [9.1, 9.0, 9.0], [10.5, 9.0, 9.0]], np.eye(3) * cell)


def _coincident():
    # Two atoms at one place and a third 2 A away (the value test above): r = 0 has no direction,
    # and the slope of an even function of r at 0 is zero, as the symmetric difference says.
    return Structure([6, 6, 6], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 3.0]], np.eye(3) * 20)


def _rattled_silicon():
    structure = diamond_si()
    rng = np.random.default_rng(11)
    return Structure(structure.numbers, structure.positions + rng.normal(0.0, 0.08, (8, 3)), structure.cell)


@pytest.mark.parametrize("structure, species, r_cut, params", [
    pytest.param(_line(), [1, 8], 3.5,
                 dict(g4=[(0.1, 0.5, 1.0), (0.1, 0.5, -1.0)], g5=[(0.1, 0.5, 1.0), (0.2, 0.5, -1.0), (0.2, 3.0, 1.0)]),
                 id="collinear, zeta 0.5"),
    pytest.param(_coincident(), [6], 6.0, dict(g2=G2, g3=G3), id="coincident atoms, radial"),
    pytest.param(_rattled_silicon(), [14], 4.0, dict(g2=G2, g3=G3, g4=G4, g5=G5), id="one species"),
    pytest.param(Structure([6], [[0.3, 0.2, 0.1]], np.eye(3) * 2.2), [6], 4.0, dict(g2=G2, g3=G3, g4=G4, g5=G5),
                 id="one atom among its own images"),
])
def test_gradients_match_finite_differences_at_special_geometries(structure, species, r_cut, params):
    calc = dc.AcsfCalculator(make_options(species, r_cut, **params))
    batch = batch_of(structure)
    values, index, grads, strain = calc.compute_gradients(**batch, strain=True)
    assert np.all(np.isfinite(grads)) and np.all(np.isfinite(strain))
    assert values.tobytes() == calc.compute(**batch).tobytes()
    plain = lambda b: calc.compute(**b)  # noqa: E731
    h = 1e-5
    numeric = position_derivatives(plain, batch, h)
    analytic = dense(index, grads, len(structure), len(structure))
    scale = max(np.abs(numeric).max(), np.abs(values).max())
    np.testing.assert_allclose(analytic, numeric, rtol=0, atol=1e-6 * scale)
    np.testing.assert_allclose(strain, strain_derivatives(plain, batch, h), rtol=0, atol=1e-6 * scale)
    # Every neighbour is listed, the coincident one included.
    assert len(index) == len(structure) ** 2


# --- invariances and layout --------------------------------------------------------------------

def _params():
    return dict(g2=G2, g3=G3, g4=G4, g5=G5)


@pytest.fixture
def small_water():
    return water_box(8, seed=5)


def test_invariances(small_water):
    species = [1, 8]
    base = compute([small_water], species, 4.0, **_params())
    scale = np.abs(base).max()
    rng = np.random.default_rng(11)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    rotated = Structure(small_water.numbers, small_water.positions @ q.T, small_water.cell @ q.T)
    order = rng.permutation(len(small_water))
    permuted = Structure(small_water.numbers[order], small_water.positions[order], small_water.cell)
    moved = small_water.positions + [0.37, -1.1, 2.9]
    moved[5] += small_water.cell[1] - 2 * small_water.cell[2]  # one atom re-wrapped by lattice vectors
    translated = Structure(small_water.numbers, moved, small_water.cell)
    doubled = supercell(small_water, (1, 2, 1))
    results = {
        "rotation": (compute([rotated], species, 4.0, **_params()), base),
        "permutation": (compute([permuted], species, 4.0, **_params()), base[order]),
        "translation": (compute([translated], species, 4.0, **_params()), base),
        "supercell": (compute([doubled], species, 4.0, **_params()), np.tile(base, (2, 1))),
    }
    for name, (got, want) in results.items():
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12 * scale, err_msg=name)


def test_species_order_permutes_feature_blocks(triclinic):
    params = dict(g2=G2[:2], g3=G3[:1], g4=G4[:2], g5=G5[:1])
    ho = dc.AcsfCalculator(make_options([1, 8], 4.5, **params))
    oh = dc.AcsfCalculator(make_options([8, 1], 4.5, **params))
    assert ho.feature_count == oh.feature_count == 2 * 4 + 3 * 3
    a = ho.compute(**triclinic.batch())
    b = oh.compute(**triclinic.batch())
    # radial blocks: [H, O] vs [O, H]; pair blocks: (H,H), (H,O), (O,O) vs (O,O), (O,H), (H,H)
    radial = [a[:, 4:8], a[:, 0:4]]
    pairs = [a[:, 8 + 3 * k: 11 + 3 * k] for k in (2, 1, 0)]
    np.testing.assert_array_equal(b, np.hstack(radial + pairs))
    assert np.any(a[:, 8:11] != 0) and np.any(a[:, 11:14] != 0)


def test_three_species_pair_blocks_against_brute_force():
    # With three channels the pair blocks run (0,0), (0,1), (1,1), (0,2), (1,2), (2,2): (1,1)
    # comes before (0,2). Channel order [8, 1, 6] is not sorted. Every block is populated.
    cell = np.array([[4.6, 0.0, 0.0], [0.8, 4.3, 0.0], [-0.5, 0.7, 4.9]])
    frac = np.array([[0.1, 0.2, 0.3], [0.55, 0.45, 0.6], [0.8, 0.9, 0.15], [0.35, 0.75, 0.85],
                     [0.7, 0.1, 0.45]])
    structure = Structure([8, 1, 1, 6, 6], frac @ cell, cell)
    species = [8, 1, 6]
    params = dict(g2=G2[:1], g3=G3[:1], g4=G4[:2], g5=G5[:1])
    rows = compute([structure], species, 4.0, **params)
    expected = reference_acsf(structure, species, 4.0, **params)
    assert rows.shape == (5, 3 * 3 + 6 * 3)
    np.testing.assert_allclose(rows, expected, rtol=1e-11, atol=1e-13 * np.abs(expected).max())
    g5 = rows[:, 9:].reshape(5, 6, 3)[:, :, 2]
    assert np.all(g5.sum(axis=0) > 0)


def test_feature_count_and_properties():
    options = make_options([1, 8], 6.0, g4=[(0.1, 1.0, 1.0)])
    calc = dc.AcsfCalculator(options)
    assert calc.feature_count == 5  # 2 channels x G1, then (H,H), (H,O), (O,O) x one G4
    assert calc.species == [1, 8]
    # the calculator keeps its own copy of the options
    options.species = [1, 8, 14]
    options.n_g2 = 4
    assert calc.feature_count == 5 and calc.species == [1, 8]
    assert dc.AcsfCalculator(make_options([1, 6, 8], 6.0, g2=G2, g3=G3, g4=G4, g5=G5)).feature_count == \
        3 * (1 + 3 + 2) + 6 * (5 + 3)
    defaults = dc.AcsfOptions()
    assert (defaults.species, defaults.r_cut, defaults.n_g2, defaults.num_threads) == ([], 6.0, 0, 0)
    assert dc.AcsfCalculator(defaults).feature_count == 0


def test_batch_matches_structures_computed_one_by_one(small_water, triclinic, tiny_cell):
    # Several structures (one neighbour list each) against single-structure calls (one list for
    # the whole batch, built with each construction scheme): same numbers to the last bit.
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5)
    tiny = Structure([8], tiny_cell.positions, tiny_cell.cell)
    structures = [small_water, empty, triclinic, tiny]
    rows = compute(structures, [1, 8], 4.0, **_params())
    singles = []
    for threads in (0, 1, 3):
        options = make_options([1, 8], 4.0, **_params())
        options.num_threads = threads
        calc = dc.AcsfCalculator(options)
        singles.append(np.vstack([calc.compute(**s.batch()) for s in structures]))
    for single in singles:
        np.testing.assert_array_equal(rows, single)


def test_empty_batch(empty_batch):
    calc = dc.AcsfCalculator(make_options([14], 5.0, g2=G2))
    control = dc.ComputeControl()
    rows = calc.compute(**empty_batch, control=control)
    assert rows.shape == (0, 4) and rows.dtype == np.float64
    assert (control.completed(), control.total()) == (0, 0)


# --- validation ------------------------------------------------------------------------------

INVALID = "invalid ACSF parameters"
FINITE = "ACSF parameters must be finite"
G2_ETA = "ACSF G2 eta parameters must be positive"
G4_ETA = "ACSF G4 eta and zeta parameters must be positive"
G5_ETA = "ACSF G5 eta and zeta parameters must be positive"
NAN, INF = float("nan"), float("inf")


# Each change edits the options or the batch arrays before the calculator is built, or asks
# (through `state`) for the calculator to be closed before the call.
def _set(**changes):
    def apply(options, batch, state):
        for name, value in changes.items():
            setattr(options, name, value)
    return apply


def _poke(field, index, value):
    def apply(options, batch, state):
        values = list(getattr(options, field))
        values[index] = value
        setattr(options, field, values)
    return apply


def _array(name, index, value):
    def apply(options, batch, state):
        batch[name][index] = value
    return apply


def _reshape(name, shape):
    def apply(options, batch, state):
        batch[name] = batch[name].reshape(shape)
    return apply


def _close(options, batch, state):
    state["close"] = True


def _both(*changes):
    def apply(options, batch, state):
        for change in changes:
            change(options, batch, state)
    return apply


SPECIES = "batch contains an atomic number outside calculator species"


@pytest.mark.parametrize("change, error, message", [
    pytest.param(_set(r_cut=0.0), ValueError, INVALID, id="r_cut zero"),
    pytest.param(_set(r_cut=-2.0), ValueError, INVALID, id="r_cut negative"),
    pytest.param(_set(r_cut=NAN), ValueError, INVALID, id="r_cut nan"),
    pytest.param(_set(r_cut=INF), ValueError, INVALID, id="r_cut inf"),
    pytest.param(_set(n_g2=3), ValueError, INVALID, id="n_g2 too large"),
    pytest.param(_set(n_g2=1, g2_params=[0.5]), ValueError, INVALID, id="g2 odd length"),
    pytest.param(_set(n_g2=-3, g2_params=[]), ValueError, INVALID, id="n_g2 negative"),  # negative width
    pytest.param(_set(n_g2=2**62, g2_params=[]), ValueError, INVALID, id="n_g2 huge"),
    pytest.param(_set(n_g3=0), ValueError, INVALID, id="n_g3 too small"),
    pytest.param(_set(n_g4=1, g4_params=[0.1, 1.0, 1.0, 2.0]), ValueError, INVALID, id="g4 length"),
    pytest.param(_set(n_g5=2), ValueError, INVALID, id="n_g5 too large"),
    pytest.param(_set(num_threads=-1), ValueError, INVALID, id="num_threads negative"),
    pytest.param(_both(_set(n_g3=3), _poke("g2_params", 0, NAN)), ValueError, INVALID,
                 id="counts before finiteness"),
    pytest.param(_poke("g2_params", 1, INF), ValueError, FINITE, id="g2 shift inf"),
    pytest.param(_poke("g2_params", 0, 0.0), ValueError, G2_ETA, id="g2 eta zero"),
    pytest.param(_poke("g2_params", 2, -1.0), ValueError, G2_ETA, id="g2 eta negative"),
    pytest.param(_both(_poke("g2_params", 0, 0.0), _poke("g4_params", 2, NAN)), ValueError, G2_ETA,
                 id="g2 eta before g4 finiteness"),
    pytest.param(_poke("g4_params", 2, NAN), ValueError, FINITE, id="g4 lambda nan"),
    pytest.param(_poke("g4_params", 0, 0.0), ValueError, G4_ETA, id="g4 eta zero"),
    pytest.param(_poke("g4_params", 4, -1.0), ValueError, G4_ETA, id="g4 zeta negative"),
    pytest.param(_both(_poke("g4_params", 1, 0.0), _poke("g3_params", 0, NAN)), ValueError, G4_ETA,
                 id="g4 eta before g3 finiteness"),
    pytest.param(_poke("g3_params", 0, -INF), ValueError, FINITE, id="g3 -inf"),
    pytest.param(_poke("g5_params", 2, NAN), ValueError, FINITE, id="g5 lambda nan"),
    pytest.param(_both(_poke("g3_params", 0, NAN), _poke("g5_params", 0, 0.0)), ValueError, FINITE,
                 id="g3 finiteness before g5 eta"),
    pytest.param(_poke("g5_params", 0, 0.0), ValueError, G5_ETA, id="g5 eta zero"),
    pytest.param(_poke("g5_params", 1, -0.5), ValueError, G5_ETA, id="g5 zeta negative"),
    pytest.param(_both(_close, _array("pbc", (0, 2), 0), _set(r_cut=-1.0)), RuntimeError,
                 "ACSF calculator is closed", id="closed before everything"),
    # Counts that contradict their lists (so no real row width exists) keep the order of checks.
    pytest.param(_both(_close, _set(n_g2=-9, g2_params=[])), RuntimeError,
                 "ACSF calculator is closed", id="closed before negative count"),
    pytest.param(_both(_array("cells", (0, 2, 2), 0.0), _set(n_g4=2**62)), ValueError,
                 "cell matrix is singular", id="batch before huge count"),
    pytest.param(_both(_array("numbers", 0, 6), _set(n_g5=-10)), ValueError, SPECIES,
                 id="species before negative count"),
    pytest.param(_both(_array("pbc", (0, 1), 0), _set(r_cut=-1.0)), ValueError,
                 "only fully periodic structures are supported", id="batch before options"),
    pytest.param(_both(_array("numbers", 3, 6), _set(r_cut=-1.0)), ValueError, SPECIES,
                 id="species before options"),
    pytest.param(_set(species=[14, 6, 14]), ValueError, "species must not contain duplicates",
                 id="duplicate species"),
    pytest.param(_array("numbers", 1, 0), ValueError, "atomic numbers must be positive",
                 id="non-positive atomic number"),
    pytest.param(_array("positions", (2, 1), NAN), ValueError, "positions must be finite",
                 id="position nan"),
    pytest.param(_reshape("positions", -1), ValueError, "invalid StructureBatch array shapes",
                 id="positions shape"),
])
def test_errors(change, error, message, si_diamond):
    options = make_options([14], 5.0, g2=[(0.5, 1.0), (0.2, 2.0)], g3=[1.0],
                           g4=[(0.1, 1.0, 1.0), (0.1, 2.0, -1.0)], g5=[(0.1, 2.0, -1.0)])
    batch = si_diamond.batch()
    state = {}
    change(options, batch, state)
    calc = dc.AcsfCalculator(options)
    if state.get("close"):
        calc.close()
    with pytest.raises(error) as info:
        calc.compute(**batch)
    assert str(info.value) == message


def test_usable_after_an_error(si_diamond):
    calc = dc.AcsfCalculator(make_options([14], 5.0, g2=[(0.5, 1.0)]))
    good = calc.compute(**si_diamond.batch())
    bad = si_diamond.batch()
    bad["numbers"][0] = 6
    with pytest.raises(ValueError):
        calc.compute(**bad)
    np.testing.assert_array_equal(calc.compute(**si_diamond.batch()), good)


def test_feature_count_beyond_64_bits(si_diamond):
    # The count formula on unvalidated options can exceed 64 bits: the property reports it
    # instead of wrapping, and compute still gives the parameter error.
    options = make_options([14], 5.0)
    options.n_g2 = 2**63 - 1
    calc = dc.AcsfCalculator(options)
    with pytest.raises(OverflowError, match="^ACSF feature count is too large$"):
        calc.feature_count
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(**si_diamond.batch())


@pytest.mark.parametrize("species, counts, expected", [
    ([], dict(n_g2=2**63 - 1, n_g4=2**63 - 1), 0),                   # no channel: nothing to count
    ([14], dict(n_g2=2**63 - 1, n_g3=-2), 2**63 - 2),                # 1 + n_g2 alone exceeds 64 bits
])
def test_feature_count_with_large_intermediate_terms(species, counts, expected):
    # The count is the exact value of the formula whenever that value fits in 64 bits, however
    # large the terms on the way.
    options = make_options(species, 5.0)
    for name, value in counts.items():
        setattr(options, name, value)
    assert dc.AcsfCalculator(options).feature_count == expected


def test_unusual_but_valid_parameters(si_diamond):
    # R_s, kappa and lambda may be any finite value; num_threads any non-negative value.
    options = make_options([14], 5.0, g2=[(0.5, -3.0)], g3=[-1e3], g4=[(0.1, 1.0, 0.0)], g5=[(0.1, 3.0, 7.5)])
    options.num_threads = 5
    rows = dc.AcsfCalculator(options).compute(**si_diamond.batch())
    assert rows.shape == (8, 5)
    assert np.all(rows[:, 3] > 0)  # lambda = 0: G4 is the plain radial-triplet sum


# --- progress and cancellation ------------------------------------------------------------------
