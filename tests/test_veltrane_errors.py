"""Wrong input to the friendly layer: a clear error naming the parameter, before any
computation."""

import numpy as np
import pytest

import veltrane
from veltrane.structures import Structure, diamond_si, rock_salt

CONSTRUCTION = [
    (lambda: veltrane.SOAP(["H", "Xx"]), ValueError, "species: unknown chemical symbol 'Xx'"),
    (lambda: veltrane.SOAP([1, 0]), ValueError, "species: atomic numbers run from 1 to 118, got 0"),
    (lambda: veltrane.SOAP(["H", 1]), ValueError, r"species must not repeat an element, got \['H', 1\]"),
    (lambda: veltrane.SOAP([]), ValueError, "species must name at least one element"),
    (lambda: veltrane.SOAP(["H"], r_cut=-1), ValueError, r"r_cut must be positive \(Angstrom\), got -1"),
    (lambda: veltrane.SOAP(["H"], r_cut="5"), TypeError, "r_cut must be a number, got '5'"),
    (lambda: veltrane.SOAP(["H"], n_max=2.5), TypeError, "n_max must be an integer, got 2.5"),
    (lambda: veltrane.SOAP(["H"], sigma=float("nan")), ValueError, r"sigma must be finite \(Angstrom\), got nan"),
    (lambda: veltrane.SOAP(["H"], compression="mu3"), ValueError,
     "compression must be one of 'off', 'mu2', 'mu1nu1', 'crossover'; got 'mu3'"),
    (lambda: veltrane.SOAP(["H"], average=True), ValueError,
     "average must be one of 'off', 'inner', 'outer'; got True"),
    (lambda: veltrane.SOAP(["H", "O"], species_weights=[1.0]), ValueError,
     r"species_weights must hold 2 weights \(one per species\), got 1"),
    (lambda: veltrane.SOAP(["H", "O"], species_weights={"H": 1.0}), ValueError,
     r"species_weights must give one weight per species: missing \['O'\]"),
    (lambda: veltrane.SOAP(["H"], weighting={"function": "pow", "rr": 1}), ValueError,
     r"weighting: unknown keys \['rr'\]; allowed: \['function', 'r0', 'c', 'd', 'm', 'w0'\]"),
    (lambda: veltrane.SOAP(["H"], weighting={"function": "pow"}), ValueError,
     "weighting: the 'pow' function with d = 0 gives the centre atom an infinite weight; "
     "give 'w0' as well"),
    (lambda: veltrane.SOAP(["H"], rcut=5.0), TypeError, "unexpected keyword argument 'rcut'"),
    (lambda: veltrane.ACSF(["H"], g2_params=[(0.1, 0.0, 1.0)]), ValueError,
     r"g2_params must be a list of \(eta, R_s\) tuples, got \[\(0.1, 0.0, 1.0\)\]"),
    (lambda: veltrane.ACSF(["H"], g4_params=[(0.1, -1.0, 1.0)]), ValueError,
     r"g4_params\[0\]: zeta must be positive, got -1.0"),
    (lambda: veltrane.MBTR(["H"], geometry="angles"), ValueError,
     "geometry must be one of 'atomic_number', 'distance', 'inverse_distance', 'angle', "
     "'cosine'; got 'angles'"),
    (lambda: veltrane.MBTR(["H"], grid_min=5, grid_max=1), ValueError,
     r"grid_max must be above grid_min, got 5.0 .. 1.0"),
    (lambda: veltrane.MBTR(["H"], local="yes"), TypeError, "local must be True or False, got 'yes'"),
    (lambda: veltrane.CoulombMatrix(0), ValueError, "n_atoms_max must be at least 1, got 0"),
    (lambda: veltrane.EwaldSumMatrix(4, r_cut=5.0), ValueError,
     "r_cut and g_cut must be given together or not at all"),
    (lambda: veltrane.MTP(["H"], max_rank=6), ValueError, "max_rank must be at most 5, got 6"),
    (lambda: veltrane.MTP(["H"], min_dist=3.0, max_dist=2.0), ValueError,
     r"max_dist must be above min_dist, got 3.0 .. 2.0"),
    (lambda: veltrane.NEP(None), TypeError, "model must be a path, got None"),
    (lambda: veltrane.NEP("/nonexistent/nep.txt"), FileNotFoundError,
     "model: no such file '/nonexistent/nep.txt'"),
    (lambda: veltrane.MTP(["Si"], potential="/nonexistent/p.mtp"), FileNotFoundError,
     "potential: no such file '/nonexistent/p.mtp'"),
    (lambda: veltrane.NeighborGraph(0.0), ValueError, r"r_cut must be positive \(Angstrom\), got 0.0"),
    (lambda: veltrane.EAD(max_degree=171), ValueError, "max_degree must be at most 170, got 171"),
    (lambda: veltrane.EAD(eta=[]), ValueError, "eta must hold at least one value"),
    (lambda: veltrane.EAD(eta=[0.5, -1.0]), ValueError,
     r"eta\[1\] must be at least 0 \(1/Angstrom\^2\), got -1.0"),
    (lambda: veltrane.EAD(rs=[[0, 1]]), ValueError,
     r"rs must be a list of centre values, got \[\[0, 1\]\]"),
    (lambda: veltrane.EAD(r_cut=float("inf")), ValueError,
     r"r_cut must be finite \(Angstrom\), got inf"),
    (lambda: veltrane.PyXtal("so5"), ValueError,
     "kind must be one of 'so3', 'so4', 'so4_weighted', 'snap'; got 'so5'"),
    (lambda: veltrane.PyXtal("snap", diagonal=3), ValueError,
     "diagonal must be one of 'all', 'j1=j2', 'j1=j2=j', 'j>=j1'; got 3"),
    (lambda: veltrane.PyXtal(n_max=0), ValueError, "n_max must be at least 1, got 0"),
    (lambda: veltrane.PyXtal(rmin0=4.0), ValueError, "r_cut must be larger than rmin0, got 3.5 <= 4.0"),
    (lambda: veltrane.PyXtal("so4", species_weights={"H": 1.0}), ValueError,
     r"species_weights applies to kinds 'so4_weighted' and 'snap' only \(kind 'so4' weights "
     r"neighbours by atomic number\)"),
    (lambda: veltrane.PyXtal(species_radii={"H": 1.0}), ValueError,
     "species_radii applies to the bispectrum kinds only, not 'so3'"),
    (lambda: veltrane.PyXtal("snap", species_radii=[1.0]), TypeError,
     "species_radii as a list needs species .*"),
    (lambda: veltrane.PyXtal("snap", species=["H", "O"], species_radii={"H": 1.0}), ValueError,
     r"species_radii must give one value per species: missing \['O'\]"),
    (lambda: veltrane.PyXtal("snap", species_radii={"H": 0.0}), ValueError,
     r"species_radii\['H'\] must be positive, got 0.0"),
    (lambda: veltrane.PyXtal("snap", species_radii={"H": 0.5}, rmin0=1.0), ValueError,
     "species_radii and rcutfac must give every pair a cutoff larger than rmin0 = 1.0"),
    (lambda: veltrane.C00PSMlff(["H"], cutoff_function="cos"), ValueError,
     "cutoff_function must be one of 'cosine', 'cubic', 'polynomial', 'damped_polynomial'; "
     "got 'cos'"),
    (lambda: veltrane.C00PSMlff(["H"], n_radial=101), ValueError, "n_radial must be at most 100, got 101"),
    (lambda: veltrane.C00PSMlff(["H"], l_max=-1), ValueError, "l_max must be at least 0, got -1"),
    (lambda: veltrane.C00PSMlff(["H"], radial_weight=-0.5), ValueError,
     "radial_weight must be at least 0.0, got -0.5"),
    (lambda: veltrane.C00PSMlff(["H"], include_radial=False, include_angular=False), ValueError,
     "include_radial and include_angular must not both be False"),
    (lambda: veltrane.C00PSMlff(["H"], super_vector=1), TypeError, "super_vector must be True or False, got 1"),
    (lambda: veltrane.SOAP(["H"], n_max=2, l_max=21), ValueError, "l_max must be at most 20, got 21"),
    (lambda: veltrane.MBTR(["H"], r_cut=-1), ValueError, r"r_cut must be at least 0.0 \(Angstrom\), got -1"),
    (lambda: veltrane.MBTR(["H"], grid_n=1), ValueError, "grid_n must be at least 2, got 1"),
    (lambda: veltrane.MBTR(["H"], threshold=2.0), ValueError,
     r"threshold must be at most 1 \(a weight\), got 2.0"),
    (lambda: veltrane.MBTR(["H"], weighting="smooth_cutoff", sharpness=-1), ValueError,
     "sharpness must be at least 0.0, got -1"),
    (lambda: veltrane.ACSF(["H"], g4_params=[(0.1, 1.5, 0.5)]), ValueError,
     r"g4_params\[0\]: lambda must be -1 or \+1, got 0.5"),
    (lambda: veltrane.ACSF(["H"], g5_params=[(0.1, 2.0, 1.0), (0.1, 1.0, -2.0)]), ValueError,
     r"g5_params\[1\]: lambda must be -1 or \+1, got -2.0"),
    (lambda: veltrane.SOAPTurbo(["H", "O"], alpha_max={"H": 4, "O": 11}), ValueError,
     "alpha_max must be between 1 and 10 with basis 'polynomial', got 11 for O"),
    (lambda: veltrane.SOAPTurbo(["H"], nf=1e9), ValueError,
     r"nf must be between 1e-06 and 1e\+06, got 1000000000.0"),
    (lambda: veltrane.SOAPTurbo(["H", "O"], amplitude_scaling={"H": 1.0, "O": -1.0}), ValueError,
     "amplitude_scaling must be at least 0, got -1.0 for O"),
    (lambda: veltrane.SOAPTurbo(["H"], atom_sigma_t_scaling=-0.2), ValueError,
     r"atom_sigma_t_scaling: the width at rcut_hard, atom_sigma_t \+ atom_sigma_t_scaling \* "
     r"rcut_hard, must stay positive, got -0.5 for H"),
    (lambda: veltrane.SOAP(["H"], weighting={"function": "poly", "w0": -1}), ValueError,
     r"weighting\['w0'\] must be at least 0.0, got -1"),
    (lambda: veltrane.MBTR(["H"], grid_n=10**12), ValueError,
     "grid_n must be at most 2147483647, got 1000000000000"),
    (lambda: veltrane.MTP(["H"], potential="/"), IsADirectoryError,
     "potential: '/' is a directory, not an MLIP-2 or MLIP-4 potential file"),
    (lambda: veltrane.NEP("/dev/zero"), ValueError,
     r"model: '/dev/zero' is not a regular file \(a device, pipe or socket\), not a NEP model file"),
    (lambda: veltrane.NEP("/"), IsADirectoryError, "model: '/' is a directory, not a NEP model file"),
    (lambda: Structure([14, 14], np.zeros((3, 3)), np.eye(3)), ValueError,
     r"positions must have shape \(2, 3\) for 2 atoms, got \(3, 3\)"),
    (lambda: Structure([14], [[0, 0, 0]], np.eye(2)), ValueError,
     r"cell must be a 3x3 matrix \(rows are lattice vectors\) or three lengths, got shape \(2, 2\)"),
    (lambda: Structure([14], [[0, 0, 0]], np.eye(3), pbc=(True, False)), ValueError,
     r"pbc must be one flag or three flags, got shape \(2,\)"),
    (lambda: Structure(["Q"], [[0, 0, 0]]), ValueError, "numbers: unknown chemical symbol 'Q'"),
]


@pytest.mark.parametrize("build, kind, message", CONSTRUCTION)
def test_bad_parameters_are_named(build, kind, message):
    # Python's own message for an unknown keyword starts with the qualified function name.
    anchored = message if "unexpected keyword" in message else f"^{message}$"
    with pytest.raises(kind, match=anchored):
        build()


CALLS = [
    (lambda: veltrane.SOAP(["Na", "Cl"]).create([rock_salt(), diamond_si()]), ValueError,
     r"^species: structure 1 contains Si \(Z=14\), which is not among the species \[Na, Cl\]$"),
    (lambda: veltrane.ACSF(["Si"]).create(diamond_si(), n_jobs=0), ValueError,
     r"^n_jobs must be a positive integer or -1 \(every core\), got 0$"),
    (lambda: veltrane.ACSF(["Si"]).create("si.xyz"), TypeError,
     "^structures must be an ase.Atoms, a veltrane.Structure or a sequence of them, got str$"),
    (lambda: veltrane.ACSF(["Si"]).create([diamond_si(), 3]), TypeError,
     "^structures must be veltrane.Structure or ase.Atoms objects, got int$"),
    (lambda: veltrane.CoulombMatrix(4).create(diamond_si()), ValueError,
     "^n_atoms_max: structure 0 has 8 atoms, more than n_atoms_max = 4$"),
    (lambda: veltrane.PyXtal("snap", species_radii={"Na": 2.0, "Cl": 1.8}).create(diamond_si()),
     ValueError, r"^species: structure 0 contains Si \(Z=14\), which is not among the species "
                 r"\[Na, Cl\]$"),
    (lambda: veltrane.C00PSMlff(["Na"]).create(rock_salt()), ValueError,
     r"^species: structure 0 contains Cl \(Z=17\), which is not among the species \[Na\]$"),
    (lambda: veltrane.ACSF(["Si"]).create(Structure([14], [[0, 0, 0]], [[1, 0, 0], [0, 0, 0], [0, 0, 0]],
                                                    pbc=(False, True, False))), ValueError,
     "^structure 0: cell vector 1 is periodic but has zero length$"),
]


@pytest.mark.parametrize("call, kind, message", CALLS)
def test_bad_input_to_create_is_reported_before_computing(call, kind, message):
    with pytest.raises(kind, match=message):
        call()


def test_files_that_are_not_models_are_named(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a model\n")
    with pytest.raises(ValueError, match=f"^model: '{text}' is not a valid NEP model file: "):
        veltrane.NEP(text)
    with pytest.raises(ValueError, match=f"^potential: '{text}' is not a valid MLIP-2 or MLIP-4 "
                                         "potential file: "):
        veltrane.MTP(["H"], potential=text)


# One of every kind of row-producing class, built for H and O (molecules welcome).
EVERY_CLASS = [
    lambda: veltrane.SOAP(["H", "O"], n_max=2, l_max=1),
    lambda: veltrane.SOAPTurbo(["H", "O"], alpha_max=2, l_max=1),
    lambda: veltrane.ACSF(["H", "O"]),
    lambda: veltrane.MBTR(["H", "O"]),
    lambda: veltrane.CoulombMatrix(3),
    lambda: veltrane.EAD(),
    lambda: veltrane.PyXtal(),
    lambda: veltrane.C00PSMlff(["H", "O"], n_radial=2, l_max=1),
    lambda: veltrane.MTP(["H", "O"]),
    lambda: veltrane.SphericalExpansion(["H", "O"], max_radial=1, max_angular=1),
    lambda: veltrane.SortedDistances(["H", "O"], cutoff=3.0, max_neighbors=2),
    lambda: veltrane.NeighborGraph(3.0),
]


@pytest.mark.parametrize("make", EVERY_CLASS)
def test_non_finite_positions_are_found_first_and_named(make):
    """A NaN in a molecule would otherwise give a NaN vacuum cell ("cell matrix is singular"):
    the position is refused first, naming the structure and the atom."""
    water = Structure([8, 1, 1], [[0, 0, 0], [0.76, 0.59, 0], [-0.76, 0.59, 0]])
    bad = Structure([8, 1, 1], [[0, 0, 0], [np.nan, 0.59, 0], [-0.76, 0.59, 0]])
    with pytest.raises(ValueError, match=r"^positions must be finite: structure 2, atom 1 is at "
                                         r"\[nan, 0.59, 0.0\]$"):
        make().create([water, water, bad])


def test_coincident_atoms_are_refused_by_the_coulomb_matrix():
    good = Structure([8, 1], [[0, 0, 0], [0, 0, 1.0]])
    twin = Structure([8, 1, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0]])
    with pytest.raises(ValueError, match=r"^structure 1: atoms 1 and 3 are at the same position "
                                         r"\[1.0, 0.0, 0.0\]; their Coulomb matrix entry would be "
                                         "infinite$"):
        veltrane.CoulombMatrix(4).create([good, twin])
    # Atoms one lattice vector apart are distinct atoms for the Coulomb matrix (no images).
    apart = Structure([1, 1], [[0, 0, 0], [3, 0, 0]], np.eye(3) * 3)
    rows = veltrane.CoulombMatrix(2, permutation="none").create(apart)
    np.testing.assert_array_equal(rows, [[0.5, 1 / 3, 1 / 3, 0.5]])
