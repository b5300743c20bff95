"""create(..., gradients=True) of the Python layer: the same derivatives as the compiled entry
points, global row and atom numbering over chunks and threads, per-structure splits, dense
form, molecules, and the refusals (strain of an invented cell, classes without gradients)."""

import pathlib
import tempfile

import numpy as np
import pytest

import _descriptor_cpp as dc
import veltrane
from veltrane.examples import nep_model as nep_model_file
from helpers.batches import batch_of
from veltrane.structures import Structure


def crystal(seed, n=5, numbers=(1, 8, 1, 8, 1, 8)):
    rng = np.random.default_rng(seed)
    cell = np.array([[4.4, 0.0, 0.0], [1.1, 4.0, 0.0], [-0.7, 0.8, 4.6]])
    return Structure(list(numbers[:n]), rng.uniform(0, 1, (n, 3)) @ cell, cell)


def molecule():
    positions = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0], [0.3, 0.2, 2.1]])
    return Structure([8, 1, 1, 8], positions, np.zeros((3, 3)), pbc=False)


SCRATCH = tempfile.TemporaryDirectory()   # model files, removed at exit


def nep_model():
    return veltrane.NEP(model=nep_model_file(pathlib.Path(SCRATCH.name) / "nep.txt", ["H", "O"], cutoffs=(3.5, 3.0)))


# One class per kind of worker: a module function (EAD), calculators whose compute takes only
# the batch (ACSF, MTP, NEP) or extra arguments (SOAP).
CLASSES = [
    pytest.param(lambda: veltrane.EAD(max_degree=2, r_cut=3.5, eta=[0.8, 1.5], rs=[0.5, 1.5]), id="EAD"),
    pytest.param(lambda: veltrane.ACSF(["H", "O"], r_cut=3.5, g2_params=[(0.5, 1.0)], g4_params=[(0.3, 2.0, 1.0)]),
                 id="ACSF"),
    pytest.param(lambda: veltrane.SOAP(["H", "O"], r_cut=3.5, n_max=2, l_max=2, sigma=0.5), id="SOAP"),
    pytest.param(lambda: veltrane.MTP(species=["H", "O"], max_rank=2, max_dist=3.5), id="MTP"),
    pytest.param(nep_model, id="NEP"),
    pytest.param(lambda: veltrane.PyXtal(kind="so3", r_cut=3.5, n_max=2, l_max=2), id="PyXtal SO3"),
    pytest.param(lambda: veltrane.PowerSpectrum(species=[1, 8], cutoff=3.5, max_radial=2, max_angular=2),
                 id="PowerSpectrum"),
    pytest.param(lambda: veltrane.LodeSphericalExpansion(species=[1, 8], max_radial=2, max_angular=2, k_cutoff=1.5),
                 id="LodeSphericalExpansion"),
    # Per-element radii: one compiled call per structure, the parts renumbered here.
    pytest.param(lambda: veltrane.PyXtal(kind="snap", twojmax=2, species_radii={"H": 0.8, "O": 1.1},
                                         species_weights={"H": 1.0, "O": 0.7}), id="PyXtal SNAP radii"),
]


@pytest.fixture
def structures():
    return [crystal(s, n=3 + s % 3) for s in range(7)]


@pytest.mark.parametrize("make", CLASSES)
def test_create_matches_the_compiled_call_and_numbers_globally(make, structures):
    descriptor = make()
    rows, grads = descriptor.create(structures, gradients=True, strain=True)
    batch = batch_of(*structures)
    worker = descriptor._new_worker()
    values, index, g, strain = worker.gradients(batch, dc.ComputeControl(), True)
    assert rows.tobytes() == values.tobytes()
    assert np.array_equal(grads.index, index) and grads.values.tobytes() == g.tobytes()
    assert grads.strain.tobytes() == strain.tobytes()
    assert rows.tobytes() == descriptor.create(structures).tobytes()


@pytest.mark.parametrize("make", CLASSES)
def test_threads_give_the_same_bits_with_global_indices(make, structures):
    descriptor = make()
    rows1, g1 = descriptor.create(structures, gradients=True, strain=True)
    rows2, g2, offsets = descriptor.create(structures, gradients=True, strain=True, n_jobs=3,
                                           return_offsets=True)
    assert rows1.tobytes() == rows2.tobytes()
    assert np.array_equal(g1.index, g2.index)
    assert g1.values.tobytes() == g2.values.tobytes() and g1.strain.tobytes() == g2.strain.tobytes()
    # Each structure alone gives its part of the whole, renumbered from 0.
    for s, part in enumerate(g2.split(offsets)):
        alone_rows, alone = descriptor.create(structures[s], gradients=True, strain=True)
        assert np.array_equal(part.index, alone.index)
        assert part.values.tobytes() == alone.values.tobytes()
        assert part.strain.tobytes() == alone.strain.tobytes()
        assert alone_rows.tobytes() == rows2[offsets[s]:offsets[s + 1]].tobytes()


def test_to_dense_places_every_entry(structures):
    _, grads = veltrane.EAD(max_degree=1, r_cut=3.0, eta=[1.0], rs=[1.0]).create(structures, gradients=True)
    full = grads.to_dense()
    assert full.shape == (grads.n_rows, grads.n_atoms, 3, grads.values.shape[2])
    assert np.array_equal(full[grads.index[:, 0], grads.index[:, 1]], grads.values)
    assert np.count_nonzero(np.abs(full).sum(axis=(2, 3))) <= len(grads.index)
    with pytest.raises(ValueError, match="n_atoms must exceed the largest atom index"):
        grads.to_dense(1)


def test_forces_of_a_linear_model_on_a_molecule_match_finite_differences():
    """F = -sum_r w . dD_r/dx for E = sum_r w . D_r, on a molecule (vacuum cell made by the layer)."""
    descriptor = veltrane.EAD(max_degree=2, r_cut=3.0, eta=[0.7, 1.6], rs=[0.6, 1.4])
    mol = molecule()
    w = np.random.default_rng(4).normal(size=descriptor.get_number_of_features())
    rows, grads = descriptor.create(mol, gradients=True)
    forces = np.zeros((len(mol.numbers), 3))
    np.add.at(forces, grads.index[:, 1], -np.einsum("gcf,f->gc", grads.values, w))
    h = 1e-5
    numeric = np.zeros_like(forces)
    for a in range(len(mol.numbers)):
        for c in range(3):
            shifted = []
            for sign in (1, -1):
                p = mol.positions.copy()
                p[a, c] += sign * h
                shifted.append(descriptor.create(Structure(mol.numbers, p, np.zeros((3, 3)), pbc=False)).sum(0) @ w)
            numeric[a, c] = -(shifted[0] - shifted[1]) / (2 * h)
    assert np.abs(forces - numeric).max() <= 1e-6 * np.abs(numeric).max()


@pytest.mark.parametrize("call, error", [
    (lambda d: d.create(molecule(), gradients=True, strain=True),
     "strain gradients need periodic structures: structure 0 is not periodic along cell vector 0"),
    (lambda d: d.create(crystal(0), strain=True), "strain=True needs gradients=True"),
])
def test_refusals(call, error):
    with pytest.raises(ValueError) as info:
        call(veltrane.EAD(max_degree=1, r_cut=3.0, eta=[1.0], rs=[1.0]))
    assert str(info.value) == error


def test_a_class_without_gradients_says_so():
    descriptor = veltrane.AtomicComposition(species=[1, 8])
    assert not descriptor.has_gradients
    with pytest.raises(ValueError) as info:
        descriptor.create(crystal(0), gradients=True)
    assert str(info.value) == "AtomicComposition has no gradients"


def test_an_empty_list_gives_empty_gradients():
    rows, grads = veltrane.EAD(max_degree=1, r_cut=3.0, eta=[1.0], rs=[1.0]).create([], gradients=True,
                                                                                   strain=True)
    assert rows.shape == (0, 2) and grads.index.shape == (0, 2) and grads.values.shape == (0, 3, 2)
    assert grads.strain.shape == (0, 3, 3, 2) and grads.split() == []


@pytest.mark.parametrize("make", [
    pytest.param(lambda: veltrane.MBTR(["H", "O"], geometry="distance", grid_n=20), id="MBTR"),
    pytest.param(lambda: veltrane.SineMatrix(n_atoms_max=6, permutation="sorted_l2"), id="SineMatrix"),
    pytest.param(lambda: veltrane.CoulombMatrix(n_atoms_max=6, permutation="eigenspectrum"), id="CoulombMatrix"),
])
def test_per_structure_classes_list_every_atom_of_their_structure(make, structures):
    rows, grads = make().create(structures, gradients=True, n_jobs=2)
    assert grads.n_rows == len(structures) == rows.shape[0]
    for s, part in enumerate(grads.split()):
        n = len(structures[s].numbers)
        assert np.array_equal(part.index, np.stack([np.zeros(n, np.int64), np.arange(n)], axis=1))
