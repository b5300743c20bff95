"""NEP model files: accepted forms, parameter counts, and every reader message."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.nep_model_writer import nep_model_lines, write_lines, write_nep_model
from helpers.nep_reference import nep_reference, radial_functions
from helpers.sanitizer import needs_address_space_limit
from veltrane.structures import Structure


def load(path, num_threads=0):
    options = dc.NepOptions()
    options.model_path = str(path)
    options.num_threads = num_threads
    return dc.NepCalculator(options)


def edited(lines, prefix, replacement):
    """Replace the first line starting with ``prefix`` (None deletes it)."""
    out = list(lines)
    index = next(k for k, line in enumerate(out) if line.startswith(prefix))
    if replacement is None:
        del out[index]
    else:
        out[index] = replacement
    return out


def probe():
    """A small two-element structure that exercises every descriptor component."""
    rng = np.random.default_rng(11)
    cell = np.array([[4.6, 0.0, 0.0], [0.7, 4.4, 0.0], [-0.5, 0.3, 4.9]])
    return Structure([14, 8, 8, 14, 8], rng.uniform(0, 1, (5, 3)) @ cell, cell)


# ---------------------------------------------------------------------------------------------
# Accepted forms


def test_options_defaults_and_missing_file(tmp_path):
    options = dc.NepOptions()
    assert options.model_path == "" and options.num_threads == 0
    with pytest.raises(RuntimeError) as err:
        dc.NepCalculator(options)
    assert str(err.value) == "could not open NEP model: "
    missing = tmp_path / "absent.txt"
    with pytest.raises(RuntimeError) as err:
        load(missing)
    assert str(err.value) == f"could not open NEP model: {missing}"
    with pytest.raises(RuntimeError) as err:
        load(tmp_path)  # a directory opens but cannot be read as a model
    assert str(err.value) == f"could not open NEP model: {tmp_path}"


def test_per_type_cutoff_example(tmp_path):
    """nep4 2 Si O with 'cutoff 6 4 5 3.5 30 30': the model keeps the largest per-type cutoffs
    and a pair uses the mean of its two types' cutoffs: Si-Si 6 / 4, Si-O 5.5 / 3.75,
    O-O 5 / 3.5 (radial / angular)."""
    lines, _ = nep_model_lines(elements=("Si", "O"), cutoffs=[(6, 4), (5, 3.5)],
                               n_max=(2, 2), basis_size=(3, 3), l_max=2)
    lines[1] = "cutoff 6 4 5 3.5 30 30"
    calc = load(write_lines(tmp_path / "nep.txt", lines))
    assert calc.radial_cutoff == 6.0 and calc.angular_cutoff == 4.0
    assert calc.species == [14, 8]
    assert calc.model_path == str(tmp_path / "nep.txt")
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (2, 2, 2)
    assert calc.feature_count == 3 + 2 * 3

    # A dimer far from its periodic images: which parts see the neighbour at distance d.
    def parts(z1, z2, d):
        s = Structure([z1, z2], [[0, 0, 0], [d, 0, 0]], np.eye(3) * 30.0)
        row = calc.compute(**s.batch())[0]
        return bool(np.any(row[:3] != 0)), bool(np.any(row[3:] != 0))

    for z1, z2, rc_radial, rc_angular in [(14, 14, 6.0, 4.0), (14, 8, 5.5, 3.75),
                                          (8, 14, 5.5, 3.75), (8, 8, 5.0, 3.5)]:
        assert parts(z1, z2, rc_radial - 1e-3) == (True, False)
        assert parts(z1, z2, rc_radial) == (False, False)          # strict comparison
        assert parts(z1, z2, rc_angular - 1e-3) == (True, True)
        assert parts(z1, z2, rc_angular + 1e-3) == (True, False)


def test_equivalent_spellings_give_identical_descriptors(tmp_path):
    """The short cutoff form, a ZBL line, comments, blank lines, trailing numbers and a header
    suffix (nep4_xyz reads as version 4) change nothing."""
    base_kwargs = dict(elements=("Si", "O", "Na"), cutoffs=(5.0, 4.0), n_max=(3, 2),
                       basis_size=(4, 5), l_max=3, flags=(1, 0, 1))
    lines, _ = nep_model_lines(**base_kwargs)
    reference = load(write_lines(tmp_path / "base.txt", lines)).compute(**probe().batch())

    per_type = edited(lines, "cutoff", "cutoff 5 4 5.0 4.0 5 4 30 60")
    zbl = lines[:1] + ["zbl 0.7 1.4"] + lines[1:]
    commented = ["# trained by hand", lines[0] + "  # header", ""] + \
        [line + " # c" for line in lines[1:6]] + ["   ", "#"] + lines[6:]
    trailing = lines + ["1.5 2.5 3.5"]
    suffixed = [lines[0].replace("nep4", "nep4_xyz", 1)] + lines[1:]
    crlf_tabs = [line.replace(" ", "\t") + "\r" for line in lines]
    for k, variant in enumerate([per_type, zbl, commented, trailing, suffixed, crlf_tabs]):
        calc = load(write_lines(tmp_path / f"v{k}.txt", variant))
        assert np.array_equal(calc.compute(**probe().batch()), reference)


@pytest.mark.parametrize("version, ann", [(3, (6, 0)), (4, (6, 0)), (5, (6, 0)), (4, (5, 3))])
def test_parameter_counts_per_version(tmp_path, version, ann):
    """Exactly network + 1 + coefficients + scalers values are needed: one fewer is truncated,
    and the descriptors read the coefficients from behind the network block."""
    kwargs = dict(version=version, ann=ann, elements=("O", "Si"), n_max=(2, 1),
                  basis_size=(3, 2), l_max=2, flags=(0, 1))
    lines, params = nep_model_lines(**kwargs)
    values = " ".join(lines[6:]).split()
    assert len(values) == params["n_values"]
    calc = load(write_lines(tmp_path / "full.txt", lines[:6] + [" ".join(values)]))
    assert calc.feature_count == params["dimension"] == 3 + 3 * 2
    # The coefficients sit behind the network block and the unused value...
    s = probe()
    row = calc.compute(**s.batch())
    radial, three_body = nep_reference(s, params)
    np.testing.assert_allclose(row[:, :3], radial * params["scalers"][:3], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(row[:, 3:7], three_body.reshape(len(s), -1) * params["scalers"][3:7],
                               rtol=1e-10, atol=1e-12)
    # ... and the last D values are the scalers: a row scales exactly with them.
    doubled = lines[:6] + [" ".join(values[:-params["dimension"]] +
                                    [repr(2.0 * float(v)) for v in values[-params["dimension"]:]])]
    assert np.array_equal(load(write_lines(tmp_path / "d.txt", doubled)).compute(**s.batch()),
                          2.0 * row)
    with pytest.raises(ValueError) as err:
        load(write_lines(tmp_path / "short.txt", lines[:6] + [" ".join(values[:-1])]))
    assert str(err.value) == "NEP model parameter block is truncated"


def test_flags_and_block_count(tmp_path):
    """'l_max 4 2 1': any non-zero integer sets a flag; 4 + 2 angular blocks. Up to six flags
    are read; l_max 0 with n_max angular large is fine while the dimension stays <= 256."""
    lines, _ = nep_model_lines(n_max=(4, 4), basis_size=(2, 2), l_max=4, flags=(2, 1))
    assert load(write_lines(tmp_path / "a.txt", lines)).feature_count == 5 + 6 * 5
    lines, _ = nep_model_lines(n_max=(1, 1), basis_size=(2, 2), l_max=1,
                               flags=(-3, 0, 7, 0, 0, 1))
    assert load(write_lines(tmp_path / "b.txt", lines)).feature_count == 2 + 4 * 2
    lines, _ = nep_model_lines(elements=("H",), n_max=(255, 3), basis_size=(0, 0), l_max=0,
                               flags=(0, 0), ann=(1, 0))
    assert load(write_lines(tmp_path / "c.txt", lines)).feature_count == 256


def test_repeated_element_uses_first_type(tmp_path):
    """'nep4 2 Si Si': the species list keeps both, an Si atom takes type 0."""
    params = write_nep_model(tmp_path / "m.txt", elements=("Si", "Si"), cutoffs=[(5, 4), (3, 2)],
                             n_max=(2, 1), basis_size=(2, 2), l_max=1)
    calc = load(params["path"])
    assert calc.species == [14, 14]
    assert calc.radial_cutoff == 5.0
    s = Structure([14, 14], [[0, 0, 0], [4.5, 0, 0]], np.eye(3) * 20)
    row = calc.compute(**s.batch())[0]
    # Type (0, 0) pair with cutoff 5: q_n = sum_k c[n, k, 0, 0] f_k(4.5).
    expected = radial_functions(4.5, 5.0, params["radial"][:, :, 0, 0]) * params["scalers"][:3]
    np.testing.assert_allclose(row[:3], expected, rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# Broken files: every reader message


BASE, _ = nep_model_lines(elements=("Si", "O"), n_max=(2, 2), basis_size=(3, 3), l_max=2,
                          flags=(0, 0), ann=(4, 0))
V3, _ = nep_model_lines(version=3, n_max=(2, 2), basis_size=(3, 3), l_max=2, ann=(4, 0))
HOSTILE_T = " ".join(["H"] * 5800)

BROKEN = [
    # header
    ([], "invalid NEP model header"),
    (["# only comments", "   "], "invalid NEP model header"),
    (["nep4 1"], "invalid NEP model header"),
    (["pot4 1 H", "cutoff 5 4 1 1"], "invalid NEP model header"),
    (["nep 1 H"], "invalid NEP version: "),
    (["nepx 1 H"], "invalid NEP version: x"),
    (["nep6 1 H"], "unsupported NEP model version"),
    (["nep2_zbl 1 H"], "unsupported NEP model version"),
    (["nep4_spin 1 H"], "NepCalculator currently supports ordinary NEP descriptors only"),
    (["nep3_charge2 1 H"], "NepCalculator currently supports ordinary NEP descriptors only"),
    (["nep4_dipole 1 H"], "NepCalculator currently supports ordinary NEP descriptors only"),
    (["nep5_polarizability 1 H"], "NepCalculator currently supports ordinary NEP descriptors only"),
    (["nep4 two H He"], "invalid number of NEP atom types: two"),
    (["nep4 1x H"], "invalid number of NEP atom types: 1x"),
    (["nep4 99999999999 H"], "invalid number of NEP atom types: 99999999999"),
    (["nep4 0 H"], "NEP model header has an invalid atom type list"),
    (["nep4 -1 H"], "NEP model header has an invalid atom type list"),
    (["nep4 2 H"], "NEP model header has an invalid atom type list"),
    (["nep4 1 H He"], "NEP model header has an invalid atom type list"),
    (["nep4 2 Si si"], "unknown element in NEP model: si"),
    (["nep4 1 Am"], "unknown element in NEP model: Am"),
    # zbl and cutoff lines
    (["nep4 1 H"], "unexpected end of NEP model"),
    (["nep4 1 H", "zbl 1 2"], "unexpected end of NEP model"),
    (edited(BASE, "cutoff", "spin_cutoff 5 4 30 60"),
     "spin NEP descriptors are not supported by NepCalculator"),
    (edited(BASE, "cutoff", None), "NEP model is missing cutoff"),
    (edited(BASE, "cutoff", "cutoffs 5 4 30 60"), "NEP model is missing cutoff"),
    (edited(BASE, "cutoff", "cutoff 5 4 30"), "NEP cutoff line has an invalid number of values"),
    (edited(BASE, "cutoff", "cutoff 5 4 5 4 30"),
     "NEP cutoff line has an invalid number of values"),
    (edited(BASE, "cutoff", "cutoff 5 4 5 4 5 4 30 60"),
     "NEP cutoff line has an invalid number of values"),
    (edited(BASE, "cutoff", "cutoff five 4 30 60"), "invalid radial cutoff: five"),
    (edited(BASE, "cutoff", "cutoff 5 4,0 30 60"), "invalid angular cutoff: 4,0"),
    (edited(BASE, "cutoff", "cutoff 5 4 5 nan 30 60"), "invalid angular cutoff: nan"),
    (edited(BASE, "cutoff", "cutoff 1e999 4 30 60"), "invalid radial cutoff: 1e999"),
    (edited(BASE, "cutoff", "cutoff 5 0 30 60"), "NEP cutoffs must be positive"),
    (edited(BASE, "cutoff", "cutoff 5 4 -5 4 30 60"), "NEP cutoffs must be positive"),
    # n_max, basis_size, l_max
    (BASE[:2], "unexpected end of NEP model"),
    (edited(BASE, "n_max", "n_max 2"), "invalid NEP n_max line"),
    (edited(BASE, "n_max", "nmax 2 2"), "invalid NEP n_max line"),
    (edited(BASE, "n_max", "n_max 2 2 2"), "invalid NEP n_max line"),
    (edited(BASE, "n_max", "n_max 2.0 2"), "invalid radial n_max: 2.0"),
    (edited(BASE, "n_max", "n_max 2 0x2"), "invalid angular n_max: 0x2"),
    (BASE[:3], "unexpected end of NEP model"),
    (edited(BASE, "basis_size", "basis_size 3"), "invalid NEP basis_size line"),
    (edited(BASE, "basis_size", "basis 3 3"), "invalid NEP basis_size line"),
    (edited(BASE, "basis_size", "basis_size q 3"), "invalid radial basis size: q"),
    (edited(BASE, "basis_size", "basis_size 3 1e1"), "invalid angular basis size: 1e1"),
    (BASE[:4], "unexpected end of NEP model"),
    (edited(BASE, "l_max", "l_max 4 2"), "invalid NEP l_max line"),
    (edited(BASE, "l_max", "lmax 4 0 0"), "invalid NEP l_max line"),
    (edited(BASE, "l_max", "l_max four 0 0"), "invalid l_max: four"),
    (edited(BASE, "l_max", "l_max 9 0 0"), "NEP l_max must be in [0, 8]"),
    (edited(BASE, "l_max", "l_max -1 0 0"), "NEP l_max must be in [0, 8]"),
    (edited(BASE, "l_max", "l_max 2 0 y"), "invalid NEP angular flag: y"),
    (edited(BASE, "l_max", "l_max 2 0 0 0 0 0 z"), "invalid NEP angular flag: z"),
    # sizes
    (edited(BASE, "n_max", "n_max -1 2"), "invalid NEP descriptor dimensions"),
    (edited(BASE, "n_max", "n_max 2 -1"), "invalid NEP descriptor dimensions"),
    (edited(BASE, "basis_size", "basis_size -1 3"), "invalid NEP descriptor dimensions"),
    (edited(BASE, "basis_size", "basis_size 3 -2"), "invalid NEP descriptor dimensions"),
    (edited(BASE, "n_max", "n_max 254 0"), "invalid NEP descriptor dimensions"),   # 255 + 2
    (edited(BASE, "n_max", "n_max 2147483647 2147483647"), "invalid NEP descriptor dimensions"),
    # ANN line
    (BASE[:5], "unexpected end of NEP model"),
    (edited(BASE, "ANN", "ANN 4"), "invalid NEP ANN line"),
    (edited(BASE, "ANN", "ann 4 0"), "invalid NEP ANN line"),
    (edited(BASE, "ANN", "ANN x 0"), "invalid NEP first hidden layer size: x"),
    (edited(BASE, "ANN", "ANN 4 0.5"), "invalid NEP second hidden layer size: 0.5"),
    (edited(BASE, "ANN", "ANN 0 0"), "invalid NEP ANN sizes"),
    (edited(BASE, "ANN", "ANN 4 -1"), "invalid NEP ANN sizes"),
    (edited(V3, "ANN", "ANN 4 2"), "unsupported two-layer NEP model"),
    # parameters
    (BASE[:6], "NEP model parameter block is truncated"),
    (BASE + ["nan"], "invalid NEP parameter: nan"),
    (BASE + ["1 2 -inf"], "invalid NEP parameter: -inf"),
    (BASE[:8] + ["1e999"] + BASE[8:], "invalid NEP parameter: 1e999"),
    (BASE + ["1.0.0"], "invalid NEP parameter: 1.0.0"),
]


@pytest.mark.parametrize("lines, message", BROKEN, ids=[m for _, m in BROKEN])
def test_broken_file(tmp_path, lines, message):
    with pytest.raises(ValueError) as err:
        load(write_lines(tmp_path / "bad.txt", lines))
    assert str(err.value) == message


# Headers whose sizes would not fit in 64 bits: the reader must refuse them before counting
# (a wrapped count would let it read coefficients from the wrong place or past the block).
OVERFLOW = [
    (["nep4 5 H H H H H", "cutoff 5 4 1 1", "n_max 1 1", "basis_size 1 1", "l_max 1 0 0",
      "ANN 2147483647 2147483647", "1 2 3"], "NEP network parameter count is too large"),
    # The network count fits (2^64 - 44) but the whole block does not.
    (["nep4 4 H H H H", "cutoff 5 4 1 1", "n_max 1 1", "basis_size 1 1", "l_max 1 0 0",
      "ANN 2147483647 2147483642", " ".join(["1"] * 200)], "NEP parameter count is too large"),
    (["nep5 9 H H H H H H H H H", "cutoff 5 4 1 1", "n_max 1 1", "basis_size 1 1",
      "l_max 8 1 1 1 1 1 1", "ANN 2147483647 0"], None),  # fits: a truncation, not an overflow
    (["nep4 5 H H H H H", "cutoff 5 4 1 1", "n_max 0 2147483646", "basis_size 0 2147483646",
      "l_max 0 0 0", "ANN 1 0", "1 2 3"], "NEP angular coefficients is too large"),
    ([f"nep4 5800 {HOSTILE_T}", "cutoff 5 4 1 1", "n_max 255 0", "basis_size 2147483647 0",
      "l_max 0 0 0", "ANN 1 0", "1 2 3"], "NEP radial coefficients is too large"),
]


@pytest.mark.parametrize("lines, message", OVERFLOW)
def test_hostile_sizes(tmp_path, lines, message):
    path = write_lines(tmp_path / "hostile.txt", lines)
    if message is None:
        with pytest.raises(ValueError) as err:
            load(path)
        assert str(err.value) == "NEP model parameter block is truncated"
    else:
        with pytest.raises(OverflowError) as err:
            load(path)
        assert str(err.value) == message


# Messages quote file content; they reach Python as str, so bytes that are not UTF-8 are
# escaped (\xNN) instead of failing with UnicodeDecodeError.
QUOTED = [
    (b"cutoff \xff\xfe 4 30 60", "cutoff", "invalid radial cutoff: \\xff\\xfe"),
    (b"cutoff 5 4\x00 30 60", "cutoff", "invalid angular cutoff: 4\\x00"),
    (b"n_max 2 \xc3\xa9", "n_max", "invalid angular n_max: \u00e9"),          # valid UTF-8 stays
    (b"nep4 2 Si S\xed", "nep4", "unknown element in NEP model: S\\xed"),    # Latin-1 i-acute
    (b"nep4 2 Si \xed\xa0\x80", "nep4", "unknown element in NEP model: \\xed\\xa0\\x80"),  # a surrogate
]


@pytest.mark.parametrize("line, prefix, message", QUOTED)
def test_undecodable_bytes_in_quoted_tokens_are_escaped(tmp_path, line, prefix, message):
    lines = [x.encode() for x in BASE]
    index = next(k for k, x in enumerate(BASE) if x.startswith(prefix))
    lines[index] = line
    path = tmp_path / "bytes.txt"
    path.write_bytes(b"\n".join(lines) + b"\n")
    with pytest.raises(ValueError) as err:
        load(path)
    assert str(err.value) == message


def test_a_huge_bad_token_is_quoted_in_part(tmp_path):
    path = tmp_path / "long.txt"
    path.write_text("\n".join(edited(BASE, "cutoff", "cutoff " + "x" * 100000 + " 4 30 60")) + "\n")
    with pytest.raises(ValueError) as err:
        load(path)
    assert str(err.value) == "invalid radial cutoff: " + "x" * 200 + "..."


# ---------------------------------------------------------------------------------------------
# Reading in bounded memory: the header is checked before anything else is read, and what is
# held is bounded by what the header declares, whatever the file holds.

MEMORY_LIMIT_SCRIPT = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
import _descriptor_cpp as dc
options = dc.NepOptions()
options.model_path = sys.argv[1]
try:
    calc = dc.NepCalculator(options)
    print("loaded", calc.feature_count)
except Exception as error:
    print(type(error).__name__, error)
"""


def load_under_memory_limit(path):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", MEMORY_LIMIT_SCRIPT, str(path)], capture_output=True,
                          text=True, timeout=100)
    return done.stdout.strip() or done.stderr


def junk_file(tmp_path, first_lines, megabytes, binary=False):
    """first_lines, then megabytes of random bytes (binary) or of short words (text)."""
    path = tmp_path / "junk.txt"
    rng = np.random.default_rng(5)
    with open(path, "wb") as out:
        out.write(first_lines)
        for _ in range(megabytes):
            out.write(rng.integers(0, 256, 1 << 20, dtype=np.uint8).tobytes() if binary
                      else b"ab cd ef gh\n" * ((1 << 20) // 12))
    return path


@needs_address_space_limit
@pytest.mark.timeout(120)
@pytest.mark.parametrize("source", ["/dev/zero", "/dev/urandom", "junk"])
def test_files_that_are_no_model_fail_at_the_header_in_bounded_memory(tmp_path, source):
    # /dev/zero is one endless line, /dev/urandom endless binary, and a 64 MB text file whose
    # first line is not a header would be 22 million tokens. Under a 512 MB address-space limit
    # each fails at once with the header message (not MemoryError, nor "could not open").
    import os
    if source.startswith("/dev/") and not os.path.exists(source):
        pytest.skip(f"needs {source}")
    if source == "junk":
        source = junk_file(tmp_path, b"this is not a NEP model\n", 64)
    assert load_under_memory_limit(source) == "ValueError invalid NEP model header"


@needs_address_space_limit
@pytest.mark.timeout(120)
def test_a_model_followed_by_much_data_is_read_in_bounded_memory(tmp_path):
    # A valid model followed by 12 million extra numbers (as a list of tokens they would not
    # fit under the limit) loads: the extra values are checked and dropped as they stream past.
    path = tmp_path / "long_tail.txt"
    with open(path, "w") as out:
        out.write("\n".join(BASE) + "\n")
        line = " ".join(["0.125"] * 1000) + "\n"
        for _ in range(12000):
            out.write(line)
    assert load_under_memory_limit(path) == f"loaded {load(write_lines(tmp_path / 'base.txt', BASE)).feature_count}"


@needs_address_space_limit
@pytest.mark.timeout(120)
def test_junk_after_a_valid_header_is_a_bad_parameter(tmp_path):
    path = junk_file(tmp_path, ("\n".join(BASE[:6]) + "\n").encode(), 32, binary=True)
    message = load_under_memory_limit(path)
    assert message.startswith("ValueError invalid NEP parameter: ")
