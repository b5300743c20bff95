"""MLIP-4 JSON reading: every parser message with its byte offset, the document layout and
radial-basis messages, the bounds on hostile basis functions, and a bounded fuzz run of mutated
documents that must never crash, hang or exhaust memory."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.sanitizer import measures_peak_memory
from helpers.mlip4_writer import potential, write_mlip4


def construct(path, species=(1,)):
    o = dc.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    return dc.MtpCalculator(o)


def load_text(tmp_path, text, species=(1,)):
    return construct(write_mlip4(tmp_path / "p.json", text=text), species)


def parse_error(offset, detail):
    return "^" + re.escape(f"invalid MLIP-4 JSON at byte {offset}: {detail}") + "$"


# The loader routes a file to this reader when its first non-blank byte is '{' or '['.
@pytest.mark.parametrize("text,offset,detail", [
    ("[", 1, "unexpected end of input"),
    ("{} x", 3, "trailing characters"),
    ('{"a" 1}', 5, "expected ':'"),
    ("[1 2]", 3, "expected ','"),
    ('{"a": 1 "b": 2}', 8, "expected ','"),
    ('{"a": 1,}', 8, "expected '\"'"),
    ("{1: 2}", 1, "expected '\"'"),
    ("[tru]", 1, "invalid literal"),
    ("[nul, 1]", 1, "invalid literal"),
    ("[falsey]", 6, "expected ','"),
    ('["abc', 5, "unterminated string"),
    ('["a\\', 4, "unterminated string escape"),
    ('["\\x"]', 4, "invalid string escape"),
    ('["\\u12', 4, "short unicode escape"),
    ('["\\u12"]', 8, "unterminated string"),  # the four bytes after u are not inspected
    ("[1e999]", 6, "invalid number"),
    ("[-1e400]", 7, "invalid number"),
    ("[-]", 2, "invalid number"),
    ("[.]", 2, "invalid number"),
    ("[1e]", 3, "invalid number"),
    ("[e5]", 3, "invalid number"),
    ("[0x10]", 2, "expected ','"),
    ("[inf]", 1, "expected a number"),
    ("[ , ]", 2, "expected a number"),
    ("{\"a\": }", 6, "expected a number"),
    ("  [\n\t1,", 7, "unexpected end of input"),
    ("[" * 1001 + "]" * 1001, 1000, "arrays and objects nested deeper than 1000 levels"),
    ('{"a": ' * 1001 + "1" + "}" * 1001, 6000, "arrays and objects nested deeper than 1000 levels"),
])
def test_parse_errors(tmp_path, text, offset, detail):
    with pytest.raises(ValueError, match=parse_error(offset, detail)):
        load_text(tmp_path, text)


@pytest.mark.parametrize("text", [
    "[" * 1000 + "]" * 1000,                       # the deepest accepted nesting
    '["\\u00e9\\"\\/\\b\\f\\n\\r\\t", +1.5, 00.5e+1, 1., .5, -0, 1e-400, true, false, null]',
    '{"x": 1, "x": "second", "\\u0041": []}',      # repeated key: first wins
])
def test_valid_documents_reach_the_layout_check(tmp_path, text):
    with pytest.raises(ValueError, match=r"^MLIP-4 potential JSON must be an object or \[class, "
                                         r"object\]$|^MLIP-4 JSON is missing key "
                                         r"'pair_descriptor_pot'$"):
        load_text(tmp_path, text)


def good(**changes):
    """A valid single-species potential as Python objects, with some members replaced
    (a value of None removes the member)."""
    doc = potential([([0], [[0]]), ([0, 0], [[1, 1], [1, 1]])],
                    radial=("RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": 4.0}))
    pot = doc["pair_descriptor_pot"]
    for key, value in changes.items():
        target = pot["mtp_basis"] if key in ("is_orth", "basis_functions") else pot
        if value is None:
            del target[key]
        else:
            target[key] = value
    return doc


CHEB = "RadialBasisChebyshev"


@pytest.mark.parametrize("doc,kind,message", [
    ([1, 2], ValueError, "MLIP-4 potential JSON must be an object or [class, object]"),
    (["a", {}, {}], ValueError, "MLIP-4 potential JSON must be an object or [class, object]"),
    ([1, {}], ValueError, "MLIP-4 potential JSON must be an object or [class, object]"),
    ({}, ValueError, "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    (good(mtp_basis=None), ValueError, "MLIP-4 JSON is missing key 'mtp_basis'"),
    (good(species_order=None), ValueError, "MLIP-4 JSON is missing key 'species_order'"),
    (good(species_order=["a"]), ValueError, "MLIP-4 JSON value is not a finite number"),
    (good(species_order=[1.5]), ValueError, "MLIP-4 JSON value is not an integer"),
    (good(species_order=[2 ** 31]), ValueError, "MLIP-4 JSON value is not an integer"),
    (good(params=None), ValueError, "MLIP-4 JSON is missing key 'params'"),
    (good(params=[1, True]), ValueError, "MLIP-4 JSON value is not a finite number"),
    (good(hypers=["a"]), ValueError, "MLIP-4 JSON value is not a finite number"),
    (good(radial_basis=None), ValueError, "MLIP-4 JSON is missing key 'radial_basis'"),
    (good(radial_basis=[CHEB]), ValueError, "invalid MLIP-4 radial_basis JSON"),
    (good(radial_basis={"a": 1}), ValueError, "invalid MLIP-4 radial_basis JSON"),
    (good(radial_basis=[3, {}]), ValueError, "MLIP-4 JSON value is not a string"),
    (good(radial_basis=[CHEB, {"mindist": 1, "maxdist": 4}]), ValueError,
     "MLIP-4 JSON is missing key 'basis_size'"),
    (good(radial_basis=[CHEB, {"basis_size": 3, "maxdist": 4}]), ValueError,
     "MLIP-4 JSON is missing key 'mindist'"),
    (good(radial_basis=["Other", {"basis_size": 3, "mindist": 1}]), ValueError,
     "MLIP-4 JSON is missing key 'maxdist'"),
    (good(radial_basis=[CHEB, {"basis_size": 22, "mindist": 1, "maxdist": 4}]), ValueError,
     "invalid MLIP-4 radial basis parameters"),
    (good(radial_basis=[CHEB, {"basis_size": 0, "mindist": 1, "maxdist": 4}]), ValueError,
     "invalid MLIP-4 radial basis parameters"),
    (good(radial_basis=[CHEB, {"basis_size": 3, "mindist": 4, "maxdist": 4}]), ValueError,
     "invalid MLIP-4 radial basis parameters"),
    (good(radial_basis=[CHEB, {"basis_size": 3, "mindist": -1, "maxdist": 4}]), ValueError,
     "invalid MLIP-4 radial basis parameters"),
    (good(radial_basis=["Other", {"basis_size": 3, "mindist": 1, "maxdist": 4}]), ValueError,
     "unsupported native MLIP-4 radial basis JSON class"),
    (good(radial_basis=["RadialBasisVdw", {"basis_size": 3, "mindist": 0, "maxdist": 4}]),
     ValueError, "RadialBasisVdw requires mindist > 0"),
    (good(radial_basis=["RadialBasisCinf", {"basis_size": 3, "mindist": 3.21, "maxdist": 4}]),
     ValueError, "RadialBasisCinf requires mindist <= 0.8 * maxdist"),
    (good(radial_basis=["RadialBasisVdwDamped", {"basis_size": 3, "cutoff": 4}]), ValueError,
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (good(radial_basis=["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 0}]), ValueError,
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (good(radial_basis=["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 4, "params": [1]}]),
     ValueError, "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (good(radial_basis=["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 4, "params": 7}]),
     ValueError, "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (good(radial_basis=["RadialBasisVdwDamped", {"basis_size": 1}]), ValueError,
     "MLIP-4 JSON is missing key 'cutoff'"),
    (good(is_orth=1), ValueError, "MLIP-4 JSON value is not a boolean"),
    (good(is_orth=None), ValueError, "MLIP-4 JSON is missing key 'is_orth'"),
    (good(basis_functions=[5]), ValueError, "MLIP-4 mtp_basis entry must be an integer array"),
    (good(basis_functions=[[0, 0, 0, 0]]), ValueError,
     "MLIP-4 basis function has a nonsquare tensor matrix"),
    (good(basis_functions=[[]]), ValueError, "MLIP-4 basis function has a nonsquare tensor matrix"),
    (good(basis_functions=[[0, 1.5]]), ValueError, "MLIP-4 JSON value is not an integer"),
    (good(basis_functions=[[0, "a"]]), ValueError, "MLIP-4 JSON value is not a finite number"),
    (good(basis_functions=[[-1, 0]]), ValueError, "MLIP-4 basis function contains a negative index"),
    (good(params=[0.5] * 4), ValueError,
     "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
    (good(basis_functions=[[2 ** 31 - 1, 0]]), ValueError,
     "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
    # bounds that keep hostile basis functions finite
    (good(basis_functions=[[0] * 11 + [0] * 121]), ValueError,
     "MLIP-4 basis function has more than 10 tensors"),
    (good(basis_functions=[[0, 13]]), ValueError,
     "MLIP-4 basis function has a tensor of rank above 12"),
    (good(basis_functions=[[0, 0, 1, 1, 0, 1]]), ValueError,
     "MLIP-4 basis function has an asymmetric contraction matrix"),
    (good(basis_functions=[[0, 0, 1, 2, 2, 2]]), ValueError,
     "MLIP-4 basis function contracts more indices than a tensor has"),
    # the format of every entry is checked before these limits
    (good(basis_functions=[[0] * 132, 5]), ValueError, "MLIP-4 mtp_basis entry must be an integer array"),
    (good(basis_functions=[[0, 13], [0, 0, 0, 0]]), ValueError,
     "MLIP-4 basis function has a nonsquare tensor matrix"),
    (good(basis_functions=[[0, 0, 1, 1, 0, 1], [0, -1]]), ValueError,
     "MLIP-4 basis function contains a negative index"),
    (good(basis_functions=[[0, r] for r in range(0, 13, 2)] + [[0, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0, 12]]),
     ValueError,
     "MLIP-4 basis is too large to evaluate (more than 16777216 tensor components and product "
     "terms)"),
])
def test_layout_errors(tmp_path, doc, kind, message):
    with pytest.raises(kind, match="^" + re.escape(message) + "$"):
        load_text(tmp_path, json.dumps(doc))


@pytest.mark.parametrize("changes,features,scaling_probe", [
    ({}, 2, 1.0),
    ({"hypers": []}, 2, 1.0),
    ({"hypers": [2.0, "ignored"]}, 2, 2.0),
    ({"basis_functions": [[0, 0], [0, 0], [0, 0, 1, 1, 1, 1]]}, 2, 1.0),  # duplicate once
    ({"species_order": 5}, 2, None),  # not an array: zero species
])
def test_layout_variants(tmp_path, changes, features, scaling_probe):
    base = construct(write_mlip4(tmp_path / "base.json", good()))
    calc = load_text(tmp_path, json.dumps(good(**changes)))
    assert calc.feature_count == features
    batch = dict(numbers=np.array([1, 1], np.int32),
                 positions=np.array([[0.0, 0, 0], [2.0, 0.5, 0.1]]),
                 cells=(np.eye(3) * 20.0)[None], pbc=np.ones((1, 3), np.int32),
                 offsets=np.array([0, 2], np.int64))
    if scaling_probe is None:
        with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match "
                                             "calculator species$"):
            calc.compute(**batch)
        return
    # column 0 is M_0^0 (linear in the scaling), column 1 M_0^1 . M_0^1 (quadratic)
    np.testing.assert_allclose(calc.compute(**batch),
                               base.compute(**batch) * [scaling_probe, scaling_probe ** 2],
                               rtol=1e-14)


def test_class_and_object_root_and_both_potential_keys(tmp_path):
    doc = good()
    pot = doc["pair_descriptor_pot"]
    wrapped = ["MTP", {"PairDescriptorPot": pot, "pair_descriptor_pot": {"broken": True}}]
    assert load_text(tmp_path, json.dumps(wrapped)).feature_count == 2


def test_missing_file_is_an_mlip2_error(tmp_path):
    with pytest.raises(ValueError, match="cannot open file"):
        construct(tmp_path / "absent.json")


# ---------------------------------------------------------------------------------------------
# Hostile files: mutations of a valid document never crash; every failure is a clear error.

def mutations(rng, text):
    n = len(text)
    kind = rng.integers(7)
    if kind == 0:  # truncation
        return text[: rng.integers(1, n)]
    if kind == 1:  # deep nesting at a random value position
        at = text.index("[", rng.integers(0, text.rindex("[")))
        depth = int(rng.choice([999, 1001, 5000, 100000]))
        return text[:at] + "[" * depth + "1" + "]" * depth + text[at:]
    if kind == 2:  # huge or odd numbers in place of a digit
        at = int(rng.choice([m.start() for m in re.finditer(r"\d", text)]))
        new = str(rng.choice(["1e999", "-1e-999", "9" * 400, "1" * 20, "1e", "+.", "2147483648",
                              "-0.0", "1.0000000000000002"]))
        return text[:at] + new + text[at + 1:]
    if kind == 3:  # repeated keys
        at = text.index('"', rng.integers(0, n - 1)) if '"' in text[1:] else 1
        return text[:1] + '"radial_basis": 5, "mtp_basis": [], ' + text[1:] if at < 2 else (
            text.replace('"is_orth"', '"is_orth": "no", "is_orth"', 1))
    if kind == 4:  # wrong types
        key = str(rng.choice(["species_order", "params", "radial_basis", "mtp_basis",
                              "basis_functions", "is_orth", "hypers", "basis_size"]))
        doc = json.loads(text)
        pot = doc["pair_descriptor_pot"]
        target = pot["mtp_basis"] if key in ("is_orth", "basis_functions") else pot
        if key == "basis_size":
            target = pot["radial_basis"][1]
        target[key] = [None, "x", 3.5, {}, [[]], True][rng.integers(6)]
        return json.dumps(doc)
    if kind == 5:  # random byte flips
        b = bytearray(text.encode())
        for _ in range(rng.integers(1, 4)):
            b[rng.integers(len(b))] = int(rng.choice(list(b'{}[],:"\\0123456789eE+-.tfnu \x00\xff')))
        return bytes(b)
    # basis functions with random (possibly huge) entries
    doc = json.loads(text)
    k = int(rng.integers(1, 6))
    entry = [int(v) for v in rng.integers(0, 4, size=k)] + [
        int(v) for v in rng.choice([0, 1, 2, 3, 15, 2 ** 31 - 1], size=k * k)]
    doc["pair_descriptor_pot"]["mtp_basis"]["basis_functions"].append(entry)
    return json.dumps(doc)


ERROR = re.compile(r"^(invalid MLIP-4 JSON at byte (\d+): .+|MLIP-4 .+|invalid MLIP-4 .+|"
                   r"RadialBasis\w+ .+|unsupported native MLIP-4 radial basis JSON class|"
                   r"invalid MLIP-2 MTP potential '.*': .+|batch contains an atomic number outside MLIP-4 "
                   r"species_order|neighbor .+)$", re.S)


@pytest.mark.timeout(120)
def test_fuzzed_documents_fail_cleanly(tmp_path):
    rng = np.random.default_rng(2024)
    doc = potential([([0], [[0]]), ([1], [[0]]), ([0, 1], [[1, 1], [1, 1]]), ([0], [[2]]),
                     ([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]])], species=[1, 8], is_orth=True,
                    scaling=1.1)
    text = json.dumps(doc)
    path = tmp_path / "fuzz.json"
    outcomes = {"ok": 0, "error": 0}
    for case in range(300):
        data = mutations(rng, text)
        write_mlip4(path, text=data)
        size = len(data)
        try:
            construct(path, species=[1, 8]).compute(
                numbers=np.array([1, 8], np.int32), positions=np.array([[0.0, 0, 0], [1.5, 0.3, 0]]),
                cells=(np.eye(3) * 9.0)[None], pbc=np.ones((1, 3), np.int32),
                offsets=np.array([0, 2], np.int64))
        except (ValueError, OverflowError) as e:
            message = str(e)
            m = ERROR.match(message)
            assert m, (case, message)
            if m.group(2) is not None:
                assert int(m.group(2)) <= size, (case, message)
            outcomes["error"] += 1
            continue
        outcomes["ok"] += 1
    assert outcomes["ok"] > 10 and outcomes["error"] > 100


# Peak growth of the resident set while a potential loads, in bytes (Linux: the peak is reset
# through clear_refs first, since a forked process starts with its parent's peak).
LOAD_PEAK = """
import sys
import _descriptor_cpp as dc
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
o = dc.MtpOptions()
o.species = [1]
o.potential_path = sys.argv[1]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
calc = dc.MtpCalculator(o)
print(status("VmHWM") - before, calc.feature_count)
"""


@measures_peak_memory
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak-RSS reset")
@pytest.mark.timeout(120)
@pytest.mark.parametrize("params, separators", [
    (np.random.default_rng(3).normal(size=420_000), None),  # as a JSON library writes them, ~19 B each
    ([0.5] * 1_000_000, (",", ":")),                          # four bytes a value, the densest case
], ids=["written numbers", "short numbers"])
def test_reading_peaks_below_five_times_the_file_size(tmp_path, params, separators):
    # the peak growth of a fresh process while it loads the file (text, parse tree and the
    # model's own values) against the size of the file
    doc = good(params=[float(v) for v in params])
    path = write_mlip4(tmp_path / "big.json", text=json.dumps(doc, separators=separators))
    size = (tmp_path / "big.json").stat().st_size
    assert size > 3_900_000
    out = subprocess.run([sys.executable, "-c", LOAD_PEAK, str(path)], capture_output=True, text=True,
                         timeout=100, env={**os.environ}, check=True).stdout.split()
    assert int(out[1]) == 2
    assert int(out[0]) < 5 * size, f"peak {int(out[0]) / size:.1f} times the file size"
