"""Cost of the gradients next to the values, per atom, one core.

For every case of CASES: the plain call (values only), compute_gradients without and with the
strain block, processor time per atom (median of 21 rounds, the three calls in turn in each
round so that the machine's drift hits them alike); the ratio gradients / values, the median of
the rounds' ratios (goal: <= 3, the derivative of a neighbour's contribution costs a few more
multiply-adds than its value; writing the result, 3 F doubles per (row, atom) entry, is part of
the cost); and the memory of the gradient result (index (G, 2) int64, gradients (G, 3, F),
strain (R, 3, 3, F)), which grows with the neighbours of each row: G is the number of (row, atom)
pairs. The call without strain must never be slower than the call with it.

Structures: diamond Si, 512 atoms (4 x 4 x 4 conventional cells), and a water-like box of 64
molecules (192 atoms, 1 g/cm^3), one structure per call.

A family joins by adding rows to CASES: (label, make) or (label, make, structures), where
make(structure) returns (values(batch), gradients(batch, strain)) for that structure (its species
list, padding sizes), and `structures` replaces STRUCTURES for results that grow too fast with
the atom count (a matrix row of n^2 entries differentiated by n atoms: 3 n^3 doubles).

Run: PYTHONPATH=build-dev:python python benchmarks/bench_gradients.py [--only WORD ...]
"""

import os
import pathlib
import tempfile
import statistics
import sys
import time

# numpy's BLAS worker threads spin after a linear-algebra call (the water box is built with QR)
# and would compete with the timed single-core computation.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "tests"))

import numpy as np  # noqa: E402

import _descriptor_cpp as dc  # noqa: E402
from bench_acsf import options as acsf_options  # noqa: E402  (the ACSF benchmark's parameter set)
from common import peak_rss_mib  # noqa: E402
from helpers.mlip2_writer import random_potential, write_mlip2  # noqa: E402
from helpers.mlip4_writer import potential as mlip4_potential  # noqa: E402
from helpers.mlip4_writer import write_mlip4  # noqa: E402
from helpers.nep_model_writer import write_nep_model  # noqa: E402
from veltrane.structures import diamond_si, rock_salt, water_box  # noqa: E402


def species_of(structure):
    return sorted(set(structure.numbers.tolist()))


def calculator(build):
    """make(structure) for a calculator class: values = compute, gradients = compute_gradients."""
    def make(structure):
        calc = build(species_of(structure))
        return (lambda b: calc.compute(**b),
                lambda b, strain: calc.compute_gradients(**b, strain=strain))
    return make


def function(plain, derivative, per_structure=lambda structure: {}, **params):
    """make(structure) for a module function and its _gradients twin; per_structure(structure)
    gives the parameters that depend on the structure (species lists, padding sizes)."""
    def make(structure):
        extra = {**params, **per_structure(structure)}
        return (lambda b: plain(**b, **extra),
                lambda b, strain: derivative(**b, **extra, strain=strain))
    return make


def options_case(options_class, calculator_class, per_species=None, **fields):
    """make(structure) for a calculator built from an options class: species are the
    structure's; `per_species` fields get one copy of their value per species."""
    def make(structure):
        options = options_class(**fields)
        options.species = species_of(structure)
        for key, value in (per_species or {}).items():
            setattr(options, key, [value] * len(options.species))
        calc = calculator_class(options)
        return (lambda b: calc.compute(**b),
                lambda b, strain: calc.compute_gradients(**b, strain=strain))
    return make


SYMBOLS = {1: "H", 8: "O", 14: "Si"}
# Model and potential files written for the NEP and MTP cases.
SCRATCH = tempfile.TemporaryDirectory()


def scratch_path(stem):
    return pathlib.Path(SCRATCH.name) / f"{stem}_{len(os.listdir(SCRATCH.name))}"


def nep_case(**model):
    """A NEP model of the structure's species written with `model` (random coefficients)."""
    def build(species):
        params = write_nep_model(scratch_path("nep").with_suffix(".txt"),
                                 elements=tuple(SYMBOLS[z] for z in species), **model)
        options = dc.NepOptions()
        options.model_path = params["path"]
        return dc.NepCalculator(options)
    return calculator(build)


def mtp_case(potential=None, **options):
    """An MTP calculator for the structure's species: the built-in basis with `options`, or the
    potential written by potential(species, path). Per pair the derivatives cost the radial
    functions again and, for a potential, columns x basic moments multiply-adds (the adjoint rows
    contracted with the moment derivatives), so their cost grows with the potential's width
    where the values' does not."""
    def build(species):
        o = dc.MtpOptions()
        o.species = list(species)
        for key, value in options.items():
            setattr(o, key, value)
        if potential is not None:
            o.potential_path = str(potential(species, scratch_path("mtp")))
        return dc.MtpCalculator(o)
    return calculator(build)


def level16_mlip2(species, path):
    # The size of a level-16 fit: F = 4 radial functions of B = 8, 69 basic moments up to rank 4,
    # 600 product rules, 92 outputs.
    return write_mlip2(path, random_potential(np.random.default_rng(16), species_count=len(species),
                                              radial_funcs_count=4, radial_basis_size=8, max_power=[4, 3, 2, 1],
                                              times_count=600, scalar_count=92, min_dist=2.0, max_dist=5.0))


def small_mlip4(species, path):
    # Scalars, pair contractions of ranks 1-3 and two triangles over F = 2 radial functions.
    functions = [([0], [[0]]), ([1], [[0]]), ([0, 0], [[1, 1], [1, 1]]), ([0, 1], [[1, 1], [1, 1]]),
                 ([1, 1], [[2, 2], [2, 2]]), ([0, 0], [[3, 3], [3, 3]]),
                 ([0, 1, 1], [[2, 1, 1], [1, 1, 0], [1, 0, 1]]), ([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]])]
    doc = mlip4_potential(functions, species=list(species), rng=np.random.default_rng(4),
                          radial=("RadialBasisChebyshev", {"basis_size": 8, "mindist": 2.0, "maxdist": 5.0}))
    return write_mlip4(path, doc)


def mbtr(**params):
    return function(dc.compute_mbtr, dc.compute_mbtr_gradients,
                    lambda structure: {"species": species_of(structure)}, **params)


def matrix(plain, derivative, **params):
    return function(plain, derivative, lambda structure: {"n_atoms_max": len(structure.numbers)}, **params)


SMALL = [("rock salt 64", rock_salt((2, 2, 2)), None), ("water box 48", water_box(16), None)]


def soap(basis, compression=0, average=None):
    """SOAP with r_cut 5 A, n_max 6, l_max 4, sigma 0.5: the gradient result of a per-atom call
    (G x 3 x F doubles, G = atoms x neighbours within r_cut + 3.7 sigma) stays a few hundred MiB."""
    def make(structure):
        from veltrane.soap_basis import averaging_arguments, make_soap_options
        options = make_soap_options(species_of(structure), r_cut=5.0, n_max=6, l_max=4, sigma=0.5, basis=basis,
                                    compression=compression, average=average)
        calc = dc.SoapCalculator(options)
        arguments = averaging_arguments(options)
        return (lambda b: calc.compute(**b, **arguments),
                lambda b, strain: calc.compute_gradients(**b, **arguments, strain=strain))
    return make


def featomic(**params):
    return function(dc.compute_featomic_spherical, dc.compute_featomic_spherical_gradients,
                    lambda structure: {"species": species_of(structure)}, cutoff=5.0, density_width=0.3,
                    max_radial=6, max_angular=4, **params)


# EAD: max_degree 3, 8 eta x 8 rs, cutoff 6 A (bench_ead.py's case).
EAD_ETA = [0.05 * (80.0 ** (k / 7)) for k in range(8)]
EAD_RS = [5.0 * k / 7 for k in range(8)]

CASES = [
    ("EAD L=3, 8x8, r_c 6", function(dc.compute_ead, dc.compute_ead_gradients, max_degree=3, cutoff=6.0,
                                     eta=EAD_ETA, rs=EAD_RS)),
    ("SOAP gto", soap("gto")),
    ("SOAP polynomial", soap("polynomial")),
    ("SOAP gto compression 2", soap("gto", compression=2)),
    ("SOAP gto inner average", soap("gto", average="inner")),
    ("SOAP gto outer average", soap("gto", average="outer")),
    # MBTR: pair terms on the default distance grid with the default exponential weighting
    # (global: reach 13.8 A); local rows with a smooth cutoff at 5 A (an atom row lists every
    # atom within the reach, so its memory grows with the cube of the cutoff); angle terms on a
    # 2-degree grid.
    ("MBTR k=2 global exp", mbtr(geometry=1)),
    ("MBTR k=2 local smooth 5 A", mbtr(geometry=1, weighting=3, r_cut=5.0, local=True)),
    ("MBTR k=3 global exp", mbtr(geometry=3, grid_max=180.0, grid_sigma=2.0)),
    ("MBTR k=3 local smooth 4 A", mbtr(geometry=3, grid_max=180.0, grid_sigma=2.0, weighting=3, r_cut=4.0,
                                       local=True)),
    # Matrices: eigenspectra (n values per row; the derivatives need the eigenvectors, O(n^3)),
    # the matrix modes on smaller structures (n^2 values per row), the Ewald sums (derived
    # screening and cutoffs) on small periodic cells.
    ("Coulomb eigenspectrum", matrix(dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients,
                                     permutation="eigenspectrum")),
    ("sine eigenspectrum", matrix(dc.compute_matrix, dc.compute_matrix_gradients, permutation="eigenspectrum",
                                  kind=0)),
    ("Coulomb sorted_l2", matrix(dc.compute_coulomb_matrix, dc.compute_coulomb_matrix_gradients,
                                 permutation="sorted_l2"), SMALL),
    ("sine none", matrix(dc.compute_matrix, dc.compute_matrix_gradients, permutation="none", kind=0), SMALL),
    ("Ewald eigenspectrum", matrix(dc.compute_matrix, dc.compute_matrix_gradients, permutation="eigenspectrum",
                                   kind=1), SMALL),
    ("Ewald sorted_l2", matrix(dc.compute_matrix, dc.compute_matrix_gradients, permutation="sorted_l2",
                               kind=1), SMALL),
    ("C00PS-MLFF defaults, r_c 5", options_case(dc.C00PSMlffOptions, dc.C00PSMlffCalculator, r_cut=5.0)),
    ("C00PS-MLFF normalised, super vector", options_case(dc.C00PSMlffOptions, dc.C00PSMlffCalculator, r_cut=5.0,
                                                         normalize_radial=True, normalize_angular=True,
                                                         super_vector=True)),
    ("SOAPTurbo alpha 8, l_max 8, r_h 5", options_case(
        dc.SoapTurboOptions, dc.SoapTurboCalculator,
        per_species=dict(alpha_max=8, atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.0,
                         atom_sigma_t_scaling=0.0, amplitude_scaling=0.0, central_weight=1.0),
        l_max=8, rcut_hard=5.0, rcut_soft=4.5)),
    ("SOAPTurbo gaussian basis, growing widths, 2_2", options_case(
        dc.SoapTurboOptions, dc.SoapTurboCalculator,
        per_species=dict(alpha_max=8, atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.05,
                         atom_sigma_t_scaling=0.05, amplitude_scaling=1.0, central_weight=1.0),
        l_max=8, rcut_hard=5.0, rcut_soft=4.5, basis=1, compression="2_2")),
    # A typical NEP model: cutoffs 5 / 4 A, n_max 4/4, basis 8/8, l_max 4, flags 1 and 2.
    ("NEP 5/4 A l_max 4", nep_case(cutoffs=(5.0, 4.0), n_max=(4, 4), basis_size=(8, 8), l_max=4, flags=(1, 1),
                                   ann=(30, 0))),
    ("MTP built-in L2 F2 B8 5 A", mtp_case(min_dist=0.0, max_dist=5.0, radial_basis_size=8, radial_funcs_count=2,
                                           max_rank=2)),
    ("MTP built-in L4 F1 B4 5 A", mtp_case(min_dist=0.0, max_dist=5.0, radial_basis_size=4, radial_funcs_count=1,
                                           max_rank=4)),
    ("MTP MLIP-2 level 16", mtp_case(potential=level16_mlip2)),
    ("MTP MLIP-4 8 functions", mtp_case(potential=small_mlip4)),
    ("ACSF G1 + G2 (radial)", calculator(lambda s: dc.AcsfCalculator(acsf_options(s, radial_only=True)))),
    ("ACSF G1 + G2 + G4 + G5", calculator(lambda s: dc.AcsfCalculator(acsf_options(s)))),
    ("ACSF 10 G2 + 10 G4", calculator(lambda s: dc.AcsfCalculator(acsf_options(s, parameter_set="10+10")))),
    # PyXtal-compatible, bench_pyxtal.py's settings (cutoff 3.5 A): SO3 n_max 4, l_max 4; SO4
    # l_max 3 (2j_max 6); SNAP 2j_max 6. The SO3 derivative re-reads each pair's node values
    # once more (one more Q-point integral per (n, l)); the bispectrum's costs the differentiated
    # U recursion and one half-matrix product per coupling and pair.
    ("PyXtal SO3 n4 l4", function(dc.compute_pyxtal, dc.compute_pyxtal_gradients, kind=0, n_max=4, l_max=4,
                                  cutoff=3.5)),
    ("PyXtal SO4 l3", function(dc.compute_pyxtal, dc.compute_pyxtal_gradients, kind=2, l_max=3, cutoff=3.5)),
    ("PyXtal SNAP 2j6", function(dc.compute_pyxtal, dc.compute_pyxtal_gradients, kind=3, twojmax=6, diagonal=3,
                                 cutoff=3.5)),
    # Featomic-compatible, bench_featomic.py's first setting: r_c 5 A, width 0.3 A,
    # max_radial 6, max_angular 4. The power spectrum's derivative contracts each neighbour
    # atom's coefficient derivatives with the centre's coefficients: 3 (L+1)^2 N^2 multiply-adds
    # per neighbour atom and species, against (L+1)^2 N^2 per species pair for the values. LODE
    # rows list every atom of their structure (G = n per row): the small structures.
    ("Featomic expansion (6, 4)", featomic(kind=0)),
    ("Featomic radial spectrum (6)", featomic(kind=2)),
    ("Featomic power spectrum (6, 4)", featomic(kind=3)),
    ("Featomic LODE p=1 (6, 4)", featomic(kind=4, k_cutoff=2.5, exponent=1), SMALL),
]

STRUCTURES = [("diamond Si, 512 atoms", diamond_si((4, 4, 4)), [14]),
              ("water box, 192 atoms", water_box(64, seed=0), [1, 8])]


def interleaved(calls, rounds=21):
    """Per call, the median over rounds of its processor time; per call, the median of its
    per-round ratio to the first call. Each round times every call once, in turn. Processor time,
    not wall time: on a shared machine a call of tens of milliseconds is preempted for other
    processes far more often than one of a millisecond, and its wall time would count their time
    slices (the calls run on the calling thread; no other thread of the process works)."""
    times = [[] for _ in calls]
    for _ in range(rounds):
        for k, fn in enumerate(calls):
            start = time.process_time()
            fn()
            times[k].append(time.process_time() - start)
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(t, times[0])) for t in times]
    return medians, ratios


def write_bandwidth(mib=256, rounds=5):
    """Bytes per second one core writes to memory: the best of `rounds` fills of a buffer far
    larger than the caches, whose pages are already mapped (as a reused result's are)."""
    buffer = np.empty(mib * 2**20 // 8)
    buffer.fill(0.0)
    best = min(timed(buffer.fill, 1.0) for _ in range(rounds))
    return buffer.nbytes / best


def timed(fn, *args):
    """Processor time of one call (as the cases are timed: a shared machine's other processes
    do not count)."""
    start = time.thread_time()
    fn(*args)
    return time.thread_time() - start


def result_mib(result):
    _, index, gradients, strain = result
    total = index.nbytes + gradients.nbytes + (0 if strain is None else strain.nbytes)
    return total / 2**20


def main(argv):
    only = [a for a in argv if not a.startswith("--")]
    bandwidth = write_bandwidth()
    print(f"write bandwidth of one core: {bandwidth / 1e9:.1f} GB/s. 'floor' is the ratio the gradient call would "
          f"have if it cost the values plus writing its result once at that rate")
    print(f"{'case':<26} {'structure':<22} {'values':>9} {'grad':>9} {'+strain':>9} {'ratio':>6} {'floor':>6} "
          f"{'strain/grad':>12} {'G/row':>6} {'MiB':>7} {'+strain MiB':>11}")
    print(f"{'':<26} {'':<22} {'cpu us/atom':>29}")
    for label, make, *own in CASES:
        if only and not any(word.lower() in label.lower() for word in only):
            continue
        for name, structure, _ in (own[0] if own else STRUCTURES):
            batch = structure.batch()
            n = len(structure)
            values, gradients = make(structure)
            (t_values, t_grad, t_strain), (_, ratio, strain_ratio) = interleaved(
                [lambda: values(batch), lambda: gradients(batch, False), lambda: gradients(batch, True)])
            plain, with_strain = gradients(batch, False), gradients(batch, True)
            rows = plain[0].shape[0]
            floor = (t_values + result_mib(plain) * 2**20 / bandwidth) / t_values
            print(f"{label:<26} {name:<22} {t_values / n * 1e6:9.2f} {t_grad / n * 1e6:9.2f} "
                  f"{t_strain / n * 1e6:9.2f} {ratio:6.2f} {floor:6.2f} {strain_ratio / ratio:12.2f} "
                  f"{len(plain[1]) / max(rows, 1):6.1f} {result_mib(plain):7.1f} {result_mib(with_strain):11.1f}")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main(sys.argv[1:])
