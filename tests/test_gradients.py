"""Derivatives of every family's rows with respect to the positions and to a homogeneous strain,
checked against the family's own plain call, one table of entry points.

Each row of FAMILIES gives the plain call and the gradient call on the same arguments. Every
family is checked on one batch of two skewed, unwrapped triclinic structures with two species:
- the values are the plain call's bits;
- central finite differences of the plain call (h = 1e-5 A) agree with the gradients within 1e-6
  of the largest entry, for every atom and direction, and for every strain component;
- (row, atom) pairs absent from the index have zero finite differences; the index is sorted,
  unique and stays inside each row's structure;
- a row's gradients over all atoms sum to zero (translation invariance);
- rotating the batch rotates each atom's gradient (and the strain block as R S R^T).

A family joins by adding a row to FAMILIES."""

import atexit
import functools
import os
import pathlib
import tempfile
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.acsf_reference import make_options as acsf_options
from helpers.batches import batch_of
from helpers.threads import fork_while_another_thread_computes
from helpers.finite_differences import dense, position_derivatives, strain_derivatives
from veltrane.soap_basis import averaging_arguments, make_soap_options
from helpers.mlip2_writer import write_mlip2
from helpers.mlip4_writer import potential as mlip4_potential
from helpers.mlip4_writer import write_mlip4
from helpers.nep_model_writer import write_nep_model
from veltrane.structures import Structure

H = 1e-5
TOLERANCE = 1e-6


def skewed(seed, n, numbers, drift):
    """A skewed triclinic cell with n atoms; `drift` moves some atoms whole cells away (unwrapped)."""
    rng = np.random.default_rng(seed)
    cell = np.array([[4.6, 0.0, 0.0], [1.3, 4.2, 0.0], [-0.8, 0.9, 4.8]]) * (1.0 + 0.05 * seed)
    frac = rng.uniform(0.0, 1.0, (n, 3))
    frac[: len(drift)] += np.asarray(drift, float)
    return Structure(numbers[:n], frac @ cell, cell)


def two_structures():
    return batch_of(skewed(1, 5, [1, 8, 1, 8, 1], [[1, 0, -1], [0, -2, 0]]),
                    skewed(2, 4, [8, 1, 1, 8], [[0, 1, 1]]))


def non_periodic(batch):
    bad = dict(batch)
    bad["pbc"] = np.zeros_like(batch["pbc"])
    return bad


def foreign_species(batch):
    bad = dict(batch)
    bad["numbers"] = batch["numbers"].copy()
    bad["numbers"][3] = 6
    return bad


@dataclass
class Family:
    name: str
    plain: Callable      # plain(batch) -> values
    gradients: Callable  # gradients(batch, strain) -> (values, index, gradients, strain)
    spoil: Callable = non_periodic  # spoil(batch) -> a batch the plain call refuses
    # False for rows that rotate with the structure (an expansion on spherical harmonics): their
    # covariance is checked in the family's own tests.
    rotation_invariant: bool = True


def function_family(name, plain, gradient, **params):
    return Family(name, lambda b: plain(**b, **params),
                  lambda b, strain: gradient(**b, **params, strain=strain))


def acsf(name, species=(1, 8), **params):
    return calculator_family(name, dc.AcsfCalculator(acsf_options(list(species), 3.5, **params)))


def lazy_family(name, make, refused=None):
    """A calculator's compute and compute_gradients; the calculator is made on first use."""
    calculator = functools.cache(make)
    family = Family(name, lambda b: calculator().compute(**b),
                    lambda b, strain: calculator().compute_gradients(**b, strain=strain))
    if refused is not None:
        family.spoil = refused
    return family


def with_carbon(batch):
    """The batch with its last atom made carbon (a species the calculators are not built for)."""
    numbers = batch["numbers"].copy()
    numbers[-1] = 6
    return dict(batch, numbers=numbers)


# Model and potential files written for the calculator rows, removed at exit.
_files = tempfile.TemporaryDirectory()
atexit.register(_files.cleanup)


def nep(name, threads=0, **model):
    """A NEP calculator on a model of the test batch's species (H, O) written with `model`."""
    def make():
        params = write_nep_model(pathlib.Path(_files.name) / f"{name}.txt", elements=("H", "O"), **model)
        options = dc.NepOptions()
        options.model_path = params["path"]
        options.num_threads = threads
        return dc.NepCalculator(options)
    # NEP applies no batch checks (non-periodic input is accepted) but refuses unknown elements.
    return lazy_family(name, make, refused=with_carbon)


def mtp(name, **options):
    """An MTP calculator for the test batch's species (H, O) with `options` (built-in basis, or a
    potential written by `potential(directory)` when given)."""
    potential = options.pop("potential", None)

    def make():
        o = dc.MtpOptions()
        o.species = [1, 8]
        for key, value in options.items():
            setattr(o, key, value)
        if potential is not None:
            o.potential_path = potential(pathlib.Path(_files.name) / name.replace(" ", "_"))
        return dc.MtpCalculator(o)
    return lazy_family(name, make)


def mlip2(radial_basis_type, min_dist, max_dist, seed=4, self_reading=False):
    """A potential writer: an MLIP-2 potential of two species whose mapped moments are rotation
    invariant: two scalars, |M_0|^2 and M_0 . M_1 of the rank-1 moments, M_2 : M_2 of a rank-2
    moment (several rules adding into one target, multiplicities 1 and 2) and a product of
    computed moments. With `self_reading`, also rules that read their own target (first and
    later writes of a new moment k5) and one that adds into a basic moment."""
    basic = ([(mu, 0, 0, 0) for mu in range(2)] + [(mu, *e) for mu in range(2) for e in np.eye(3, dtype=int)]
             + [(0, 2, 0, 0), (0, 0, 2, 0), (0, 0, 0, 2), (0, 1, 1, 0), (0, 1, 0, 1), (0, 0, 1, 1)])
    basic = [tuple(int(v) for v in b) for b in basic]
    n = len(basic)
    k1, k2, k3, k4 = n, n + 1, n + 2, n + 3
    times = ([(2 + c, 2 + c, 1, k1) for c in range(3)] + [(2 + c, 5 + c, 1, k2) for c in range(3)]
             + [(8 + c, 8 + c, 1, k3) for c in range(3)] + [(11 + c, 11 + c, 2, k3) for c in range(3)]
             + [(k1, 1, 1, k4), (k2, k2, -1, k4)])
    mapping = [0, 1, k1, k2, k3, k4]
    if self_reading:
        k5 = n + 4
        times += [(k5, 0, 1, k5), (k1, 1, 1, k5), (k5, 0, 2, k5), (k2, k2, 1, 0)]
        mapping.append(k5)
    coeffs = np.random.default_rng(seed).normal(scale=0.5, size=(2, 2, 2, 4))
    pot = {"species_count": 2, "radial_basis_type": radial_basis_type, "min_dist": min_dist,
           "max_dist": max_dist, "radial_basis_size": 4, "radial_funcs_count": 2, "radial_coeffs": coeffs,
           "alpha_moments_count": n + 4 + self_reading, "alpha_index_basic": basic, "alpha_index_times": times,
           "alpha_moment_mapping": mapping}
    return lambda path: write_mlip2(path, pot)


# MLIP-4 basis functions (radial indices, contraction matrix): scalars, contractions of ranks 1-3
# and a three-tensor product.
MLIP4_FUNCTIONS = [
    ([0], [[0]]),
    ([1], [[0]]),
    ([0, 0], [[1, 1], [1, 1]]),
    ([0, 1], [[2, 2], [2, 2]]),
    ([1, 1], [[3, 3], [3, 3]]),
    ([0, 1, 1], [[2, 1, 1], [1, 1, 0], [1, 0, 1]]),
    ([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]]),
]


def mlip4(radial):
    """A potential writer: an MLIP-4 potential of the species H and O on `radial`."""
    return lambda path: write_mlip4(path, mlip4_potential(MLIP4_FUNCTIONS, species=[1, 8], radial=radial,
                                                          rng=np.random.default_rng(3)))


EAD = dict(cutoff=3.5, eta=[0.6, 1.4], rs=[0.5, 2.0])
# ACSF angular sets: integer zeta (1 and 2 have their own value paths, 4 goes through pow) and
# fractional zeta below and above 1, with lambda = +-1; shared and distinct eta.
ACSF_G2 = [(0.5, 0.0), (1.2, 1.8)]
ACSF_G3 = [1.3, -0.6]
ACSF_ANGULAR = [(0.05, 1.0, 1.0), (0.05, 1.0, -1.0), (0.3, 2.0, 1.0), (0.3, 4.0, -1.0), (0.1, 2.5, 1.0),
                (0.1, 0.6, -1.0)]

def calculator_family(name, calculator, **arguments):
    return Family(name, lambda b: calculator.compute(**b, **arguments),
                  lambda b, strain: calculator.compute_gradients(**b, **arguments, strain=strain))


def soap_family(name, basis, compression=0, average=None, **weighting):
    # Small bases keep the ~60 plain calls of the finite differences cheap; r_cut and sigma let
    # neighbours beyond r_cut reach in through their Gaussians.
    options = make_soap_options([1, 8], r_cut=3.2, n_max=3, l_max=3, sigma=0.5, basis=basis,
                                compression=compression, average=average)
    for key, value in weighting.items():
        setattr(options, key, value)
    return calculator_family(name, dc.SoapCalculator(options), **averaging_arguments(options))


SOAP_WEIGHTING = dict(weighting_has_function=True, weighting_function=2, weighting_r0=1.3, weighting_c=1.0,
                      weighting_d=0.5, weighting_m=3.0, weighting_has_w0=True, weighting_w0=0.4,
                      species_weights=[1.5, 0.7])


def mbtr(name, **params):
    return function_family("mbtr " + name, dc.compute_mbtr, dc.compute_mbtr_gradients, species=[1, 8], **params)


# Grids wide enough that the Gaussians span several bins; cutoffs that keep a handful of pairs
# (and triangles) per atom, so that weights and normalisations act on several contributions.
def matrix(name, plain, gradient, **params):
    return function_family(name, plain, gradient, n_atoms_max=6, **params)


DISTANCES = dict(grid_min=0.0, grid_max=6.0, grid_sigma=0.3, grid_n=30)
INVERSE = dict(grid_min=0.1, grid_max=1.5, grid_sigma=0.05, grid_n=30)
ANGLES = dict(grid_min=0.0, grid_max=180.0, grid_sigma=6.0, grid_n=30)
COSINES = dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.1, grid_n=30)

def featomic(name, **params):
    """compute_featomic_spherical and its gradients for H and O; the plain call refuses carbon.
    The expansions (kinds other than 2 and 3, LODE included) rotate with the structure."""
    params = {"species": [1, 8], "cutoff": 3.5, "density_width": 0.4, "max_radial": 3, "max_angular": 3, **params}
    family = function_family(name, dc.compute_featomic_spherical, dc.compute_featomic_spherical_gradients, **params)
    family.spoil = foreign_species
    family.rotation_invariant = params.get("kind", 0) in (2, 3)
    return family


def options_family(name, options_class, calculator_class, spoil=non_periodic, **fields):
    options = options_class()
    for key, value in fields.items():
        setattr(options, key, value)
    calculator = calculator_class(options)
    return Family(name, lambda b: calculator.compute(**b),
                  lambda b, strain: calculator.compute_gradients(**b, strain=strain), spoil)


C00PS = dict(species=[1, 8], r_cut=3.5, n_radial=3, l_max=2)


TURBO = dict(species=[1, 8], alpha_max=[3, 3], l_max=3, rcut_hard=3.5, rcut_soft=2.6, atom_sigma_r=[0.4, 0.5],
             atom_sigma_t=[0.45, 0.55], atom_sigma_r_scaling=[0.0, 0.0], atom_sigma_t_scaling=[0.0, 0.0],
             amplitude_scaling=[0.0, 0.0], central_weight=[1.0, 1.0])


def turbo(name, **fields):
    # SOAPTurbo accepts any boundary conditions; it refuses atoms outside its species.
    return options_family("soap_turbo " + name, dc.SoapTurboOptions, dc.SoapTurboCalculator,
                             spoil=foreign_species, **{**TURBO, **fields})


def c00ps(name, **fields):
    return options_family("c00ps " + name, dc.C00PSMlffOptions, dc.C00PSMlffCalculator, **{**C00PS, **fields})


def pyxtal(name, **params):
    return function_family("pyxtal " + name, dc.compute_pyxtal, dc.compute_pyxtal_gradients, **params)


# SNAP with per-atom radii and weights by species (H small and light, O large and heavy): pair
# cutoffs (r_i + r_k)·rcutfac of 2.6, 3.0 and 3.4 A inside the list's 2·max(radii)·rcutfac.
_PYXTAL_NUMBERS = two_structures()["numbers"]
PYXTAL_RADII = [1.3 if z == 1 else 1.7 for z in _PYXTAL_NUMBERS]
PYXTAL_WEIGHTS = [0.6 if z == 1 else 1.4 for z in _PYXTAL_NUMBERS]


FAMILIES = [
    function_family("ead degree 0", dc.compute_ead, dc.compute_ead_gradients, max_degree=0, **EAD),
    function_family("ead degree 3", dc.compute_ead, dc.compute_ead_gradients, max_degree=3, **EAD),
    acsf("acsf G1 G2 G3", g2=ACSF_G2, g3=ACSF_G3),
    acsf("acsf G4", g4=ACSF_ANGULAR),
    acsf("acsf G5", g5=ACSF_ANGULAR),
    acsf("acsf mixed", species=(8, 1), g2=ACSF_G2[:1], g3=ACSF_G3[:1], g4=ACSF_ANGULAR[2:5],
         g5=ACSF_ANGULAR[::2]),
    soap_family("soap gto", "gto"),
    soap_family("soap polynomial", "polynomial"),
    soap_family("soap gto compression 1", "gto", compression=1),
    soap_family("soap polynomial compression 2", "polynomial", compression=2),
    soap_family("soap gto compression 3", "gto", compression=3),
    soap_family("soap gto compression 2 inner", "gto", compression=2, average="inner"),
    soap_family("soap polynomial inner", "polynomial", average="inner"),
    soap_family("soap gto outer", "gto", average="outer"),
    soap_family("soap polynomial compression 3 outer", "polynomial", compression=3, average="outer"),
    soap_family("soap gto weighting 2", "gto", **SOAP_WEIGHTING),
    soap_family("soap polynomial weighting 1", "polynomial", weighting_has_function=True, weighting_function=1,
                weighting_r0=3.0, weighting_c=1.5, weighting_m=2.0),
    soap_family("soap gto weighting 3 outer", "gto", average="outer", weighting_has_function=True,
                weighting_function=3, weighting_r0=2.0, weighting_c=2.0, weighting_d=0.2),
    # geometry (1 distance, 2 inverse distance, 3 angle, 4 cosine), weighting (0 unity,
    # 1 exponential with its threshold, 2 inverse square, 3 smooth cutoff), normalisation (1 norm,
    # 2 atom count, 3 Valle-Oganov with the cell volume), global or local rows
    mbtr("distance unity", geometry=1, weighting=0, r_cut=4.0, **DISTANCES),
    mbtr("inverse distance exponential", geometry=2, weighting=1, scale=1.0, threshold=1e-2, **INVERSE),
    mbtr("distance inverse square valle-oganov", geometry=1, weighting=2, normalization=3, r_cut=4.0, **DISTANCES),
    mbtr("local distance smooth cutoff norm", geometry=1, weighting=3, normalization=1, r_cut=4.0, local=True,
         **DISTANCES),
    mbtr("local inverse distance smooth cutoff sharpness 0.5", geometry=2, weighting=3, r_cut=3.5, sharpness=0.5,
         local=True, **INVERSE),
    mbtr("local distance exponential atom count", geometry=1, weighting=1, normalization=2, scale=0.8,
         local=True, **DISTANCES),
    mbtr("angle exponential valle-oganov", geometry=3, weighting=1, normalization=3, scale=0.6, threshold=1e-2,
         **ANGLES),
    mbtr("cosine smooth cutoff valle-oganov", geometry=4, weighting=3, normalization=3, r_cut=3.5, **COSINES),
    mbtr("cosine unity unit peak", geometry=4, weighting=0, r_cut=3.0, normalize_gaussians=False, **COSINES),
    mbtr("local angle exponential norm", geometry=3, weighting=1, normalization=1, scale=0.6, threshold=1e-2,
         local=True, **ANGLES),
    mbtr("local cosine smooth cutoff atom count", geometry=4, weighting=3, normalization=2, r_cut=3.0,
         local=True, **COSINES),
    # matrices: padded to 6 atoms (the structures have 5 and 4); every permutation but "random"
    matrix("coulomb matrix none", dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients,
           permutation="none"),
    matrix("coulomb matrix sorted_l2", dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients,
           permutation="sorted_l2"),
    matrix("coulomb matrix eigenspectrum", dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients,
           permutation="eigenspectrum"),
    matrix("matrix coulomb kind sorted_l2", dc.compute_matrix, dc.compute_matrix_gradients, kind=2,
           permutation="sorted_l2"),
    matrix("sine matrix none", dc.compute_matrix, dc.compute_matrix_gradients, kind=0, permutation="none"),
    matrix("sine matrix eigenspectrum", dc.compute_matrix, dc.compute_matrix_gradients, kind=0,
           permutation="eigenspectrum"),
    # Ewald: derived screening (it moves with the volume) and given screening and cutoffs
    matrix("ewald matrix sorted_l2", dc.compute_matrix, dc.compute_matrix_gradients, kind=1,
           permutation="sorted_l2"),
    matrix("ewald matrix eigenspectrum", dc.compute_matrix, dc.compute_matrix_gradients, kind=1,
           permutation="eigenspectrum"),
    matrix("ewald matrix given screening and cutoffs", dc.compute_matrix, dc.compute_matrix_gradients, kind=3,
           permutation="none", a=0.7, r_cut=5.0, g_cut=3.0),

    c00ps("cosine cutoff"),
    c00ps("cubic cutoff, self terms", cutoff_function=1, exclude_self_interaction=False),
    c00ps("polynomial cutoff, normalised blocks", cutoff_function=2, normalize_radial=True,
          normalize_angular=True),
    c00ps("damped cutoff, super vector", cutoff_function=3, super_vector=True, radial_weight=0.3,
          angular_weight=2.0, l_max=3),
    c00ps("all scalings", normalize_radial=True, normalize_angular=True, super_vector=True, radial_weight=1.7),
    c00ps("radial block only", include_angular=False, normalize_radial=True),
    c00ps("angular block only", include_radial=False, super_vector=True),
    turbo("polynomial basis"),
    turbo("growing widths, amplitude scaling, enhancement 1", atom_sigma_r_scaling=[0.1, 0.05],
          atom_sigma_t_scaling=[0.08, 0.12], amplitude_scaling=[1.0, 2.0], radial_enhancement=1, nf=2.0),
    turbo("gaussian basis, enhancement 2", basis=1, radial_enhancement=2, central_weight=[1.0, 0.5],
          atom_sigma_r_scaling=[0.05, 0.1]),
    turbo("no soft region, central species O", rcut_soft=3.5, central_species=[8]),
    turbo("trivial compression", compression="trivial", basis=1),
    turbo("compression 1_2", compression="1_2"),
    turbo("compression 2_0", compression="2_0", atom_sigma_t_scaling=[0.1, 0.1]),
    turbo("compression 0_1", compression="0_1", radial_enhancement=2),
    # Equal cutoffs (one basis evaluation for both parts), many-body flags 1 and 2.
    nep("nep v4 shared cutoffs l_max 4 flags 1-2", version=4, cutoffs=(3.2, 3.2), n_max=(3, 3),
        basis_size=(5, 5), l_max=4, flags=(1, 1)),
    # Different basis sizes and cutoffs, the highest order, one list per structure.
    nep("nep v3 l_max 8", threads=1, version=3, cutoffs=(3.4, 2.8), n_max=(2, 3), basis_size=(4, 7),
        l_max=8, flags=(0, 0)),
    # Per-type cutoffs (pair cutoff = mean of the two types'), every many-body invariant.
    nep("nep v5 per-type cutoffs all flags", version=5, cutoffs=[(3.4, 2.6), (2.9, 3.3)], n_max=(2, 2),
        basis_size=(4, 5), l_max=4, flags=(1, 1, 1, 1, 1, 1)),
    # Many-body invariants reading orders above l_max (those accumulators stay zero); two layers.
    nep("nep v4 two-layer l_max 2 flags 3 and 6", version=4, cutoffs=[(3.0, 2.7), (3.3, 2.9)],
        n_max=(2, 2), basis_size=(3, 4), l_max=2, flags=(0, 0, 1, 0, 0, 1), ann=(4, 3)),
    mtp("mtp built-in rank 0", min_dist=0.0, max_dist=3.0, radial_basis_size=3, radial_funcs_count=1,
        max_rank=0),
    # An inner radius (pairs below it are left out), two radial powers, odd and even ranks.
    mtp("mtp built-in rank 3", min_dist=0.6, max_dist=3.2, radial_basis_size=3, radial_funcs_count=2,
        max_rank=3),
    mtp("mtp built-in rank 4", min_dist=0.0, max_dist=2.9, radial_basis_size=2, radial_funcs_count=1,
        max_rank=4, num_threads=1),
    mtp("mtp MLIP-2", potential=mlip2("RBChebyshev", 0.8, 3.2)),
    # Below min_dist the repulsive basis is held at its min_dist value.
    mtp("mtp MLIP-2 repulsive", potential=mlip2("RBChebyshev_repuls", 1.6, 3.0)),
    mtp("mtp MLIP-2 self-reading rules", potential=mlip2("RBChebyshev", 0.8, 3.2, self_reading=True)),
    mtp("mtp MLIP-4 Chebyshev", potential=mlip4(("RadialBasisChebyshev",
                                                 {"basis_size": 4, "mindist": 0.8, "maxdist": 3.2}))),
    mtp("mtp MLIP-4 Vdw", potential=mlip4(("RadialBasisVdw", {"basis_size": 5, "mindist": 1.1, "maxdist": 3.1}))),
    mtp("mtp MLIP-4 Cinf", potential=mlip4(("RadialBasisCinf", {"basis_size": 4, "mindist": 1.2, "maxdist": 3.3}))),
    # No cutoff function: the terms stop at the cutoff with a step (no atom of the batch is near it).
    mtp("mtp MLIP-4 VdwDamped", potential=mlip4(("RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 3.0}))),
    nep("nep radial only", version=4, cutoffs=(3.3, 2.5), n_max=(3, 1), basis_size=(6, 2), l_max=0,
        flags=(0, 0)),
    # PyXtal-compatible: SO3 (cosine cutoff, Gaussian density; alpha 40 puts the pairs beyond 2.5 A
    # in the scaled Bessel form, l_max 0 reads i_1 for the derivative of i_0), SO4 kinds 1 and 2
    # (switching function flat below rmin0 = 1.2 A, where two pairs sit; normalised U), SNAP with per-element radii and weights.
    pyxtal("so3", kind=0, n_max=3, l_max=3),
    pyxtal("so3 weight_on l_max 0", kind=0, n_max=2, l_max=0, weight_on=True),
    pyxtal("so3 scaled bessel", kind=0, n_max=3, l_max=2, alpha=40.0),
    pyxtal("so4 kind 1", kind=1, l_max=2),
    pyxtal("so4 kind 2 rmin0 rfac0 normalize_u", kind=2, l_max=2, rmin0=1.2, rfac0=0.8, normalize_u=True,
           weight_scale=0.7),
    pyxtal("snap radii and weights", kind=3, twojmax=4, diagonal=3, neighbor_radii=PYXTAL_RADII,
           neighbor_weights=PYXTAL_WEIGHTS, rcutfac=1.0, rmin0=0.2),
    pyxtal("snap all triples", kind=3, twojmax=3, diagonal=0, neighbor_weights=PYXTAL_WEIGHTS),
    # Featomic-compatible: expansion (kind 0, and 1 which is the same), a narrow density whose
    # radial integrals take the large-argument form, radial and power spectra (species order
    # reversed: the mixed block carries sqrt 2), LODE for several exponents (the reciprocal
    # lattice and the volume follow the strain).
    featomic("featomic expansion", kind=0),
    featomic("featomic expansion kind 1, narrow density", kind=1, density_width=0.12, max_angular=4),
    featomic("featomic radial spectrum", kind=2, max_radial=5),
    featomic("featomic power spectrum", kind=3),
    featomic("featomic power spectrum O first, l_max 5", kind=3, species=[8, 1], max_radial=2, max_angular=5),
    featomic("featomic LODE p=1", kind=4, k_cutoff=2.2),
    featomic("featomic LODE p=3 radial radius 2.5", kind=4, exponent=3, k_cutoff=2.0, radial_radius=2.5),
    featomic("featomic LODE p=6 wide density", kind=4, exponent=6, k_cutoff=1.8, density_width=0.8),
]


def families(*names):
    chosen = [f for f in FAMILIES if not names or f.name in names]
    return pytest.mark.parametrize("family", [pytest.param(f, id=f.name) for f in chosen])


@pytest.fixture(scope="module")
def batch():
    return two_structures()


@pytest.fixture(scope="module")
def results(batch):
    cache = {}

    def get(family):
        if family.name not in cache:
            cache[family.name] = family.gradients(batch, True)
        return cache[family.name]

    return get


@families()
def test_values_are_the_plain_calls_bits_and_strain_is_optional(family, batch, results):
    values, index, grads, strain = results(family)
    plain = family.plain(batch)
    assert values.dtype == np.float64 and values.shape == plain.shape
    assert values.tobytes() == plain.tobytes()
    v2, i2, g2, s2 = family.gradients(batch, False)
    assert s2 is None
    assert v2.tobytes() == plain.tobytes()
    assert np.array_equal(i2, index) and g2.tobytes() == grads.tobytes()
    assert index.dtype == np.int64 and index.shape == (len(grads), 2)
    assert grads.shape == (len(index), 3, values.shape[1])
    assert strain.shape == (values.shape[0], 3, 3, values.shape[1])


@families()
def test_index_is_sorted_unique_and_inside_each_rows_structure(family, batch, results):
    values, index, _, _ = results(family)
    keys = index[:, 0] * (len(batch["numbers"]) + 1) + index[:, 1]
    assert np.all(np.diff(keys) > 0)
    offsets = batch["offsets"]
    if values.shape[0] == len(batch["numbers"]):  # atom-centred rows
        structure_of = np.searchsorted(offsets, np.arange(len(batch["numbers"])), side="right") - 1
        assert np.array_equal(structure_of[index[:, 0]], structure_of[index[:, 1]])
        # every centre lists itself
        assert set(map(tuple, index)) >= {(a, a) for a in range(values.shape[0])}


@families()
def test_position_gradients_match_finite_differences(family, batch, results):
    values, index, grads, _ = results(family)
    n_atoms = len(batch["numbers"])
    analytic = dense(index, grads, values.shape[0], n_atoms)
    numeric = position_derivatives(family.plain, batch, H)
    scale = max(np.abs(numeric).max(), 1e-300)
    assert np.abs(analytic - numeric).max() <= TOLERANCE * scale
    # Entries not listed in the index have no derivative.
    listed = np.zeros((values.shape[0], n_atoms), bool)
    listed[index[:, 0], index[:, 1]] = True
    assert np.abs(numeric[~listed]).max(initial=0.0) <= TOLERANCE * scale


@families()
def test_strain_gradients_match_finite_differences(family, batch, results):
    _, _, _, strain = results(family)
    numeric = strain_derivatives(family.plain, batch, H)
    scale = max(np.abs(numeric).max(), 1e-300)
    assert np.abs(strain - numeric).max() <= TOLERANCE * scale


@families()
def test_translation_sum_rule(family, batch, results):
    values, index, grads, _ = results(family)
    total = np.zeros((values.shape[0], 3, values.shape[1]))
    np.add.at(total, index[:, 0], grads)
    assert np.abs(total).max() <= 1e-9 * max(np.abs(grads).max(), 1e-300)


@families()
def test_gradients_rotate_with_the_structure(family, batch, results):
    if not family.rotation_invariant:
        pytest.skip("equivariant rows: rotation covariance tested with the family")
    values, index, grads, strain = results(family)
    angle = 0.7
    axis = np.array([1.0, 2.0, 2.0]) / 3.0
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rotation = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k
    rotated = dict(batch)
    rotated["positions"] = batch["positions"] @ rotation.T
    rotated["cells"] = batch["cells"] @ rotation.T
    v2, i2, g2, s2 = family.gradients(rotated, True)
    assert np.array_equal(i2, index)
    scale = np.abs(grads).max()
    np.testing.assert_allclose(v2, values, rtol=0, atol=1e-9 * np.abs(values).max())
    np.testing.assert_allclose(g2, np.einsum("ij,gjf->gif", rotation, grads), rtol=0, atol=1e-9 * scale)
    np.testing.assert_allclose(s2, np.einsum("ia,rabf,jb->rijf", rotation, strain, rotation), rtol=0,
                               atol=1e-9 * np.abs(strain).max())


@families()
def test_same_errors_as_the_plain_call(family, batch):
    bad = family.spoil(batch)
    with pytest.raises(Exception) as plain_error:
        family.plain(bad)
    with pytest.raises(type(plain_error.value), match=None) as gradient_error:
        family.gradients(bad, True)
    assert str(gradient_error.value) == str(plain_error.value)


def test_an_empty_batch_gives_empty_arrays():
    values, index, grads, strain = dc.compute_ead_gradients(**batch_of(), eta=[1.0], rs=[0.0], strain=True)
    assert values.shape == (0, 4) and index.shape == (0, 2) and grads.shape == (0, 3, 4)
    assert strain.shape == (0, 3, 3, 4)


# The memory of freed gradient results is kept for the next call (its pages are then reused
# without being faulted in and cleared again): reused memory holds the previous result's bytes,
# so the next result must not depend on it.

def ead_gradients(structure, strain=False):
    return dc.compute_ead_gradients(**batch_of(structure), **EAD, strain=strain)


def kept_mappings():
    index_count, index_bytes, blocks_count, blocks_bytes, max_count, max_bytes = dc._gradient_result_mappings()
    return (index_count, index_bytes), (blocks_count, blocks_bytes), (max_count, max_bytes)


def test_a_result_in_a_freed_results_memory_has_the_same_bits(batch):
    small = skewed(1, 6, [1, 8, 8, 1, 1, 8], drift=np.zeros((0, 3)))
    want = [a.tobytes() for a in ead_gradients(small, strain=True)]
    large = ead_gradients(skewed(2, 40, [1, 8] * 20, drift=np.zeros((0, 3))))
    large_bytes = large[2].nbytes
    del large                      # its mappings are kept, holding its bytes
    _, (blocks, kept_bytes), _ = kept_mappings()
    assert blocks >= 1 and kept_bytes >= large_bytes
    again = ead_gradients(small, strain=True)       # written over the larger result's bytes
    assert [a.tobytes() for a in again] == want
    assert kept_mappings()[1][0] == blocks - 1      # the largest kept mapping was taken


def test_freed_results_keep_at_most_the_bounds():
    alive = [ead_gradients(skewed(seed, 12, [1, 8] * 6, drift=np.zeros((0, 3)))) for seed in range(12)]
    del alive
    (index_count, index_bytes), (blocks_count, blocks_bytes), (max_count, max_bytes) = kept_mappings()
    assert 1 <= blocks_count <= max_count and blocks_bytes <= max_bytes
    assert 1 <= index_count <= max_count and index_bytes <= max_bytes


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.timeout(180)
def test_children_forked_while_another_thread_frees_results_do_not_hang():
    """Another thread computes and frees gradient results in a loop (giving mappings back under
    the kept mappings' lock) while this one forks children; each child frees the other thread's
    latest result and computes one. A lock inherited held would leave a child waiting forever:
    each one is given ten seconds."""
    small = skewed(3, 4, [1, 8, 1, 8], drift=np.zeros((0, 3)))
    want = [a.tobytes() for a in ead_gradients(small, strain=True)]

    def in_child(latest):
        latest.clear()
        return [a.tobytes() for a in ead_gradients(small, strain=True)] == want

    codes = fork_while_another_thread_computes(lambda: ead_gradients(small, strain=True), in_child, 100,
                                               "a child forked while another thread freed results waited forever")
    assert codes == [0] * 100
