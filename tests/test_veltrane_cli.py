"""The command line on a small extxyz file."""

import subprocess
import sys

import numpy as np
import pytest

import veltrane
from veltrane.cli import main
from veltrane.structures import Structure, diamond_si, rock_salt

ase_io = pytest.importorskip("ase.io")
import ase  # noqa: E402


@pytest.fixture
def extxyz(tmp_path):
    """Two frames (Si and NaCl cells) in one extxyz file, and a water molecule in another."""
    frames = [ase.Atoms(numbers=s.numbers, positions=s.positions, cell=s.cell, pbc=True)
              for s in (diamond_si(), rock_salt())]
    path = tmp_path / "frames.extxyz"
    ase_io.write(path, frames)
    return path, [Structure.from_ase(f) for f in frames]


def test_compute_writes_features_offsets_and_labels(extxyz, tmp_path, capsys):
    path, structures = extxyz
    out = tmp_path / "soap.npz"
    code = main(["compute", "soap", "--species", "Si,Na,Cl", "--n-max", "3", "--l-max", "2",
                 "--r-cut", "4.5", str(path), "-o", str(out), "--n-jobs", "2", "--progress"])
    assert code == 0
    saved = np.load(out)
    soap = veltrane.SOAP(["Si", "Na", "Cl"], r_cut=4.5, n_max=3, l_max=2)
    rows, offsets = soap.create(structures, return_offsets=True)
    # The cells' positions are short decimals, so extxyz keeps them exactly.
    np.testing.assert_array_equal(saved["features"], rows)
    np.testing.assert_array_equal(saved["offsets"], offsets)
    assert saved["labels"].tolist() == soap.feature_labels()
    err = capsys.readouterr().err
    assert "2/2" in err and "soap: 2 structures, 16 rows x" in err


def test_json_options_and_npy_output(extxyz, tmp_path):
    path, structures = extxyz
    out = tmp_path / "acsf.npy"
    assert main(["compute", "acsf", "--species", "[11, 14, 17]", "--g2-params",
                 "[[0.1, 0.0], [1.0, 2.0]]", str(path), "-o", str(out), "--no-progress"]) == 0
    acsf = veltrane.ACSF([11, 14, 17], g2_params=[(0.1, 0.0), (1.0, 2.0)])
    np.testing.assert_array_equal(np.load(out), acsf.create(structures))


@pytest.mark.parametrize("argv, message", [
    (["compute", "soap", "--species", "Si", "--n-max", "x"], "veltrane: error: n_max must be an "
                                                              "integer, got 'x'"),
    (["compute", "soap", "--species", "Si"], "veltrane: error: species: structure 1 contains Na"),
    (["compute", "soap", "--species", "Si,Na,Cl", "--output-format", "x"], None),
])
def test_errors_are_reported_without_a_traceback(extxyz, tmp_path, capsys, argv, message):
    path, _ = extxyz
    args = argv + [str(path), "-o", str(tmp_path / "x.npz")]
    if message is None:  # an unknown option is argparse's usage error
        with pytest.raises(SystemExit) as stop:
            main(args)
        assert stop.value.code == 2
        return
    assert main(args) == 1
    assert capsys.readouterr().err.startswith(message)


def test_output_is_checked_before_reading_and_never_overwritten_silently(extxyz, tmp_path,
                                                                         capsys):
    path, structures = extxyz
    soap = ["compute", "soap", "--species", "Si,Na,Cl", "--n-max", "2", "--l-max", "1"]
    # The inputs do not exist either: the output is checked first.
    missing = tmp_path / "nowhere" / "x.npz"
    assert main(soap + [str(tmp_path / "absent.xyz"), "-o", str(missing)]) == 1
    assert capsys.readouterr().err == (f"veltrane: error: output: no such directory "
                                       f"'{missing.parent}'\n")
    out = tmp_path / "old.npy"
    np.save(out, np.zeros(3))
    assert main(soap + [str(tmp_path / "absent.xyz"), "-o", str(out)]) == 1
    assert capsys.readouterr().err == (f"veltrane: error: output '{out}' exists; pass "
                                       "--overwrite to replace it\n")
    np.testing.assert_array_equal(np.load(out), np.zeros(3))
    # Without a terminal on stderr (here: captured) no bar is drawn by default.
    assert main(soap + [str(path), "-o", str(out), "--overwrite"]) == 0
    err = capsys.readouterr().err
    assert "it/s" not in err and "structure/s" not in err and "%|" not in err
    rows = veltrane.SOAP(["Si", "Na", "Cl"], n_max=2, l_max=1).create(structures)
    np.testing.assert_array_equal(np.load(out), rows)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frames.extxyz", "old.npy"]


def test_help_summaries_are_whole_sentences():
    from veltrane.cli import summary
    for name in veltrane.DESCRIPTORS:
        text = summary(veltrane.descriptor_class(name))
        assert text.endswith(".") and text.count("(") == text.count(")"), (name, text)
    # A first sentence that runs over three docstring lines is kept whole.
    assert summary(veltrane.PowerSpectrum).endswith("and a factor sqrt(2) on mixed species pairs.")


def test_help_lists_every_descriptor_and_its_options():
    result = subprocess.run([sys.executable, "-m", "veltrane", "--help"], capture_output=True,
                            text=True, check=True)
    for name in veltrane.DESCRIPTORS:
        if name == "neighbors":
            continue
        assert f"\n  {name} " in result.stdout
        assert " ".join(veltrane.cli.summary(veltrane.descriptor_class(name)).split()) in " ".join(
            result.stdout.split())
        for option in veltrane.descriptor_class(name).parameter_docs:
            assert "--" + option.replace("_", "-") in result.stdout


@pytest.mark.parametrize("argv, expected", [
    (["pyxtal", "--kind", "snap", "--twojmax", "4", "--species-radii", '{"Si": 1.9, "Na": 2.2, "Cl": 1.7}'],
     lambda: veltrane.PyXtal("snap", twojmax=4, species_radii={"Si": 1.9, "Na": 2.2, "Cl": 1.7})),
    (["c00ps_mlff", "--species", "Si,Na,Cl", "--cutoff-function", "cubic", "--l-max", "2"],
     lambda: veltrane.C00PSMlff(["Si", "Na", "Cl"], cutoff_function="cubic", l_max=2)),
    (["ead", "--eta", "0.5,1.0", "--max-degree", "2"], lambda: veltrane.EAD(max_degree=2, eta=[0.5, 1.0])),
], ids=["pyxtal", "c00ps_mlff", "ead"])
def test_new_families_on_the_command_line(extxyz, tmp_path, argv, expected):
    path, structures = extxyz
    out = tmp_path / "rows.npz"
    assert main(["compute"] + argv + [str(path), "-o", str(out), "--no-progress"]) == 0
    descriptor = expected()
    saved = np.load(out)
    np.testing.assert_array_equal(saved["features"], descriptor.create(structures))
    assert saved["labels"].tolist() == descriptor.feature_labels()


def test_gradients_are_stored_with_the_features(extxyz, tmp_path):
    path, structures = extxyz
    out = tmp_path / "ead.npz"
    argv = ["compute", "ead", "--max-degree", "1", "--r-cut", "3.0", "--eta", "[1.0]", "--rs", "[1.5]",
            str(path), "-o", str(out), "--gradients", "--strain", "--no-progress"]
    assert main(argv) == 0
    saved = np.load(out)
    rows, grads = veltrane.EAD(max_degree=1, r_cut=3.0, eta=[1.0], rs=[1.5]).create(
        structures, gradients=True, strain=True)
    np.testing.assert_array_equal(saved["features"], rows)
    np.testing.assert_array_equal(saved["index"], grads.index)
    np.testing.assert_array_equal(saved["gradients"], grads.values)
    np.testing.assert_array_equal(saved["strain"], grads.strain)
    np.testing.assert_array_equal(saved["atom_offsets"], grads.atom_offsets)


@pytest.mark.parametrize("extra, message", [
    (["--strain"], "--strain needs --gradients"),
    (["--gradients", "-o", "x.npy"], "--gradients needs an .npz output, got 'x.npy'"),
])
def test_gradient_option_errors(extxyz, tmp_path, capsys, extra, message):
    path, _ = extxyz
    argv = ["compute", "ead", "--eta", "[1.0]", "--rs", "[1.5]", str(path), "-o", str(tmp_path / "o.npz")] + extra
    assert main(argv) == 1
    assert capsys.readouterr().err.strip() == f"veltrane: error: {message}"
