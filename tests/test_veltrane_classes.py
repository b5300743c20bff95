"""The descriptor classes of the friendly layer: their rows are the compiled module's rows for
the same arrays, their labels and locations describe those rows, and they pickle."""

import pickle

import numpy as np
import pytest

import _descriptor_cpp as dc
import veltrane
from helpers.mlip2_writer import random_potential, write_mlip2
from helpers.mlip4_writer import potential as mlip4_potential, write_mlip4
from helpers.nep_model_writer import write_nep_model
from veltrane.soap_basis import make_soap_options
from veltrane.soap_turbo import make_soap_turbo_options
from veltrane.structures import Structure, make_batch, diamond_si, rock_salt


@pytest.fixture(scope="module")
def crystals():
    """Diamond Si, a rattled Si cell and rock salt with one Na replaced by Si (three species
    across the batch, two in one structure)."""
    rng = np.random.default_rng(7)
    si = diamond_si()
    rattled = Structure(si.numbers, si.positions + rng.normal(scale=0.1, size=(8, 3)), si.cell)
    nacl = rock_salt()
    mixed = Structure([14] + nacl.numbers.tolist()[1:], nacl.positions, nacl.cell)
    return [si, rattled, mixed]


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    nep = write_nep_model(root / "nep.txt", elements=("Si", "Na", "Cl"), flags=(1, 1))["path"]
    mtp = str(root / "pot.mtp")
    write_mlip2(mtp, random_potential(np.random.default_rng(1), species_count=3))
    # MLIP-4: two radial functions, tensors up to rank 2, one three-tensor contraction.
    doc = mlip4_potential([([0], [[0]]), ([1], [[0]]), ([0, 0], [[1, 1], [1, 1]]),
                           ([0, 1], [[2, 2], [2, 2]]), ([0, 0, 1], [[1, 1, 0], [1, 2, 1], [0, 1, 1]])],
                          species=(14, 11, 17), rng=np.random.default_rng(2),
                          radial=("RadialBasisChebyshev", {"basis_size": 4, "mindist": 1.5,
                                                           "maxdist": 5.0}))
    mlip4 = write_mlip4(root / "pot.json", doc)
    return {"nep": nep, "mtp": mtp, "mlip4": mlip4}


def soap_direct(batch, average=None, **kw):
    options = make_soap_options([14, 11, 17], r_cut=5.0, n_max=4, l_max=3, sigma=0.7,
                                average=average, **kw)
    flag = average is not None
    return dc.SoapCalculator(options).compute(**batch, inner_average=flag, outer_average=False)


def acsf_direct(batch):
    o = dc.AcsfOptions()
    o.species, o.r_cut = [14, 11, 17], 5.0
    o.g2_params, o.n_g2 = [0.1, 0.0, 0.5, 2.0], 2
    o.g3_params, o.n_g3 = [1.5], 1
    o.g4_params, o.n_g4 = [0.01, 1.0, -1.0], 1
    o.g5_params, o.n_g5 = [0.02, 2.0, 1.0], 1
    return dc.AcsfCalculator(o).compute(**batch)


def soap_turbo_direct(batch, **kw):
    settings = dict(alpha_max=[4, 3, 3], l_max=3, rcut_hard=4.5, rcut_soft=4.0)
    settings.update(kw)
    options = make_soap_turbo_options([14, 11, 17], **settings)
    return dc.SoapTurboCalculator(options).compute(**batch)


def mtp_direct(batch, path=None):
    o = dc.MtpOptions()
    o.species, o.max_rank, o.radial_basis_size, o.radial_funcs_count = [14, 11, 17], 3, 3, 2
    o.potential_path = path or ""
    return dc.MtpCalculator(o).compute(**batch)


def nep_direct(batch, path):
    o = dc.NepOptions()
    o.model_path = path
    return dc.NepCalculator(o).compute(**batch)


def per_atom(batch, table):
    return [table[int(z)] for z in batch["numbers"]]


def c00ps_direct(batch):
    o = dc.C00PSMlffOptions()
    o.species, o.r_cut, o.n_radial, o.l_max = [14, 11, 17], 5.0, 4, 3
    o.cutoff_function, o.normalize_angular = 2, True
    return dc.C00PSMlffCalculator(o).compute(**batch)


SPECIES = ["Si", "Na", "Cl"]
# Si, in every structure of the batch, has the largest radius: the search radius of the whole
# batch is then that of each structure alone.
RADII = {14: 2.2, 11: 1.6, 17: 1.8}
# (id, class factory, direct call on the batch): the class with names, the module with codes.
CASES = [
    ("soap per atom",
     lambda f: veltrane.SOAP(SPECIES, r_cut=5.0, n_max=4, l_max=3, sigma=0.7),
     lambda b, f: soap_direct(b)),
    ("soap inner polynomial mu1nu1",
     lambda f: veltrane.SOAP(SPECIES, r_cut=5.0, n_max=4, l_max=3, sigma=0.7, rbf="polynomial",
                             average="inner", compression="mu1nu1"),
     lambda b, f: soap_direct(b, "inner", basis="polynomial", compression=2)),
    ("soap outer weighted",
     lambda f: veltrane.SOAP(SPECIES, r_cut=5.0, n_max=4, l_max=3, sigma=0.7, average="outer",
                             species_weights={"Si": 1.0, "Na": 0.5, "Cl": 2.0}),
     lambda b, f: soap_direct(b, "outer", species_weights=[1.0, 0.5, 2.0])),
    ("soap_turbo",
     lambda f: veltrane.SOAPTurbo(SPECIES, alpha_max={"Si": 4, "Na": 3, "Cl": 3}, l_max=3,
                                  rcut_hard=4.5, rcut_soft=4.0),
     lambda b, f: soap_turbo_direct(b)),
    ("soap_turbo gaussian trivial central",
     lambda f: veltrane.SOAPTurbo(SPECIES, alpha_max=[4, 3, 3], l_max=3, rcut_hard=4.5,
                                  rcut_soft=4.0, basis="polynomial+gaussian", compression="trivial",
                                  atom_sigma_t=[0.5, 0.6, 0.4], central_species=["Na"]),
     lambda b, f: soap_turbo_direct(b, basis=1, compression="trivial",
                                    atom_sigma_t=[0.5, 0.6, 0.4], central_species=[11])),
    ("soap_turbo 1_2",
     lambda f: veltrane.SOAPTurbo(SPECIES, alpha_max=3, l_max=2, compression="1_2"),
     lambda b, f: soap_turbo_direct(b, alpha_max=3, l_max=2, rcut_hard=5.0, rcut_soft=4.5,
                                    compression="1_2")),
    ("acsf",
     lambda f: veltrane.ACSF(SPECIES, r_cut=5.0, g2_params=[(0.1, 0.0), (0.5, 2.0)],
                             g3_params=[1.5], g4_params=[(0.01, 1, -1)], g5_params=[(0.02, 2, 1)]),
     lambda b, f: acsf_direct(b)),
    ("mbtr k2",
     lambda f: veltrane.MBTR(SPECIES, geometry="inverse_distance", grid_max=1.0,
                             normalization="l2"),
     lambda b, f: dc.compute_mbtr(**b, species=[14, 11, 17], geometry=2, grid_max=1.0,
                                  normalization=1)),
    ("mbtr k3 local",
     lambda f: veltrane.MBTR(SPECIES, geometry="cosine", grid_min=-1, grid_max=1, grid_n=20,
                             weighting="smooth_cutoff", r_cut=4.0, local=True),
     lambda b, f: dc.compute_mbtr(**b, species=[14, 11, 17], geometry=4, grid_min=-1,
                                  grid_max=1, grid_n=20, weighting=3, r_cut=4.0, local=True)),
    ("coulomb",
     lambda f: veltrane.CoulombMatrix(9, permutation="none"),
     lambda b, f: dc.compute_coulomb_matrix(**b, n_atoms_max=9, permutation="none")),
    ("sine",
     lambda f: veltrane.SineMatrix(9, permutation="eigenspectrum"),
     lambda b, f: dc.compute_matrix(**b, n_atoms_max=9, permutation="eigenspectrum", kind=0)),
    ("ewald",
     lambda f: veltrane.EwaldSumMatrix(8, accuracy=1e-6),
     lambda b, f: dc.compute_matrix(**b, n_atoms_max=8, permutation="sorted_l2", kind=1,
                                    accuracy=1e-6)),
    ("mtp built-in",
     lambda f: veltrane.MTP(SPECIES, max_rank=3, radial_basis_size=3, radial_funcs_count=2),
     lambda b, f: mtp_direct(b)),
    ("mtp mlip-2",
     lambda f: veltrane.MTP(SPECIES, potential=f["mtp"]),
     lambda b, f: mtp_direct(b, f["mtp"])),
    ("nep",
     lambda f: veltrane.NEP(f["nep"]),
     lambda b, f: nep_direct(b, f["nep"])),
    ("mtp mlip-4",
     lambda f: veltrane.MTP(SPECIES, potential=f["mlip4"]),
     lambda b, f: mtp_direct(b, f["mlip4"])),
    ("ead",
     lambda f: veltrane.EAD(max_degree=2, r_cut=5.0, eta=[0.5, 1.0], rs=[0.0, 2.5, 4.0]),
     lambda b, f: dc.compute_ead(**b, max_degree=2, cutoff=5.0, eta=[0.5, 1.0],
                                 rs=[0.0, 2.5, 4.0])),
    # The default grid, written out: 8 centres 0.75 s and eta = 1 / (2 * 0.75^2).
    ("ead defaults",
     lambda f: veltrane.EAD(),
     lambda b, f: dc.compute_ead(**b, max_degree=3, cutoff=6.0, eta=[1 / 1.125],
                                 rs=[0.75 * s for s in range(8)])),
    ("pyxtal so3",
     lambda f: veltrane.PyXtal(r_cut=4.0, n_max=4, l_max=3, alpha=1.5, weight_on=True),
     lambda b, f: dc.compute_pyxtal(**b, kind=0, cutoff=4.0, n_max=4, l_max=3, alpha=1.5,
                                    weight_on=True)),
    ("pyxtal so4",
     lambda f: veltrane.PyXtal("so4", r_cut=4.0, l_max=2, normalize_u=True),
     lambda b, f: dc.compute_pyxtal(**b, kind=1, cutoff=4.0, l_max=2, normalize_u=True)),
    ("pyxtal so4 weighted",
     lambda f: veltrane.PyXtal("so4_weighted", r_cut=4.0, l_max=1,
                               species_weights={"Si": 1.0, "Na": 0.5, "Cl": -1.0}),
     lambda b, f: dc.compute_pyxtal(**b, kind=2, cutoff=4.0, l_max=1, neighbor_weights=per_atom(
         b, {14: 1.0, 11: 0.5, 17: -1.0}))),
    ("pyxtal snap radii",
     lambda f: veltrane.PyXtal("snap", twojmax=6, diagonal="all", species=SPECIES,
                               species_radii=[2.2, 1.6, 1.8], rcutfac=0.9, rmin0=0.2,
                               rfac0=0.99363, weight_scale=0.7),
     lambda b, f: dc.compute_pyxtal(**b, kind=3, twojmax=6, diagonal=0, rcutfac=0.9, rmin0=0.2,
                                    rfac0=0.99363, weight_scale=0.7,
                                    neighbor_radii=per_atom(b, RADII))),
    ("c00ps",
     lambda f: veltrane.C00PSMlff(SPECIES, r_cut=5.0, n_radial=4, l_max=3,
                                  cutoff_function="polynomial", normalize_angular=True),
     lambda b, f: c00ps_direct(b)),
    ("featomic power spectrum",
     lambda f: veltrane.PowerSpectrum(SPECIES, cutoff=4.0, max_radial=2, max_angular=2),
     lambda b, f: dc.compute_featomic_spherical(**b, species=[14, 11, 17], cutoff=4.0, max_radial=2,
                                                max_angular=2, kind=3)),
    ("featomic expansion",
     lambda f: veltrane.SphericalExpansion(SPECIES, cutoff=3.5, density_width=0.4, max_radial=1),
     lambda b, f: dc.compute_featomic_spherical(**b, species=[14, 11, 17], cutoff=3.5, density_width=0.4,
                                                max_radial=1)),
    ("featomic radial spectrum",
     lambda f: veltrane.RadialSpectrum(SPECIES, cutoff=3.5, max_radial=3),
     lambda b, f: dc.compute_featomic_spherical(**b, species=[14, 11, 17], cutoff=3.5, max_radial=3, kind=2)),
    ("featomic lode",
     lambda f: veltrane.LodeSphericalExpansion(SPECIES, max_radial=2, max_angular=2, exponent=3,
                                               radial_radius=3.0),
     lambda b, f: dc.compute_featomic_spherical(**b, species=[14, 11, 17], max_radial=2, max_angular=2,
                                                kind=4, exponent=3, radial_radius=3.0)),
    ("featomic composition",
     lambda f: veltrane.AtomicComposition(SPECIES),
     lambda b, f: dc.compute_featomic_atomic_composition(**b, species=[14, 11, 17])),
    ("featomic sorted distances",
     lambda f: veltrane.SortedDistances(SPECIES, cutoff=4.0, max_neighbors=5, separate_neighbor_types=False),
     lambda b, f: dc.compute_featomic_sorted_distances(**b, species=[14, 11, 17], cutoff=4.0, max_neighbors=5,
                                                       separate_neighbor_types=False)),
]


@pytest.mark.parametrize("make, direct", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rows_labels_and_pickle(make, direct, crystals, model_files):
    descriptor = make(model_files)
    expected = direct(make_batch(crystals), model_files)
    rows, offsets = descriptor.create(crystals, return_offsets=True)
    assert rows.dtype == np.float64 and rows.flags.c_contiguous
    np.testing.assert_array_equal(rows, expected)
    assert descriptor.get_number_of_features() == rows.shape[1]
    assert len(descriptor.feature_labels()) == rows.shape[1]
    # Offsets name each structure's rows: one per atom or one per structure.
    per_structure = veltrane.split_rows(rows, offsets)
    for s, part in zip(crystals, per_structure):
        assert len(part) == (len(s) if descriptor.per_atom else 1)
    # A single structure gives the rows of that structure alone.
    np.testing.assert_array_equal(descriptor.create(crystals[2]), per_structure[2])
    # Pickling carries the parameters; the copy computes the same bits.
    copy = pickle.loads(pickle.dumps(descriptor))
    assert copy == descriptor and repr(copy) == repr(descriptor)
    np.testing.assert_array_equal(copy.create(crystals), rows)


def test_ase_atoms_and_symbols_equal_numbers(crystals):
    ase = pytest.importorskip("ase")
    atoms = [ase.Atoms(numbers=s.numbers, positions=s.positions, cell=s.cell, pbc=True)
             for s in crystals]
    by_symbol = veltrane.SOAP(SPECIES, n_max=3, l_max=2)
    by_number = veltrane.SOAP([14, 11, 17], n_max=3, l_max=2)
    np.testing.assert_array_equal(by_symbol.create(atoms), by_number.create(crystals))
    symbols = Structure(["Si"] * 8, crystals[0].positions, crystals[0].cell)
    np.testing.assert_array_equal(symbols.numbers, crystals[0].numbers)


def test_soap_locations_match_a_one_species_calculation():
    """The Si-Si block of a two-species SOAP row is the one-species SOAP of the same atoms
    (a species absent from the structure leaves its blocks at zero)."""
    si = diamond_si()
    two = veltrane.SOAP(["O", "Si"], n_max=3, l_max=2)
    one = veltrane.SOAP(["Si"], n_max=3, l_max=2)
    rows = two.create(si)
    np.testing.assert_array_equal(rows[:, two.get_location(("Si", "Si"))], one.create(si))
    assert not rows[:, two.get_location(("O", "Si"))].any()
    assert two.get_location(("Si", "O")) == two.get_location((8, 14))
    labels = two.feature_labels()
    assert all(label.startswith("Si-Si") for label in labels[two.get_location(("Si", "Si"))])


def test_soap_turbo_labels_and_parameter_errors():
    turbo = veltrane.SOAPTurbo(["O", "H"], alpha_max=[2, 1], l_max=1, compression="trivial")
    labels = turbo.feature_labels()
    assert labels[:4] == ["O n=0 - O n=0 l=0", "O n=0 - O n=0 l=1", "O n=0 - O n=1 l=0",
                          "O n=0 - O n=1 l=1"]
    assert "O n=1 - O n=1 l=0" not in labels and labels[-1] == "H n=0 - H n=0 l=1"
    for make, message in [
        (lambda: veltrane.SOAPTurbo(["O"], rcut_soft=6.0), "rcut_soft must not exceed rcut_hard"),
        (lambda: veltrane.SOAPTurbo(["O", "H"], atom_sigma_r=[0.5]), "atom_sigma_r must hold 2 values"),
        (lambda: veltrane.SOAPTurbo(["O", "H"], central_weight={"O": 1.0}), "central_weight must give one"),
        (lambda: veltrane.SOAPTurbo(["O"], compression="3_3"), "compression must be one of"),
        (lambda: veltrane.SOAPTurbo(["O"], basis="gto"), "basis must be one of"),
        (lambda: veltrane.SOAPTurbo(["O"], central_species=["H"]), "central_species must be among"),
    ]:
        with pytest.raises(ValueError, match=message):
            make()


def test_acsf_and_mbtr_locations(crystals):
    acsf = veltrane.ACSF(SPECIES, g2_params=[(0.1, 0.0)], g4_params=[(0.01, 1, 1)])
    labels = acsf.feature_labels()
    assert labels[acsf.get_location(["Na"])] == ["G1 Na", "G2 Na eta=0.1 R_s=0"]
    assert labels[acsf.get_location(["Cl", "Si"])] == ["G4 Si-Cl eta=0.01 zeta=1 lambda=1"]
    # The Si channel of the one Si atom in rock salt sees only its own six images at a = 5.64 A:
    # G1 = 6 f_c(a) with f_c(r) = (cos(pi r / 6) + 1) / 2.
    rows = acsf.create(crystals[2])
    g1 = 6 * 0.5 * (np.cos(np.pi * 5.64 / 6.0) + 1.0)
    assert rows[0, acsf.get_location(["Si"])][0] == pytest.approx(g1, rel=1e-12)
    mbtr = veltrane.MBTR(SPECIES, geometry="angle", grid_max=180, grid_sigma=2)
    # One convention in labels and locations: the vertex in the middle.
    block = mbtr.get_location(["Si", "Cl", "Na"])
    assert mbtr.feature_labels()[block][0] == "Si-Cl-Na x=0"
    assert mbtr.get_location(["Si", "Cl", "Na"]) == mbtr.get_location(["Na", "Cl", "Si"])


def test_readme_quick_start_runs_with_defaults():
    """The first call a newcomer makes: a structure, the species, the defaults."""
    ase = pytest.importorskip("ase.build")
    water = ase.molecule("H2O")
    soap = veltrane.SOAP(species=["H", "O"], r_cut=5.0, n_max=8, l_max=6)
    features = soap.create(water)
    assert features.shape == (3, soap.get_number_of_features())
    # The two hydrogens are mirror images: equal rows.
    np.testing.assert_allclose(features[1], features[2], rtol=1e-12, atol=1e-15)


def test_version_and_registry():
    assert isinstance(veltrane.__version__, str) and veltrane.__version__
    for name in veltrane.DESCRIPTORS:
        cls = veltrane.descriptor_class(name)
        assert issubclass(cls, veltrane.Descriptor) and cls.name == name
        assert cls.__doc__ and cls.parameter_docs
    with pytest.raises(ValueError, match="^unknown descriptor 'sop'; choose one of soap, "):
        veltrane.descriptor_class("sop")


def test_featomic_classes_check_their_parameters_and_molecules():
    with pytest.raises(ValueError, match="exponent must be between 1 and 9, got 10"):
        veltrane.LodeSphericalExpansion(["Si"], exponent=10)
    with pytest.raises(ValueError):
        veltrane.PowerSpectrum(["Si"], max_radial=-1)
    water = Structure([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.zeros((3, 3)), pbc=False)
    rows = veltrane.PowerSpectrum(["H", "O"], cutoff=3.0, max_radial=2, max_angular=2).create(water)
    assert rows.shape[0] == 3 and np.any(rows[0])  # isolated molecule: computed in a closed cell
    with pytest.raises(ValueError, match="needs periodic structures"):
        veltrane.LodeSphericalExpansion(["H", "O"]).create(water)


@pytest.mark.parametrize("make", [
    lambda: veltrane.MBTR(SPECIES, geometry="inverse_distance", grid_max=1.0, grid_sigma=0.02),
    lambda: veltrane.PowerSpectrum(SPECIES, cutoff=4.0, max_radial=2, max_angular=2),
    lambda: veltrane.SOAP(SPECIES, n_max=2, l_max=2),
], ids=["mbtr", "power_spectrum", "soap"])
def test_sparse_and_float32_results_hold_the_dense_double_rows(make, crystals):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    descriptor = make()
    dense, offsets = descriptor.create(crystals, return_offsets=True)
    for n_jobs in (1, 3):
        rows, sparse_offsets = descriptor.create(crystals, n_jobs=n_jobs, return_offsets=True,
                                                 sparse=True)
        assert isinstance(rows, scipy_sparse.csr_array) and rows.dtype == np.float64
        np.testing.assert_array_equal(rows.toarray(), dense)
        np.testing.assert_array_equal(sparse_offsets, offsets)
        # Stored entries are the nonzero ones only.
        assert rows.nnz == np.count_nonzero(dense)
    single = descriptor.create(crystals, dtype=np.float32)
    assert single.dtype == np.float32 and single.nbytes * 2 == dense.nbytes
    # Computed in double, rounded once on storing.
    np.testing.assert_array_equal(single, dense.astype(np.float32))
    both = descriptor.create(crystals, sparse=True, dtype="float32")
    np.testing.assert_array_equal(both.toarray(), dense.astype(np.float32))
    empty = descriptor.create([], sparse=True)
    assert empty.shape == (0, dense.shape[1])


def test_wrong_output_options_are_refused_before_computing(crystals):
    soap = veltrane.SOAP(SPECIES, n_max=2, l_max=1)
    with pytest.raises(ValueError, match=r"^dtype must be numpy.float64 or numpy.float32, got "
                                         r"<class 'numpy.int32'>$"):
        soap.create(crystals, dtype=np.int32)
    with pytest.raises(TypeError, match="^sparse must be True or False, got 'yes'$"):
        soap.create(crystals, sparse="yes")


def test_mbtr_angle_blocks_put_the_vertex_in_the_middle():
    """In one water molecule (H-O-H 104.52 degrees, each H-O-H ... H-H-O angle 37.74) the
    block ("H", "O", "H") peaks at the angle at O, ("H", "H", "O") at the angle at H."""
    water = Structure([8, 1, 1], [[0, 0, 0], [0.9572 * np.sin(np.deg2rad(52.26)), 0,
                                              0.9572 * np.cos(np.deg2rad(52.26))],
                                  [-0.9572 * np.sin(np.deg2rad(52.26)), 0,
                                   0.9572 * np.cos(np.deg2rad(52.26))]])
    mbtr = veltrane.MBTR(["H", "O"], geometry="angle", grid_min=0, grid_max=180, grid_n=181,
                         grid_sigma=1.0, weighting="unity")
    row = mbtr.create(water)[0]
    at_o = row[mbtr.get_location(("H", "O", "H"))]
    at_h = row[mbtr.get_location(("O", "H", "H"))]
    assert np.argmax(at_o) == 105 and np.argmax(at_h) == 38
    assert mbtr.feature_labels()[mbtr.get_location(("H", "O", "H"))][0] == "H-O-H x=0"


@pytest.mark.parametrize("make", [
    lambda s: veltrane.SphericalExpansion(s, cutoff=4.0, max_radial=2, max_angular=2),
    lambda s: veltrane.RadialSpectrum(s, cutoff=4.0, max_radial=2),
    lambda s: veltrane.PowerSpectrum(s, cutoff=4.0, max_radial=2, max_angular=2),
], ids=["spherical_expansion", "radial_spectrum", "power_spectrum"])
def test_featomic_locations_hold_the_one_species_rows(make):
    """The (Si | Si) block of a [Na, Si] descriptor of silicon is the [Si] descriptor; every
    block naming Na is zero."""
    si = diamond_si()
    two, one = make(["Na", "Si"]), make(["Si"])
    rows = two.create(si)
    pair = ("Si", "Si", "Si") if isinstance(two, veltrane.PowerSpectrum) else ("Si", "Si")
    np.testing.assert_array_equal(rows[:, two.get_location(pair)], one.create(si))
    assert not rows[:, two.get_location(("Na",))].any()
    na = ("Si", "Na", "Si") if len(pair) == 3 else ("Si", "Na")
    assert not rows[:, two.get_location(na)].any()
    labels = two.feature_labels()
    assert all(label.startswith("Si|") for label in labels[two.get_location(("Si",))])
    if len(pair) == 3:
        assert two.get_location(("Si", "Si", "Na")) == two.get_location(("Si", "Na", "Si"))
        assert labels[two.get_location(("Si", "Si", "Na"))][0].startswith("Si|Na-Si l=0")


def test_soap_turbo_locations_hold_the_one_species_rows():
    si = diamond_si()
    two = veltrane.SOAPTurbo(["O", "Si"], alpha_max=[2, 3], l_max=2)
    one = veltrane.SOAPTurbo(["Si"], alpha_max=3, l_max=2)
    rows = two.create(si)
    np.testing.assert_allclose(rows[:, two.get_location(("Si", "Si"))], one.create(si),
                               rtol=0, atol=1e-15)
    columns = np.concatenate([two.get_location(p) for p in (("O", "O"), ("Si", "O"), ("Si", "Si"))])
    assert sorted(columns) == list(range(rows.shape[1]))
    assert not rows[:, two.get_location(("Si", "O"))].any()
    labels = np.array(two.feature_labels())
    assert all("O n=" in label and "Si n=" in label for label in labels[two.get_location(("O", "Si"))])


def test_pyxtal_and_mtp_locations(model_files):
    so3 = veltrane.PyXtal("so3", n_max=3, l_max=2)
    labels = so3.feature_labels()
    assert labels[so3.get_location((2, 3))] == ["n=3 n'=2 l=0", "n=3 n'=2 l=1", "n=3 n'=2 l=2"]
    assert so3.get_location((3, 2)) == so3.get_location((2, 3))
    with pytest.raises(ValueError, match=r"block: SO3 takes a pair \(n, n'\) with 1 <= n, n' <= 3"):
        so3.get_location((0, 1))
    snap = veltrane.PyXtal("snap", twojmax=2)
    triple = snap.triples()[-1]
    assert snap.feature_labels()[snap.get_location(triple)] == [
        f"B(2j1={triple[0]}, 2j2={triple[1]}, 2j={triple[2]})"]
    mtp = veltrane.MTP(["Si", "O"], max_rank=2, radial_basis_size=2)
    labels = mtp.feature_labels()
    trace = mtp.get_location("trace")
    assert all(label.startswith("trace") for label in labels[trace])
    ranks = [mtp.get_location(l) for l in range(3)]
    assert trace.stop == ranks[0].start and ranks[2].stop == len(labels)
    assert all(label.startswith("dot rank 1 ") for label in labels[ranks[1]])
    mlip2 = veltrane.MTP(SPECIES, potential=model_files["mtp"])
    assert mlip2.get_location("constant") == slice(0, 1)
    np.testing.assert_array_equal(mlip2.create(diamond_si())[:, mlip2.get_location("constant")], 1.0)
    assert mlip2.get_location("basis") == slice(1, mlip2.get_number_of_features())
