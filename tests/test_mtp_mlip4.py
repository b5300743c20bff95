"""MLIP-4 JSON potentials in MtpCalculator: the four radial bases against independent
evaluations, the basis functions against einsum contractions of moment tensors built directly
from the neighbours, dependency filtering, invariances, species matching and the load errors."""

import re
import sys
from pathlib import Path

import numpy as np
import pytest
from numpy.polynomial import legendre

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.mlip4_reference import Radial, chebyshev_basis, contract, moment_tensors
from helpers.mlip4_writer import flat, k_of, potential, radial_coefficients, write_mlip4
from veltrane.structures import Structure, make_batch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))


def calculator(path, species):
    o = dc.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    return dc.MtpCalculator(o)


def load(tmp_path, doc, species=None, name="p.json"):
    pot = doc["pair_descriptor_pot"] if isinstance(doc, dict) else doc[1]["pair_descriptor_pot"]
    return calculator(write_mlip4(tmp_path / name, doc), species or pot["species_order"])


# ---------------------------------------------------------------------------------------------
# Radial bases: a probe potential with one scalar M_mu^0 per basis value and the identity as
# radial coefficients gives row = scaling * Z_mu(d) for a lone pair at distance d.

def probe(tmp_path, radial, species=(1,), pair=(0, 0), scaling=None):
    B = radial[1]["basis_size"]
    S = len(species)
    coeffs = np.zeros((S, S, B, B))
    coeffs[pair] = np.eye(B)
    doc = potential([([mu], [[0]]) for mu in range(B)], species=species, radial=radial,
                    params=list(coeffs.ravel()) + [0.0] * (B + S), scaling=scaling)
    return load(tmp_path, doc)


def pair_values(calc, distances, numbers=(1, 1)):
    """Row of the first atom for a lone pair at every distance (30 A cubic cells)."""
    structures = [Structure(list(numbers), [[1.0, 2.0, 3.0], [1.0 + d, 2.0, 3.0]], np.eye(3) * 30.0)
                  for d in distances]
    return calc.compute(**make_batch(structures))[0::2]


def test_chebyshev_basis(tmp_path):
    radial = ("RadialBasisChebyshev", {"basis_size": 7, "mindist": 1.2, "maxdist": 4.0})
    calc = probe(tmp_path, radial, scaling=1.5)
    d = np.array([0.5, 1.2, 2.0, 3.3, 3.99, 4.0])  # below mindist: no clamping
    got = pair_values(calc, d)
    want = [1.5 * chebyshev_basis(x, 7, 1.2, 4.0) for x in d]
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14)
    assert not got[-1].any()  # exactly at maxdist
    assert calc.official_radial_basis_type == "RadialBasisChebyshev"
    assert (calc.official_min_dist, calc.official_max_dist) == (1.2, 4.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (7, 7)


VDW_TABLE = np.array([  # (a_k, b_k, c_k), k = 1 ... 5 of the RadialBasisVdw recurrence
    [8.872487187883284, -0.5422673965908963, 0.0],
    [6.792512682983876, -0.5091137723402054, -0.11270796776868278],
    [5.972002400505755, -0.49087114241565555, -0.14722092496126352],
    [5.530598320075912, -0.48035575337826497, -0.16744802378433613],
    [5.255319423424717, -0.4740985766689242, -0.1808122633621807]])


def vdw_reference(d, B, t, maxdist):
    if d * d <= 1.02 * t * t:
        return np.eye(B)[0] * 2.5
    if d >= maxdist:
        return np.zeros(B)
    x = t * t / (d * d)
    w = np.exp(1 / (x - 1))
    Z = np.zeros(B)
    Z[0] = 2.5 * (1 - np.e * w) ** 3
    if B > 1:
        Z[1] = 102.29506754983308 * x ** 3 * w
    prev = 0.0
    for k in range(1, B - 1):
        a, b, c = VDW_TABLE[k - 1]
        Z[k + 1] = a * ((x + b) * Z[k] + c * prev)
        prev = Z[k]
    return Z


def test_vdw_basis(tmp_path):
    t, maxdist = 1.5, 5.0
    calc = probe(tmp_path, ("RadialBasisVdw", {"basis_size": 6, "mindist": t, "maxdist": maxdist}))
    d = np.array([0.7, 1.5 * np.sqrt(1.02) * (1 - 1e-12), 1.52, 1.9, 2.6, 3.7, 4.9, 5.0])
    got = pair_values(calc, d)
    np.testing.assert_allclose(got, [vdw_reference(x, 6, t, maxdist) for x in d],
                               rtol=1e-12, atol=1e-13)
    assert got[1].tolist() == [2.5, 0, 0, 0, 0, 0]  # the plateau up to sqrt(1.02) mindist
    assert not got[-1].any()


def test_vdw_damped_basis(tmp_path):
    p = [-0.2, 2.5, 1.1, 1.7, 0.9]
    radial = ("RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 6.0, "params": p})
    species = (1, 8, 6)
    d = np.array([0.4, 1.3, 2.2, 6.0])
    for i, j in [(0, 0), (1, 2), (2, 1)]:
        calc = probe(tmp_path, radial, species=species, pair=(i, j))
        got = pair_values(calc, d, numbers=(species[i], species[j]))
        s = ((p[2 + i] + p[2 + j]) * p[0] + p[1]) ** 2
        want = np.stack([100 / (d ** 6 + s ** 3), 100 / (d ** 8 + s ** 4)], axis=1)
        np.testing.assert_allclose(got, want, rtol=1e-13)
    assert calc.official_min_dist == 0.0 and calc.official_max_dist == 6.0


def test_vdw_damped_defaults_cover_two_species(tmp_path):
    radial = ("RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 5.0})
    calc = probe(tmp_path, radial, species=(1, 8), pair=(0, 1))
    s = ((1.001 + 1.452) * -0.33528 + 2.86229) ** 2
    np.testing.assert_allclose(pair_values(calc, [2.0], numbers=(1, 8)), [[100 / (64 + s ** 3)]],
                               rtol=1e-13)
    calc = probe(tmp_path, radial, species=(1, 8, 6))
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        pair_values(calc, [2.0], numbers=(1, 6))


def gauss_panels(upper, nodes=48):
    """Composite Gauss-Legendre rule on [0, upper], panels halving towards x = 1."""
    x0, w0 = legendre.leggauss(nodes)
    edges = [0.0, 0.5, 0.75, 0.875, 0.9375, 0.96875, upper]
    xs, ws = [], []
    for lo, hi in zip(edges[:-1], edges[1:]):
        xs.append(lo + (hi - lo) * (x0 + 1) / 2)
        ws.append(w0 * (hi - lo) / 2)
    return np.concatenate(xs), np.concatenate(ws)


@pytest.mark.parametrize("rho", [0.0, 0.35, 0.62, 0.8])
def test_cinf_basis_is_orthonormal(tmp_path, rho):
    maxdist, B = 5.0, 21
    calc = probe(tmp_path, ("RadialBasisCinf", {"basis_size": B, "mindist": rho * maxdist,
                                                "maxdist": maxdist}))
    upper = np.sqrt((49 + rho) / 50)
    x, w = gauss_panels(upper)
    Z = pair_values(calc, x * maxdist)
    gram = (Z * w[:, None]).T @ Z
    np.testing.assert_allclose(gram, np.eye(B), atol=2e-9)
    # zero from sqrt((49 + rho)/50) maxdist on
    assert not pair_values(calc, [upper * maxdist * (1 + 1e-12), maxdist]).any()


def test_cinf_table_generator_reproduces_the_fixed_coefficients():
    import gen_mlip4_cinf_table as gen

    norm, table = gen.expansion_table(rows=2, dps=30)
    fixed_norm = [
        6.598475130317484, -4.486925113119175, 0.7496714847137209, -0.08441513980264906,
        0.006887063375835999, -0.00047838567375194243, 2.2093325830418913e-05,
        -1.8454904855839844e-06, -8.554433936835119e-08, -2.982686951740625e-08,
        -5.892365949133273e-09, -1.2802527652642414e-09, -2.777453642358751e-10,
        -6.094063790876926e-11, -1.348085858745822e-11, -3.004282842016014e-12,
        -6.739089630156531e-13, -1.520525930680874e-13, -3.4487286159652e-14,
        -7.8591405857736e-15, -1.7986686386677e-15, -4.13261515722e-16, -9.53039079889e-17,
        -2.21086369711e-17, -5.392575066e-18, -1.19016224866e-18]
    # 12 significant digits wherever a coefficient matters, 1e-27 absolute below that
    np.testing.assert_allclose(norm, fixed_norm, rtol=1e-12, atol=1e-27)
    printed = {  # (k, block): leading coefficients as printed with 12 digits
        (0, 0): [8.90185639857, -2.07763164242, -0.0333465680441, -0.00487480918973],
        (0, 1): [-0.101276554782, -0.0285586929444, -0.00440054158885],
        (1, 0): [6.46939709537, -0.92161099198, -0.0192599622857],
        (1, 1): [-0.28213427359, -0.0487792117152],
        (1, 2): [-0.115547052375, -0.0274543468271]}
    for (k, m), values in printed.items():
        np.testing.assert_allclose(table[k][m][: len(values)], values, rtol=6e-12)
    assert not any(table[0][2])
    # the committed C++ table (computed at 40 digits) is the generator's output
    inc = (Path(__file__).resolve().parents[1] / "src/descriptors/mtp/mlip4_cinf_table.inc").read_text()
    body = inc[inc.index("= {"):]
    committed = np.array(re.findall(r"-?\d+\.\d*(?:e[-+]\d+)?", body), float).reshape(21, 3, 26)
    np.testing.assert_allclose(committed[:2], table, rtol=1e-14, atol=1e-26)


# ---------------------------------------------------------------------------------------------
# Basis functions against einsum contractions.

SCALARS = [
    ([0], [[0]]),
    ([1], [[0]]),
    ([0, 0], [[1, 1], [1, 1]]),
    ([0, 0], [[2, 2], [2, 2]]),
    ([0, 1], [[3, 3], [3, 3]]),
    ([0, 1, 1], [[2, 1, 1], [1, 1, 0], [1, 0, 1]]),
    ([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]]),
    ([1, 0, 0, 1], [[2, 1, 0, 1], [1, 2, 1, 0], [0, 1, 2, 1], [1, 0, 1, 2]]),
    ([0, 1, 0], [[4, 2, 2], [2, 3, 1], [2, 1, 3]]),
    ([0, 0, 0, 0], [[1, 1, 0, 0], [1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 1, 1]]),
]


def sorted_scalars(functions):
    """The definitions in the file's output order: sorted by (k, flat list), duplicates once."""
    flats = sorted({tuple(flat(*f)) for f in functions}, key=lambda f: (k_of(f), f))
    out = []
    for f in flats:
        k = k_of(f)
        out.append((list(f[:k]), np.array(f[k:]).reshape(k, k)))
    return out


def test_scalar_contractions_match_einsum(tmp_path, mixed):
    radial = ("RadialBasisChebyshev", {"basis_size": 5, "mindist": 0.9, "maxdist": 4.2})
    # M_0^4 needs (0, 0, 0, 2) and hence the rank-2 leaf, which the list has
    doc = potential(SCALARS + [([0], [[2]])], species=[8, 1], radial=radial, scaling=0.8,
                    rng=np.random.default_rng(4))
    calc = load(tmp_path, doc)
    got = calc.compute(**batch_of(mixed))
    coeffs = radial_coefficients(doc)
    M = moment_tensors(mixed, [8, 1], coeffs,
                       Radial(lambda d: chebyshev_basis(d, 5, 0.9, 4.2), 4.2), 4, scaling=0.8)
    want = np.array([[contract(Ma, mus, A) for mus, A in sorted_scalars(SCALARS)] for Ma in M])
    assert got.shape == want.shape == (5, len(SCALARS))  # the rank-2 tensor gives no column
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-12 * np.abs(want).max())


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


@pytest.mark.parametrize("radial", [
    ("RadialBasisChebyshev", {"basis_size": 4, "mindist": 1.0, "maxdist": 4.5}),
    ("RadialBasisCinf", {"basis_size": 5, "mindist": 1.5, "maxdist": 4.5}),
    ("RadialBasisVdw", {"basis_size": 5, "mindist": 1.1, "maxdist": 4.5}),
    ("RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.5}),
])
def test_every_column_is_rotation_invariant(tmp_path, mixed, radial):
    rng = np.random.default_rng(11)
    doc = potential(SCALARS + [([0], [[2]])], species=[8, 1], radial=radial, rng=rng, is_orth=True)
    calc = load(tmp_path, doc)
    rot = random_rotation(rng)
    moved = Structure(mixed.numbers, mixed.positions @ rot.T + [0.3, -1.2, 2.0], mixed.cell @ rot.T)
    a = calc.compute(**batch_of(mixed))
    b = calc.compute(**batch_of(moved))
    assert a.shape[1] == len(SCALARS) and np.abs(a).max() > 0
    np.testing.assert_allclose(b, a, rtol=1e-10, atol=1e-12 * np.abs(a).max())


def test_relabelled_duplicates_are_dropped_only_with_is_orth(tmp_path, mixed):
    f1 = ([0, 1], [[1, 1], [1, 1]])  # M_0^1 . M_1^1
    f1_relabelled = ([1, 0], [[1, 1], [1, 1]])
    scalar = ([0, 1], [[2, 2], [2, 2]])  # the contraction M_0^2 : M_1^2
    extra = [([0], [[0]]), ([1], [[0]]), ([1], [[1]])]  # scalars for u_z^2 = 1 - ...; a vector
    functions = [f1, f1_relabelled, f1, scalar] + extra
    plain = load(tmp_path, potential(functions, species=[8, 1], rng=np.random.default_rng(2)),
                 name="plain.json")
    orth = load(tmp_path, potential(functions, species=[8, 1], rng=np.random.default_rng(2),
                                    is_orth=True), name="orth.json")
    rows = plain.compute(**batch_of(mixed))
    # M_0^0, M_1^0, then by flat list f1 = [0 1 1 1 1 1], M_0^2 : M_1^2 = [0 1 2 2 2 2] and the
    # relabelled f1 = [1 0 1 1 1 1]; the vector M_1^1 has no column
    assert plain.feature_count == 5 and orth.feature_count == 4
    np.testing.assert_allclose(rows[:, 4], rows[:, 2], rtol=1e-14)
    assert np.abs(rows[:, 2]).min() > 0
    np.testing.assert_array_equal(orth.compute(**batch_of(mixed)), rows[:, :4])


def test_is_orth_keeps_scalar_moments_and_independent_products(tmp_path):
    # M_0^0, its square and cube, and M_0^1 . M_0^1 are independent polynomials; the cube's
    # halves reuse the square's node instead of duplicating it.
    functions = [([0], [[0]]), ([0, 0], [[0, 0], [0, 0]]), ([0, 0, 0], [[0, 0, 0]] * 3),
                 ([0, 0], [[1, 1], [1, 1]])]
    calc = load(tmp_path, potential(functions, is_orth=True, species=[8, 1]))
    assert calc.feature_count == 4


def test_free_indices_give_no_column(tmp_path):
    ok = potential([([0], [[0]]), ([0], [[2]]), ([0, 0], [[1, 1], [1, 1]])])
    assert load(tmp_path, ok).feature_count == 2
    assert load(tmp_path, potential([([0, 0], [[1, 1], [1, 1]])])).feature_count == 1


@pytest.mark.parametrize("functions", [
    [([0, 0], [[2, 2], [2, 2]])],                      # M_0^2 : M_0^2 without M_0^0
    [[1, 0], ([0, 0], [[2, 2], [2, 2]])],              # ... next to M_1^0 (another radial index)
    [([0], [[4]]), ([1, 1], [[3, 3], [3, 3]])],        # a lone rank-4 tensor; rank 3 needs rank 1
    [([0, 1, 1], [[4, 2, 2], [2, 2, 0], [2, 0, 2]]), ([0], [[3]])],  # ranks 4, 3 and 2 alone
])
def test_leaves_without_their_lower_rank_moments(tmp_path, mixed, functions):
    """A u_z^2 component is rewritten with u_z^2 = 1 - u_x^2 - u_y^2 through moments of lower rank;
    a basis that lists no such tensor gets those moments all the same, and its values are the
    contractions of the moment tensors built directly from the neighbours."""
    radial = ("RadialBasisChebyshev", {"basis_size": 4, "mindist": 0.9, "maxdist": 4.2})
    doc = potential(functions, species=[8, 1], radial=radial, rng=np.random.default_rng(9))
    calc = load(tmp_path, doc)
    got = calc.compute(**batch_of(mixed))
    M = moment_tensors(mixed, [8, 1], radial_coefficients(doc),
                       Radial(lambda d: chebyshev_basis(d, 4, 0.9, 4.2), 4.2), 4)
    pairs = [f if isinstance(f, tuple) else ([f[0]], [[f[1]]]) for f in functions]
    scalars = [(mus, A) for mus, A in sorted_scalars(pairs) if np.trace(A) == 2 * np.triu(A, 1).sum()]
    want = np.array([[contract(Ma, mus, A) for mus, A in scalars] for Ma in M])
    assert got.shape == want.shape == (5, len(scalars))
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-12 * np.abs(want).max())


def test_species_are_matched_by_position(tmp_path, mixed):
    doc = potential(SCALARS[:4], species=[8, 1], rng=np.random.default_rng(5))
    swapped = potential(SCALARS[:4], species=[1, 8], rng=np.random.default_rng(5))
    a = load(tmp_path, doc, species=[8, 1], name="a.json").compute(**batch_of(mixed))
    b = load(tmp_path, swapped, species=[8, 1], name="b.json").compute(**batch_of(mixed))
    np.testing.assert_array_equal(a, b)
    calc = load(tmp_path, doc, species=[8], name="c.json")
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match "
                                         "calculator species$"):
        calc.compute(**batch_of(mixed))
    calc = load(tmp_path, doc, species=[8, 6], name="d.json")
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 "
                                         "species_order$"):
        calc.compute(**batch_of(mixed))
    calc = load(tmp_path, doc, species=[8, 8], name="e.json")
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calc.compute(**batch_of(mixed))
    # the species map is built after the neighbour search, which sees a pending cancel first
    control = dc.ComputeControl()
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(**batch_of(mixed), control=control)


def test_model_properties(tmp_path):
    doc = potential(SCALARS[:3], species=[8, 1], wrap=True,
                    radial=("RadialBasisCinf", {"basis_size": 3, "mindist": 1.0, "maxdist": 5.0}))
    calc = calculator(write_mlip4(tmp_path / "p.json", doc), [8, 1])
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (True, True, "MLIP-4")
    assert calc.official_radial_basis_type == "RadialBasisCinf"
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.feature_count == 3
