"""MLIP-2 potentials: the reader's grammar and messages, the model properties, and the rows
(1 followed by the scalar basis functions) against an independent numpy evaluation."""

import os
import re
import resource

import numpy as np
import pytest
from numpy.polynomial import chebyshev

import _descriptor_cpp as dc
from helpers.batches import batch_of
from helpers.mlip2_writer import mlip2_text, random_potential, write_mlip2
from helpers.reference import brute_force_pairs
from veltrane.structures import Structure


def calculator(path, species):
    o = dc.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    return dc.MtpCalculator(o)


def small_potential(**kw):
    """Two species, F = 2, B = 3: a fixed, readable potential for the grammar cases."""
    pot = random_potential(np.random.default_rng(7), species_count=2, radial_funcs_count=2,
                           radial_basis_size=3, max_power=1, times_count=2, scalar_count=3)
    pot.update(kw)
    return pot


def reference_rows(structure, species, pot, scaling=1.0):
    """Basic moments summed over brute-force neighbours, product rules applied in order."""
    rmin, rmax = pot["min_dist"], pot["max_dist"]
    coeffs = np.asarray(pot["radial_coeffs"])
    pairs = brute_force_pairs(structure.positions, structure.cell, rmax)
    rows = []
    for i in range(len(structure)):
        si = species.index(structure.numbers[i])
        m = np.zeros(pot["alpha_moments_count"])
        for (ci, j, *shift), v in pairs.items():
            if ci != i or (j == i and shift == [0, 0, 0]):
                continue
            d = np.linalg.norm(v)
            r = max(d, rmin) if pot["radial_basis_type"] == "RBChebyshev_repuls" else d
            xi = (2 * r - (rmin + rmax)) / (rmax - rmin)
            sj = species.index(structure.numbers[j])
            radial = [scaling * (r - rmax) ** 2 * chebyshev.chebval(xi, coeffs[si, sj, mu])
                      for mu in range(pot["radial_funcs_count"])]
            for q, (mu, a, b, c) in enumerate(pot["alpha_index_basic"]):
                m[q] += (v[0] / d) ** a * (v[1] / d) ** b * (v[2] / d) ** c * radial[mu]
        for a, b, mult, k in pot["alpha_index_times"]:
            m[k] += mult * m[a] * m[b]
        rows.append([1.0] + [m[t] for t in pot["alpha_moment_mapping"]])
    return np.array(rows)


@pytest.mark.parametrize("basis", ["RBChebyshev", "RBChebyshev_repuls"])
@pytest.mark.parametrize("seed,S,F,B,P", [(1, 2, 2, 5, 3), (2, 2, 3, 8, 2), (3, 1, 1, 1, 0)])
def test_rows_match_numpy_evaluation(tmp_path, mixed, basis, seed, S, F, B, P):
    pot = random_potential(np.random.default_rng(seed), species_count=S, radial_funcs_count=F,
                           radial_basis_size=B, max_power=P, times_count=12, scalar_count=9,
                           min_dist=1.8, max_dist=4.0, radial_basis_type=basis)
    species = [8, 1] if S == 2 else [1]
    structure = mixed if S == 2 else Structure(np.ones(5), mixed.positions, mixed.cell)
    calc = calculator(write_mlip2(tmp_path / "p.mtp", pot, scaling=1.5, radial_scaling=0.5),
                      species)
    got = calc.compute(**batch_of(structure))
    want = reference_rows(structure, species, pot, scaling=0.75)
    assert got.shape == (5, calc.feature_count) == (5, 10)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12 * np.abs(want).max())
    assert np.all(got[:, 0] == 1.0)


def dimer(d, box=20.0):
    u = np.array([2.0, -1.0, 2.0]) / 3.0
    return Structure([1, 1], [[3.0, 4.0, 5.0], np.array([3.0, 4.0, 5.0]) + d * u],
                     np.eye(3) * box)


def test_repulsive_basis_clamps_below_min_dist(tmp_path):
    pot = small_potential(species_count=1, radial_coeffs=np.array([[[[0.3, -0.7, 0.2],
                                                                      [1.1, 0.4, -0.5]]]]),
                          min_dist=1.5, max_dist=4.0)
    plain = calculator(write_mlip2(tmp_path / "a.mtp", pot), [1])
    pot["radial_basis_type"] = "RBChebyshev_repuls"
    repuls = calculator(write_mlip2(tmp_path / "b.mtp", pot), [1])
    # Below min_dist the repulsive basis sees min_dist; the moments depend on the distance only
    # through the radial functions, so the rows equal those of the dimer at min_dist.
    at_min = repuls.compute(**batch_of(dimer(1.5)))
    for d in (0.6, 1.0, 1.4999):
        np.testing.assert_allclose(repuls.compute(**batch_of(dimer(d))), at_min, rtol=1e-13)
        row = plain.compute(**batch_of(dimer(d)))
        assert not np.allclose(row, at_min)  # the plain basis keeps the true distance
        np.testing.assert_allclose(row, reference_rows(dimer(d), [1], {**pot,
                                   "radial_basis_type": "RBChebyshev"}), rtol=1e-11)
    # above min_dist both bases agree
    np.testing.assert_array_equal(repuls.compute(**batch_of(dimer(2.5))),
                                  plain.compute(**batch_of(dimer(2.5))))


def test_neighbour_at_max_dist_contributes_zero(tmp_path):
    pot = small_potential(species_count=1, radial_coeffs=np.ones((1, 1, 2, 3)), min_dist=1.0,
                          max_dist=4.0)
    calc = calculator(write_mlip2(tmp_path / "p.mtp", pot), [1])
    at_cut = Structure([1, 1], [[2.0, 2.0, 2.0], [6.0, 2.0, 2.0]], np.eye(3) * 20)
    row = calc.compute(**batch_of(at_cut))
    np.testing.assert_array_equal(row[:, 1:], 0.0)
    np.testing.assert_array_equal(row[:, 0], 1.0)


def test_properties_and_optional_header(tmp_path):
    pot = small_potential(min_dist=0.75, max_dist=5.25)
    path = write_mlip2(tmp_path / "p.mtp", pot, potential_name="water_16", potential_tag="tag x",
                       newline="\r\n")
    calc = calculator(path, [8, 1])
    assert calc.official_model and not calc.official_mlip4
    assert calc.official_format == "MLIP-2"
    assert calc.official_alpha_moment_mapping == pot["alpha_moment_mapping"]
    assert (calc.official_min_dist, calc.official_max_dist) == (0.75, 5.25)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.official_radial_basis_type == "RBChebyshev"
    assert calc.feature_count == len(pot["alpha_moment_mapping"]) + 1
    calc.close()
    assert calc.closed() and calc.official_format == "MLIP-2"


@pytest.mark.parametrize("scaling,radial_scaling,factor", [(None, None, 1.0), (2.0, None, 2.0),
                                                           (None, 3.0, 3.0), (2.0, 3.0, 6.0)])
def test_scaling_factors_multiply(tmp_path, mixed, scaling, radial_scaling, factor):
    pot = small_potential()
    base = calculator(write_mlip2(tmp_path / "a.mtp", pot), [8, 1])
    scaled = calculator(write_mlip2(tmp_path / "b.mtp", pot, scaling=scaling,
                                    radial_scaling=radial_scaling), [8, 1])
    np.testing.assert_allclose(scaled.compute(**batch_of(mixed)),
                               reference_rows(mixed, [8, 1], pot, scaling=factor), rtol=1e-10)
    if factor == 1.0:
        np.testing.assert_array_equal(scaled.compute(**batch_of(mixed)),
                                      base.compute(**batch_of(mixed)))


@pytest.mark.parametrize("fmt", [
    dict(value_sep=";"), dict(value_sep=" | ", row_sep=" ; "), dict(newline="\r\n"),
    dict(tail=False), dict(potential_tag=""), dict(potential_tag="anything = at all {"),
])
def test_accepted_layouts(tmp_path, mixed, fmt):
    pot = small_potential()
    reference = calculator(write_mlip2(tmp_path / "a.mtp", pot), [8, 1]).compute(**batch_of(mixed))
    calc = calculator(write_mlip2(tmp_path / "b.mtp", pot, **fmt), [8, 1])
    np.testing.assert_array_equal(calc.compute(**batch_of(mixed)), reference)


def test_empty_times_table_and_truncated_tail(tmp_path, mixed):
    pot = small_potential(alpha_index_times=[])
    text = mlip2_text(pot, tail=False) + "species_coeffs = {0.1, \n moment_coeffs"
    calc = calculator(write_mlip2(tmp_path / "p.mtp", text=text), [8, 1])
    assert "alpha_index_times = {}" in text
    np.testing.assert_allclose(calc.compute(**batch_of(mixed)), reference_rows(mixed, [8, 1], pot),
                               rtol=1e-10)


def test_garbage_before_row_brace_and_negative_multiplicity(tmp_path, mixed):
    pot = small_potential()
    pot["alpha_index_times"][0] = (0, 1, -3, pot["alpha_index_times"][0][3])
    text = mlip2_text(pot).replace("alpha_index_basic = {{", "alpha_index_basic = { xy {")
    calc = calculator(write_mlip2(tmp_path / "p.mtp", text=text), [8, 1])
    np.testing.assert_allclose(calc.compute(**batch_of(mixed)), reference_rows(mixed, [8, 1], pot),
                               rtol=1e-10)


HEADER = "MTP\nversion = 1.1.0\n"


def replace(old, new, count=1):
    def edit(text):
        assert old in text, old
        return text.replace(old, new, count)
    return edit


def truncate_after(marker):
    return lambda text: text[:text.index(marker) + len(marker)]


BROKEN = [
    (lambda t: "", "file is not in MTP format"),
    (replace("MTP\n", "MTP \n"), "file is not in MTP format"),
    (lambda t: "\n" + t, "file is not in MTP format"),
    (lambda t: " " + t, "file is not in MTP format"),
    (lambda t: "MTP", "only MTP version 1.1.0 is supported"),
    (replace("version = 1.1.0", "version = 1.0.0"), "only MTP version 1.1.0 is supported"),
    (replace("version = 1.1.0", "version=1.1.0"), "only MTP version 1.1.0 is supported"),
    (lambda t: HEADER, "missing potential header"),
    (lambda t: HEADER + "potential_name = x\n", "missing species_count"),
    (lambda t: HEADER + "potential_name x\n", "expected '='"),
    (lambda t: HEADER + "potential_name =", "could not read potential_name"),
    (lambda t: HEADER + "scaling = 2\n", "missing species_count"),
    (lambda t: HEADER + "scaling = two\n", "could not read scaling"),
    (replace("species_count = 2", "scaling=2\nspecies_count = 2"), "expected species_count"),
    (replace("species_count = 2", "scaling = 2\npotential_name = x\nspecies_count = 2"),
     "expected species_count"),
    (replace("species_count = 2", "potential_tag = x\nspecies_count = 2"), "expected species_count"),
    (replace("species_count = 2", "species_count = 0"), "species_count must be positive"),
    (replace("species_count = 2", "species_count = two"), "could not read species_count"),
    (replace("species_count = 2", "species_count = 99999999999"), "could not read species_count"),
    (truncate_after("species_count = 2"), "missing radial_basis_type"),
    (lambda t: HEADER + "species_count = 1\npotential_tag = x", "missing radial_basis_type"),
    (replace("species_count = 2", "species_count = 2\nscaling = 2"), "expected radial_basis_type"),
    (replace("radial_basis_type = RBChebyshev", "radial_basis_type = RBShapeev"),
     "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (truncate_after("radial_basis_type ="), "could not read radial_basis_type"),
    (truncate_after("radial_basis_type = RBChebyshev"), "missing radial basis parameters"),
    (lambda t: truncate_after("radial_basis_type = RBChebyshev")(t) + "\nscaling = 2",
     "missing min_dist"),
    (lambda t: truncate_after("radial_basis_type = RBChebyshev")(t) + "\nscaling = x",
     "could not read radial basis scaling"),
    (replace("\tmin_dist", "\tpotential_name = x\n\tmin_dist"), "expected min_dist"),
    (replace("\tmax_dist", "\tscaling = 2\n\tmax_dist"), "expected 'max_dist'"),
    (replace("min_dist = 1.0", "min_dist = 4.6"), "invalid radial basis parameters"),
    (replace("min_dist = 1.0", "min_dist = -0.5"), "invalid radial basis parameters"),
    (replace("min_dist = 1.0", "min_dist = 4.5"), "invalid radial basis parameters"),
    (replace("max_dist = 4.5", "max_dist = nan"), "could not read max_dist"),
    (replace("max_dist = 4.5", "max_dist = 1e999"), "could not read max_dist"),
    (replace("radial_basis_size = 3", "radial_basis_size = 0"), "invalid radial basis parameters"),
    (replace("radial_funcs_count = 2", "radial_funcs_count = 0"),
     "radial_funcs_count must be positive"),
    (replace("radial_coeffs", "radial_coeffs ="), "unexpected radial coefficient block ="),
    (truncate_after("0-0"), "could not read radial coefficients opening brace"),
    (replace("radial_coeffs", "radial_coefs"), "expected 'radial_coeffs'"),
    (truncate_after("radial_coeffs"), "could not read radial species pair"),
    (lambda t: t.replace("0-1", "@").replace("1-0", "0-1").replace("@", "1-0"),
     "unexpected radial coefficient block 1-0"),
    (replace("0-0", "0_0"), "unexpected radial coefficient block 0_0"),
    (replace("\t\t\t{", "\t\t\t("), "expected opening brace for radial coefficients"),
    (replace("}\n\t\t\t{", ", 0.5}\n\t\t\t{"), "expected closing brace for radial coefficients"),
    (lambda t: t.replace("}\n\t\t\t{", "\n\t\t\t{", 1),
     "expected closing brace for radial coefficients"),
    (replace("\t\t\t{", "\t\t\t{x"), "could not read radial coefficients value"),
    (lambda t: truncate_after("\t\t\t{")(t) + "0.5,", "could not read radial coefficients value"),
    (lambda t: truncate_after("\t\t\t{")(t) + "0.5", "could not read radial coefficients separator"),
    (replace("alpha_moments_count = 10", "alpha_moments_count = 0"), "alpha counts must be positive"),
    (replace("alpha_moments_count = 10", "alpha_moments_count = 0 #"),
     "expected 'alpha_index_basic_count'"),
    (replace("alpha_index_basic_count = 8", "alpha_index_basic_count = 0"),
     "alpha counts must be positive"),
    # More basic rows than moments: the format's own checks come first (here the times
    # targets 8 and 9 lie outside seven moments) ...
    (replace("alpha_moments_count = 10", "alpha_moments_count = 7"),
     "alpha_index_times contains an out-of-range value"),
    (lambda t: t.replace("alpha_moments_count = 10", "alpha_moments_count = 7").replace(
        "{1, 1, 1, 8}, {5, 2, 2, 9}", "{1, 1, 1, 6}, {5, 2, 2, 5}").replace(
        "alpha_moment_mapping = {0, 8, 9}", "alpha_moment_mapping = {0, 6, 9}"),
     "alpha_moment_mapping contains an out-of-range value"),
    # ... and a file that passes them is still refused: its eighth basic moment has no entry.
    (lambda t: t.replace("alpha_moments_count = 10", "alpha_moments_count = 7").replace(
        "{1, 1, 1, 8}, {5, 2, 2, 9}", "{1, 1, 1, 6}, {5, 2, 2, 5}").replace(
        "alpha_moment_mapping = {0, 8, 9}", "alpha_moment_mapping = {0, 6, 5}"),
     "alpha_index_basic_count exceeds alpha_moments_count"),
    (replace("alpha_index_basic =", "alpha_index_basic :"), "expected '='"),
    (replace("alpha_index_basic =", "alpha_index_basic:"), "expected 'alpha_index_basic'"),
    (replace("alpha_index_basic = {", "alpha_index_basic = ["),
     "expected opening brace for alpha_index_basic"),
    (replace("{0, 0, 0, 0}", "{0, 0, 0, 0, 1}"), "expected row closing brace for alpha_index_basic"),
    (replace("{0, 0, 0, 0}", "{0, 0, x, 0}"), "could not read alpha_index_basic value"),
    (replace("{0, 0, 0, 0}", "{0, 0, 0}"), "could not read alpha_index_basic value"),
    (truncate_after("alpha_index_basic = {"), "could not read alpha_index_basic row"),
    (truncate_after("alpha_index_basic = {{0,"), "could not read alpha_index_basic value"),
    (truncate_after("alpha_index_basic = {{0"), "could not read alpha_index_basic separator"),
    (truncate_after("alpha_index_basic = {{0, 0, 0, 0"),
     "could not read alpha_index_basic row closing brace"),
    (truncate_after("alpha_index_basic = {{0, 0, 0, 0}"),
     "could not read alpha_index_basic row separator"),
    # Without a row separator the next row's "{" is consumed as the separator, so the rows
    # shift by one: the last row is looked for in the times table, whose "{{" puts a "{" where
    # a value should be.
    (lambda t: t.replace("}, {", "}{", 1), "could not read alpha_index_basic value"),
    (replace("}}\nalpha_index_times_count", "}]\nalpha_index_times_count"),
     "expected closing brace for alpha_index_basic"),
    (replace("alpha_index_times_count = 2", "alpha_index_times_count = -1"),
     "alpha_index_times_count must not be negative"),
    (replace("alpha_index_times_count = 2", "alpha_index_times_count = 0"),
     "expected closing brace for alpha_index_times"),
    (replace("alpha_scalar_moments = 3", "alpha_scalar_moments = 0"),
     "alpha_scalar_moments must be positive"),
    (replace("alpha_scalar_moments = 3", "alpha_scalar_moments = 4"),
     "could not read alpha_moment_mapping value"),
    (replace("alpha_scalar_moments = 3", "alpha_scalar_moments = 2"),
     "expected closing brace for alpha_moment_mapping"),
    (replace("alpha_moment_mapping = ", "alpha_moment_mapping "), "expected '='"),
    (replace("alpha_moment_mapping = {", "alpha_moment_mapping = "),
     "expected opening brace for alpha_moment_mapping"),
    (truncate_after("alpha_moment_mapping = {"), "could not read alpha_moment_mapping value"),
    (replace("{0, 0, 0, 0}", "{2, 0, 0, 0}"), "alpha_index_basic contains an out-of-range value"),
    (replace("{0, 0, 0, 0}", "{0, 0, -1, 0}"), "alpha_index_basic contains an out-of-range value"),
    (lambda t: t.replace("alpha_index_times = {{", "alpha_index_times = {{10, "),
     "expected row closing brace for alpha_index_times"),
    (lambda t: t[:t.index("alpha_index_times = ")] + "alpha_index_times = {{0, 0, 1, 10}, "
     "{0, 0, 1, 9}}\n" + t[t.index("alpha_scalar_moments"):],
     "alpha_index_times contains an out-of-range value"),
    (lambda t: t[:t.index("alpha_moment_mapping = ")] + "alpha_moment_mapping = {1, 10, 2}\n",
     "alpha_moment_mapping contains an out-of-range value"),
    (lambda t: t[:t.index("alpha_moment_mapping = ")] + "alpha_moment_mapping = {1, -1, 2}\n",
     "alpha_moment_mapping contains an out-of-range value"),
    (lambda t: t.replace("species_count = 2", "scaling = 1e300\nspecies_count = 2").replace(
        "\tmin_dist", "\tscaling = 1e300\n\tmin_dist"), "scaling must be finite"),
]


def fixed_text():
    pot = small_potential()
    pot["alpha_index_basic"] = [(0, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1),
                                (1, 0, 0, 0), (1, 1, 0, 0), (1, 0, 1, 0), (1, 0, 0, 1)]
    pot["alpha_moments_count"] = 10
    pot["alpha_index_times"] = [(1, 1, 1, 8), (5, 2, 2, 9)]
    pot["alpha_moment_mapping"] = [0, 8, 9]
    pot["min_dist"], pot["max_dist"] = 1.0, 4.5
    return mlip2_text(pot)


def test_fixed_text_is_valid(tmp_path):
    assert calculator(write_mlip2(tmp_path / "p.mtp", text=fixed_text()), [8, 1]).feature_count == 4


@pytest.mark.parametrize("edit,detail", BROKEN)
def test_reader_messages(tmp_path, edit, detail):
    path = write_mlip2(tmp_path / "broken.mtp", text=edit(fixed_text()))
    with pytest.raises(ValueError) as info:
        calculator(path, [8, 1])
    assert str(info.value) == f"invalid MLIP-2 MTP potential '{path}': {detail}"


def test_crlf_everywhere_is_accepted(tmp_path, mixed):
    text = fixed_text()
    lf = calculator(write_mlip2(tmp_path / "a.mtp", text=text), [8, 1])
    crlf = calculator(write_mlip2(tmp_path / "b.mtp", text=text.replace("\n", "\r\n")), [8, 1])
    np.testing.assert_array_equal(lf.compute(**batch_of(mixed)), crlf.compute(**batch_of(mixed)))


def test_missing_file(tmp_path):
    path = str(tmp_path / "absent.mtp")
    with pytest.raises(ValueError, match=r"^invalid MLIP-2 MTP potential '.*absent\.mtp': cannot open file$"):
        calculator(path, [1])


@pytest.mark.parametrize("text,message", [
    ("{\"a\": 1}", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    ("  \n [\"PairDescriptorPot\", {}]", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    ("{", "invalid MLIP-4 JSON at byte 1: expected '\"'"),
    ("[", "invalid MLIP-4 JSON at byte 1: unexpected end of input"),
])
def test_json_files_go_to_the_mlip4_reader(tmp_path, text, message):
    path = write_mlip2(tmp_path / "looks_like.mtp", text=text)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        calculator(path, [1])


def test_species_count_must_match(tmp_path, mixed):
    calc = calculator(write_mlip2(tmp_path / "p.mtp", text=fixed_text()), [8, 1, 6])
    with pytest.raises(ValueError, match="^MLIP-2 potential species_count does not match calculator species$"):
        calc.compute(**batch_of(mixed))
    calc = calculator(write_mlip2(tmp_path / "p.mtp", text=fixed_text()), [8])
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**batch_of(mixed))


def peak_rss_growth(fn):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0


@pytest.mark.parametrize("edit,detail", [
    (replace("species_count = 2", "species_count = 2000000000"),
     "radial coefficient table is too large"),
    (lambda t: t.replace("species_count = 2", "species_count = 1").replace(
        "radial_basis_size = 3", "radial_basis_size = 2000000000").replace(
        "radial_funcs_count = 2", "radial_funcs_count = 3"),
     "could not read radial coefficients value"),
    (replace("alpha_index_basic_count = 8", "alpha_index_basic_count = 2000000000"),
     "could not read alpha_index_basic value"),
    (lambda t: t.replace("alpha_moments_count = 10", "alpha_moments_count = 2147483647").replace(
        "alpha_index_basic_count = 8", "alpha_index_basic_count = 2147483647"),
     "could not read alpha_index_basic value"),
    (replace("alpha_scalar_moments = 3", "alpha_scalar_moments = 2147483647"),
     "could not read alpha_moment_mapping value"),
])
def test_sizes_from_the_file_never_allocate_blindly(tmp_path, edit, detail):
    path = write_mlip2(tmp_path / "huge.mtp", text=edit(fixed_text()))

    def load():
        with pytest.raises(ValueError) as info:
            calculator(path, [8, 1])
        assert str(info.value) == f"invalid MLIP-2 MTP potential '{path}': {detail}"

    assert peak_rss_growth(load) < 64


def test_huge_moment_count_computes_in_small_memory(tmp_path, mixed):
    text = fixed_text()
    small = calculator(write_mlip2(tmp_path / "a.mtp", text=text), [8, 1])
    huge = calculator(write_mlip2(tmp_path / "b.mtp", text=text.replace(
        "alpha_moments_count = 10", "alpha_moments_count = 2000000000")), [8, 1])
    rows = []
    assert peak_rss_growth(lambda: rows.append(huge.compute(**batch_of(mixed)))) < 64
    np.testing.assert_array_equal(rows[0], small.compute(**batch_of(mixed)))


@pytest.mark.parametrize("powers", ["2000000000, 0, 0", "2147483647, 2147483647, 2147483647"])
def test_huge_powers_compute_in_small_memory(tmp_path, powers):
    # x^a y^b z^c / d^(a+b+c) with exponents in the billions: for a neighbour along (1, 1, 1)
    # at 1.5 A every component is below 1 and d above 1, so the term is 0 / inf = 0, and the
    # other moments are those of the unchanged potential.
    text = fixed_text()
    edited = text.replace("{1, 1, 0, 0}", "{1, " + powers + "}")
    dimer = Structure([8, 1], [[3.0, 3.0, 3.0], np.array([3.0, 3.0, 3.0]) + 1.5 / np.sqrt(3)],
                      np.eye(3) * 20)
    small = calculator(write_mlip2(tmp_path / "a.mtp", text=text), [8, 1])
    huge = calculator(write_mlip2(tmp_path / "b.mtp", text=edited), [8, 1])
    rows = []
    assert peak_rss_growth(lambda: rows.append(huge.compute(**batch_of(dimer)))) < 64
    want = small.compute(**batch_of(dimer))
    # moment 5 (the edited row) feeds mapped moment 9 = 2 m5 m2: zero now
    assert np.all(want[:, 3] != 0.0)
    np.testing.assert_array_equal(rows[0][:, :3], want[:, :3])
    np.testing.assert_array_equal(rows[0][:, 3], 0.0)


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs an endless file")
def test_endless_file_without_newline_fails_in_small_memory():
    def load():
        with pytest.raises(ValueError, match="^invalid MLIP-2 MTP potential '/dev/zero': "
                                             "file is not in MTP format$"):
            calculator("/dev/zero", [1])

    assert peak_rss_growth(load) < 64


def test_huge_powers_of_unit_components_keep_their_sign(tmp_path):
    # Neighbours at exactly 1 A along -x and +x: x^a / d^a is (+-1)^a, odd and even exponents in
    # the billions included.
    pot = small_potential(alpha_index_basic=[(0, 0, 0, 0), (0, 2000000001, 0, 0),
                                             (1, 2000000000, 0, 0), (1, 1, 0, 2147483646)],
                          alpha_moments_count=4, alpha_index_times=[],
                          alpha_moment_mapping=[0, 1, 2, 3])
    dimer = Structure([8, 1], [[3.0, 3.0, 3.0], [2.0, 3.0, 3.0]], np.eye(3) * 20)
    calc = calculator(write_mlip2(tmp_path / "p.mtp", pot), [8, 1])
    got = calc.compute(**batch_of(dimer))
    want = reference_rows(dimer, [8, 1], pot)
    assert np.all(want[:, 1:3] != 0.0) and np.all(want[:, 4] == 0.0)
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=0)


@pytest.mark.timeout(10)
@pytest.mark.parametrize("direction", [(1.0, 0.0, 0.0), (0.6, 0.0, -0.8)])
def test_huge_power_of_a_value_within_rounding_of_one_returns_promptly(tmp_path, direction):
    # A neighbour at 0.9999999 A: x and d stay within rounding of 1 for billions of chained
    # multiplications, so only powering by squaring keeps the cost per pair O(log exponent).
    pot = small_potential(alpha_index_basic=[(0, 0, 0, 0), (0, 2147483647, 0, 0), (1, 65, 0, 64)],
                          alpha_moments_count=3, alpha_index_times=[],
                          alpha_moment_mapping=[0, 1, 2])
    dimer = Structure([8, 1], [[3.0, 3.0, 3.0], np.array([3.0, 3.0, 3.0]) + 0.9999999 * np.array(direction)],
                      np.eye(3) * 20)
    got = calculator(write_mlip2(tmp_path / "p.mtp", pot), [8, 1]).compute(**batch_of(dimer))
    want = reference_rows(dimer, [8, 1], pot)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-300)


def test_undecodable_block_label_is_escaped_in_the_message(tmp_path):
    # The message quotes the file's token; bytes that are not UTF-8 are written as \xNN.
    path = tmp_path / "bytes.mtp"
    path.write_bytes(fixed_text().encode().replace(b"0-0", b"0\xff0", 1))
    with pytest.raises(ValueError) as err:
        calculator(path, [8, 1])
    assert str(err.value) == f"invalid MLIP-2 MTP potential '{path}': unexpected radial coefficient block 0\\xff0"


@pytest.mark.parametrize("token", [b"species_count", b"RBChebyshev"])
def test_a_token_without_an_end_is_refused_after_a_bounded_read(tmp_path, token):
    # 1 MiB without white space (NUL bytes, as from a device or binary junk) in place of a
    # keyword or a name: refused after 64 KiB, the message quoting the token's start as \xNN
    path = tmp_path / "junk.mtp"
    path.write_bytes(fixed_text().encode().replace(token, b"\x00" * (1 << 20), 1))
    with pytest.raises(ValueError) as err:
        calculator(path, [8, 1])
    assert str(err.value) == (f"invalid MLIP-2 MTP potential '{path}': token longer than 65536 bytes: "
                              + "\\x00" * 50 + "...")
