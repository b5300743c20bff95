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
    (lambda: veltrane.ACSF(["Si"]).create(Structure([14], [[0, 0, 0]], [[1, 0, 0], [0, 0, 0], [0, 0, 0]],
                                                    pbc=(False, True, False))), ValueError,
     "^cell vector 1 is periodic but has zero length$"),
]


@pytest.mark.parametrize("call, kind, message", CALLS)
def test_bad_input_to_create_is_reported_before_computing(call, kind, message):
    with pytest.raises(kind, match=message):
        call()
