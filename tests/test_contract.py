"""The frame every compute entry point shares, checked against one table of entry points:
cancellation before and during a call (from a second thread, every wait bounded), progress after
success and after cancellation, close semantics, concurrent calls on one calculator, the
interpreter lock released during a call, and the checked size of the result.

A new family joins by adding a row to ENTRY_POINTS."""

import pathlib
import time
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers import threads
from helpers.acsf_reference import make_options as acsf_options
from helpers.batches import batch_of
from helpers.mlip2_writer import random_potential, write_mlip2
from helpers.mlip4_writer import potential as mlip4_potential
from helpers.mlip4_writer import write_mlip4
from helpers.nep_model_writer import write_nep_model
from veltrane.soap_basis import make_soap_options
from veltrane.structures import Structure, diamond_si, rock_salt

# --- inputs -------------------------------------------------------------------------------------

SHORT = [diamond_si(), diamond_si(), diamond_si()]

# Eight atoms in a 0.5 A cube: every atom has tens of thousands of neighbour images within a
# few Angstrom, so one structure is a second to minutes of work (a cancel must land inside it).
# Where one such structure is not enough, a long call repeats it: the cancel still lands inside
# the first one. Every long call runs for several seconds uncancelled on an idle machine.
TINY = [diamond_si(a=0.5)]


def random_cluster(n, seed=0):
    """n silicon atoms at random in a cube at about the density of a solid."""
    rng = np.random.default_rng(seed)
    cell = np.eye(3) * (n ** (1 / 3) * 2.5)
    return Structure(np.full(n, 14), rng.uniform(0, 1, (n, 3)) @ cell, cell)


# One structure of 3000 atoms: its eigenspectrum alone is tens of billions of operations.
LARGE_MATRIX = [random_cluster(3000)]


@dataclass
class EntryPoint:
    """One row: how to call the entry point, and what its documented frame behaviour is."""

    name: str
    # make(tmp_path) -> compute(batch, control) (a new calculator or a bound function)
    make: Callable
    # structures of a call that a cancel must stop; None where no call of bounded memory runs long
    # enough to be caught in flight (one list over the whole batch or results that grow with every
    # pair, each pair cheap; or a few additions per atom)
    long: list | None
    progress: str                    # "reset", "accumulate" or "untouched"
    pending_cancel: str              # a cancel() before the call: "cleared" or "raises"
    closed_message: str | None = None  # calculators
    # completed() after a cancel during the long call: "below_total", "zero" or "begun" (at most
    # the structures begun)
    progress_after_cancel: str = "below_total"
    # progress after a batch without atoms, when it differs from `progress`
    empty_batch_progress: str | None = None
    marks: list = field(default_factory=list)


def function_row(fn, **params):
    return lambda tmp_path: (lambda batch, control=None: fn(**batch, **params, control=control))


def first_array_row(fn, **params):
    """Entry points returning a tuple of arrays: the contract looks at the first (the per-pair rows)."""
    return lambda tmp_path: (lambda batch, control=None: fn(**batch, **params, control=control)[0])


def calculator_row(build, method="compute", **compute_params):
    """A calculator's `method`; a gradient method's tuple is looked at through its values (its
    rows ask for the strain block too, the larger of the two calls)."""
    def make(tmp_path):
        calc = build(tmp_path)

        def compute(batch, control=None):
            result = getattr(calc, method)(**batch, **compute_params, control=control)
            return result[0] if method == "compute_gradients" else result

        compute.calculator = calc
        return compute

    return make


def soap_calculator(tmp_path):
    return dc.SoapCalculator(make_soap_options([14], r_cut=9.0, n_max=10, l_max=8))


def averaged_soap_calculator(tmp_path):
    return dc.SoapCalculator(make_soap_options([14], r_cut=6.0, n_max=10, l_max=8, average="inner"))


def acsf_calculator(tmp_path):
    return dc.AcsfCalculator(acsf_options([14], 6.0, g2=[(0.5, 0.0)], g4=[(0.05, 1.0, 1.0)]))


def mtp_calculator(tmp_path):
    options = dc.MtpOptions()
    options.species = [14]
    options.max_dist = 10.0
    options.max_rank = 5
    options.radial_basis_size = 8
    options.radial_funcs_count = 4
    return dc.MtpCalculator(options)


def mlip2_calculator(tmp_path):
    pot = random_potential(np.random.default_rng(5), species_count=1, radial_funcs_count=4,
                           radial_basis_size=8, max_power=10, max_dist=10.0)
    options = dc.MtpOptions()
    options.species = [14]
    options.potential_path = str(write_mlip2(tmp_path / "p.mtp", pot))
    return dc.MtpCalculator(options)


def mlip4_calculator(tmp_path):
    # Scalars of eight radial functions on a wide basis, their rank-2 squares and a three-tensor
    # product: every pair is a few thousand operations, and a centre of the tiny cell has
    # thousands of pairs.
    functions = ([([mu], [[0]]) for mu in range(8)] + [([mu, mu], [[2, 2], [2, 2]]) for mu in range(8)]
                 + [([0, 1, 2], [[2, 1, 1], [1, 2, 1], [1, 1, 2]])])
    doc = mlip4_potential(functions, species=[14], radial=("RadialBasisChebyshev",
                          {"basis_size": 16, "mindist": 0.1, "maxdist": 8.0}))
    options = dc.MtpOptions()
    options.species = [14]
    options.potential_path = write_mlip4(pathlib.Path(tmp_path) / "p.json", doc)
    return dc.MtpCalculator(options)


def nep_calculator(num_threads):
    def build(tmp_path):
        # Wide bases and every many-body term: each pair is expensive.
        model = write_nep_model(pathlib.Path(tmp_path) / "slow.txt", elements=("Si",),
                                cutoffs=(4.5, 4.5), n_max=(30, 14), basis_size=(200, 200), l_max=8,
                                flags=(1, 1, 1, 1, 1, 1))
        options = dc.NepOptions()
        options.model_path = model["path"]
        options.num_threads = num_threads
        return dc.NepCalculator(options)

    return build


def soap_turbo_calculator(tmp_path):
    options = dc.SoapTurboOptions(species=[14], alpha_max=[8], atom_sigma_r=[0.5], atom_sigma_t=[0.5],
                                  atom_sigma_r_scaling=[0.0], atom_sigma_t_scaling=[0.0],
                                  amplitude_scaling=[0.0], central_weight=[1.0], l_max=8,
                                  rcut_hard=6.0, rcut_soft=5.0)
    return dc.SoapTurboCalculator(options)


def c00ps_mlff_calculator(tmp_path):
    return dc.C00PSMlffCalculator(dc.C00PSMlffOptions(species=[14], r_cut=6.0, n_radial=8, l_max=6))


ENTRY_POINTS = [
    EntryPoint("compute_coulomb_matrix",
               function_row(dc.compute_coulomb_matrix, n_atoms_max=3000, permutation="eigenspectrum"),
               LARGE_MATRIX, "reset", "cleared"),
    EntryPoint("compute_matrix coulomb",
               function_row(dc.compute_matrix, n_atoms_max=3000, permutation="eigenspectrum", kind=2),
               LARGE_MATRIX, "reset", "raises"),
    EntryPoint("compute_matrix sine",
               function_row(dc.compute_matrix, n_atoms_max=3000, permutation="eigenspectrum", kind=0),
               LARGE_MATRIX, "reset", "raises"),
    # Every Ewald matrix is computed before the first row is written and counted.
    EntryPoint("compute_matrix ewald",
               function_row(dc.compute_matrix, n_atoms_max=64, permutation="eigenspectrum", kind=1),
               [rock_salt((2, 2, 2))] * 4000, "reset", "raises", progress_after_cancel="zero"),
    # Gradients: the eigenvectors and the derivatives of every eigenvalue of one large matrix;
    # Ewald matrices with their derivatives, all computed before the first row.
    EntryPoint("compute_coulomb_matrix_gradients",
               first_array_row(dc.compute_coulomb_matrix_gradients, n_atoms_max=1200, permutation="eigenspectrum"),
               [random_cluster(1200)], "reset", "cleared"),
    EntryPoint("compute_matrix_gradients sine",
               first_array_row(dc.compute_matrix_gradients, n_atoms_max=1200, permutation="eigenspectrum", kind=0),
               [random_cluster(1200)], "reset", "raises"),
    EntryPoint("compute_matrix_gradients ewald",
               first_array_row(dc.compute_matrix_gradients, n_atoms_max=64, permutation="eigenspectrum", kind=1,
                               strain=True), [rock_salt((2, 2, 2))] * 600, "reset", "raises",
               progress_after_cancel="zero"),
    EntryPoint("compute_mbtr three-body",
               function_row(dc.compute_mbtr, species=[14], geometry=3, grid_max=180.0, grid_sigma=2.0),
               TINY, "reset", "raises"),
    EntryPoint("compute_mbtr local pairs",
               function_row(dc.compute_mbtr, species=[14], geometry=1, local=True),
               [diamond_si((3, 3, 3))] * 2000, "reset", "raises"),
    EntryPoint("compute_mbtr_gradients three-body",
               first_array_row(dc.compute_mbtr_gradients, species=[14], geometry=3, grid_max=180.0, grid_sigma=2.0,
                               strain=True), TINY, "reset", "raises"),
    EntryPoint("compute_mbtr_gradients local three-body",
               first_array_row(dc.compute_mbtr_gradients, species=[14], geometry=4, grid_min=-1.0, grid_max=1.0,
                               grid_sigma=0.05, local=True), TINY, "reset", "raises"),
    EntryPoint("compute_featomic_atomic_composition",
               function_row(dc.compute_featomic_atomic_composition, species=[14]), None, "reset", "cleared"),
    EntryPoint("compute_featomic_sorted_distances",
               function_row(dc.compute_featomic_sorted_distances, species=[14], cutoff=6.0, max_neighbors=20),
               None, "reset", "cleared"),
    EntryPoint("compute_featomic_neighbor_list",
               first_array_row(dc.compute_featomic_neighbor_list, cutoff=3.0), None, "reset", "cleared"),
    EntryPoint("compute_featomic_spherical power spectrum",
               function_row(dc.compute_featomic_spherical, species=[14], cutoff=6.0, max_radial=8, max_angular=6,
                            kind=3), TINY * 8, "reset", "cleared"),
    EntryPoint("compute_featomic_spherical LODE",
               function_row(dc.compute_featomic_spherical, species=[14], max_radial=8, max_angular=6, kind=4,
                            k_cutoff=8.0), [diamond_si((3, 3, 3))] * 20, "reset", "cleared"),
    EntryPoint("compute_featomic_spherical_gradients power spectrum",
               first_array_row(dc.compute_featomic_spherical_gradients, species=[14], cutoff=6.0, max_radial=8,
                               max_angular=6, kind=3, strain=True), TINY * 8, "reset", "cleared"),
    EntryPoint("compute_featomic_spherical_gradients LODE",
               first_array_row(dc.compute_featomic_spherical_gradients, species=[14], max_radial=8, max_angular=6,
                               kind=4, k_cutoff=8.0, strain=True), [diamond_si((2, 2, 2))] * 20, "reset", "cleared"),
    EntryPoint("compute_featomic_spherical_by_pair",
               first_array_row(dc.compute_featomic_spherical_by_pair, species=[14], cutoff=3.0), None, "reset",
               "cleared"),
    EntryPoint("compute_ead",
               function_row(dc.compute_ead, max_degree=6, cutoff=4.0, eta=[1.0, 2.0, 3.0], rs=[0.0, 1.0, 2.0]),
               TINY * 40, "reset", "raises"),
    EntryPoint("compute_ead_gradients",
               first_array_row(dc.compute_ead_gradients, max_degree=6, cutoff=4.0, eta=[1.0, 2.0, 3.0],
                               rs=[0.0, 1.0, 2.0], strain=True),
               TINY * 40, "reset", "raises"),
    EntryPoint("compute_pyxtal SO3",
               function_row(dc.compute_pyxtal, kind=0, n_max=8, l_max=8, cutoff=5.0), TINY, "reset", "raises"),
    EntryPoint("compute_pyxtal SO4",
               function_row(dc.compute_pyxtal, kind=1, twojmax=8, cutoff=3.0), TINY * 200, "reset", "raises"),
    EntryPoint("compute_pyxtal_gradients SO3",
               first_array_row(dc.compute_pyxtal_gradients, kind=0, n_max=8, l_max=8, cutoff=5.0, strain=True), TINY,
               "reset", "raises"),
    EntryPoint("compute_pyxtal_gradients SNAP",
               first_array_row(dc.compute_pyxtal_gradients, kind=3, twojmax=8, cutoff=3.0, strain=True), TINY * 200,
               "reset", "raises"),
    EntryPoint("SoapCalculator", calculator_row(soap_calculator, inner_average=False), TINY * 8,
               "reset", "cleared", "SOAP calculator is closed"),
    EntryPoint("SoapCalculator several structures", calculator_row(averaged_soap_calculator),
               [diamond_si((2, 2, 2))] * 2000, "reset", "cleared", "SOAP calculator is closed"),
    EntryPoint("SoapCalculator.compute_gradients",
               calculator_row(soap_calculator, "compute_gradients", inner_average=False, strain=True), TINY * 8,
               "reset", "cleared", "SOAP calculator is closed"),
    EntryPoint("AcsfCalculator", calculator_row(acsf_calculator), TINY, "reset", "cleared",
               "ACSF calculator is closed"),
    EntryPoint("AcsfCalculator several structures", calculator_row(acsf_calculator),
               [diamond_si((2, 2, 2))] * 10000, "reset", "cleared", "ACSF calculator is closed"),
    EntryPoint("AcsfCalculator.compute_gradients", calculator_row(acsf_calculator, "compute_gradients", strain=True),
               TINY, "reset",
               "cleared", "ACSF calculator is closed"),
    # A batch without atoms resets nothing.
    EntryPoint("SoapTurboCalculator", calculator_row(soap_turbo_calculator), TINY * 8, "reset", "cleared",
               "SOAPTurbo calculator is closed", empty_batch_progress="untouched"),
    EntryPoint("SoapTurboCalculator several structures", calculator_row(soap_turbo_calculator),
               [diamond_si((2, 2, 2))] * 2000, "reset", "cleared", "SOAPTurbo calculator is closed",
               empty_batch_progress="untouched"),
    EntryPoint("SoapTurboCalculator.compute_gradients", calculator_row(soap_turbo_calculator, "compute_gradients", strain=True),
               TINY * 8,
               "reset", "cleared", "SOAPTurbo calculator is closed", empty_batch_progress="untouched"),
    EntryPoint("C00PSMlffCalculator", calculator_row(c00ps_mlff_calculator), TINY * 8, "reset", "cleared",
               "C00PS-MLFF calculator is closed"),
    EntryPoint("C00PSMlffCalculator several structures", calculator_row(c00ps_mlff_calculator),
               [diamond_si((2, 2, 2))] * 4000, "reset", "cleared", "C00PS-MLFF calculator is closed"),
    EntryPoint("C00PSMlffCalculator.compute_gradients", calculator_row(c00ps_mlff_calculator, "compute_gradients", strain=True),
               TINY * 8,
               "reset", "cleared", "C00PS-MLFF calculator is closed"),
    EntryPoint("MtpCalculator built-in", calculator_row(mtp_calculator), TINY, "accumulate", "raises",
               "MTP calculator is closed", progress_after_cancel="begun"),
    EntryPoint("MtpCalculator MLIP-2", calculator_row(mlip2_calculator), TINY, "accumulate", "raises",
               "MTP calculator is closed", progress_after_cancel="begun"),
    EntryPoint("MtpCalculator MLIP-4", calculator_row(mlip4_calculator), TINY * 16, "accumulate", "raises",
               "MTP calculator is closed", progress_after_cancel="begun"),
    EntryPoint("MtpCalculator built-in gradients", calculator_row(mtp_calculator, "compute_gradients", strain=True),
               TINY, "accumulate",
               "raises", "MTP calculator is closed", progress_after_cancel="begun"),
    EntryPoint("MtpCalculator MLIP-2 gradients", calculator_row(mlip2_calculator, "compute_gradients", strain=True),
               TINY, "accumulate",
               "raises", "MTP calculator is closed", progress_after_cancel="begun"),
    EntryPoint("MtpCalculator MLIP-4 gradients", calculator_row(mlip4_calculator, "compute_gradients", strain=True),
               TINY * 16,
               "accumulate", "raises", "MTP calculator is closed", progress_after_cancel="begun"),
    EntryPoint("NepCalculator per-structure lists", calculator_row(nep_calculator(1)), TINY * 10,
               "untouched", "raises", "NEP calculator is closed", progress_after_cancel="zero"),
    EntryPoint("NepCalculator one list", calculator_row(nep_calculator(0)), TINY * 10, "untouched",
               "raises", "NEP calculator is closed", progress_after_cancel="zero"),
    EntryPoint("NepCalculator gradients per-structure lists", calculator_row(nep_calculator(1), "compute_gradients", strain=True),
               
               TINY * 10, "untouched", "raises", "NEP calculator is closed", progress_after_cancel="zero"),
    EntryPoint("NepCalculator gradients one list", calculator_row(nep_calculator(0), "compute_gradients", strain=True),
               TINY * 10,
               "untouched", "raises", "NEP calculator is closed", progress_after_cancel="zero"),
]

CALCULATORS = [e for e in ENTRY_POINTS if e.closed_message]


def rows(entries):
    return pytest.mark.parametrize("entry", [pytest.param(e, id=e.name, marks=e.marks) for e in entries])


@pytest.fixture
def compute(entry, tmp_path):
    return entry.make(tmp_path)


# Seconds a cancelled call may take after the cancel; uncancelled, each long call runs for many
# seconds more. Generous for a loaded 2-core machine, far below the uncancelled time.
STOP_WITHIN = 3.0
# Bound on any call of these tests, so that a call that does not stop fails instead of hanging.
CALL_TIMEOUT = 60.0


# --- progress -----------------------------------------------------------------------------------

@rows(ENTRY_POINTS)
def test_progress_after_success(entry, compute):
    control = dc.ComputeControl()
    control.reset(7)
    compute(batch_of(*SHORT), control=control)
    compute(batch_of(*SHORT[:1]), control=control)
    expected = {"reset": (1, 1), "accumulate": (4, 7), "untouched": (0, 7)}[entry.progress]
    assert (control.completed(), control.total(), control.cancelled()) == (*expected, False)
    # None and an omitted control behave the same
    np.testing.assert_array_equal(compute(batch_of(*SHORT), control=None), compute(batch_of(*SHORT)))


@rows(ENTRY_POINTS)
def test_empty_batch(entry, compute):
    control = dc.ComputeControl()
    control.reset(7)
    out = compute(batch_of(), control=control)
    assert out.shape[0] == 0 and out.dtype == np.float64 and out.flags.c_contiguous
    progress = entry.empty_batch_progress or entry.progress
    expected = {"reset": (0, 0), "accumulate": (0, 7), "untouched": (0, 7)}[progress]
    assert (control.completed(), control.total()) == expected


# --- cancellation -------------------------------------------------------------------------------

@rows(ENTRY_POINTS)
def test_cancel_before_the_call(entry, compute):
    control = dc.ComputeControl()
    control.reset(5)
    control.cancel()
    if entry.pending_cancel == "cleared":
        compute(batch_of(*SHORT), control=control)
        assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)
        return
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        compute(batch_of(*SHORT), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (0, 5, True)


@rows([e for e in ENTRY_POINTS if e.long is not None])
def test_cancel_during_a_long_call_while_python_threads_run(entry, compute):
    """A cancel from a second thread stops even a single large structure within a bound; other
    Python threads run meanwhile (the interpreter lock is released)."""
    batch = batch_of(*entry.long)
    control = dc.ComputeControl()
    with threads.Ticker() as ticker:
        began = time.perf_counter()
        thread, outcome = threads.start(compute, batch, control=control)
        time.sleep(0.4)
        cancelled_at = time.perf_counter()
        control.cancel()
        threads.finish(thread, outcome, CALL_TIMEOUT)
    assert isinstance(outcome.error, dc.CancelledError), outcome.error
    assert str(outcome.error) == "descriptor computation cancelled"
    assert not isinstance(outcome.error, RuntimeError)
    assert outcome.ended - cancelled_at < STOP_WITHIN
    assert ticker.count_between(began, cancelled_at) >= 20
    assert control.cancelled()
    if entry.progress_after_cancel == "zero":
        assert control.completed() == 0
    elif entry.progress_after_cancel == "begun":
        # a structure begun counts also when the cancel cuts it short; a cancel that lands in
        # the neighbour search, before any structure began, leaves nothing counted
        assert control.completed() <= len(entry.long)
    else:
        assert control.completed() < control.total() == len(entry.long)
    # the entry point is still usable afterwards
    assert compute(batch_of(*SHORT)).shape[0] > 0


# completed() after a cancel that lands inside the second of three structures: the families that
# count every structure they began count it (2); NEP never counts.
CUT_SHORT = {
    "compute_featomic_spherical power spectrum": 2,
    "compute_featomic_spherical LODE": 2,
    "SoapCalculator several structures": 2,
    "AcsfCalculator several structures": 2,
    "SoapTurboCalculator several structures": 2,
    "C00PSMlffCalculator several structures": 2,
    "MtpCalculator built-in": 2,
    "MtpCalculator MLIP-2": 2,
    "MtpCalculator MLIP-4": 2,
    "NepCalculator one list": 0,
}


@rows([e for e in ENTRY_POINTS if e.name in CUT_SHORT])
def test_progress_of_a_structure_a_cancel_cuts_short(entry, compute):
    # a short structure, one that runs for seconds, a short one; the cancel comes once the first
    # is counted and the second has begun its work
    middle = diamond_si((3, 3, 3)) if "LODE" in entry.name else TINY[0]
    control = dc.ComputeControl()
    thread, outcome = threads.start(compute, batch_of(SHORT[0], middle, SHORT[0]), control=control)
    deadline = time.perf_counter() + CALL_TIMEOUT
    if CUT_SHORT[entry.name] > 0:
        while control.completed() < 1 and time.perf_counter() < deadline:
            time.sleep(0.001)
        # The second structure has begun; it runs for far longer than this on any machine, while
        # the whole call can end within a fifth of a second on a quiet one.
        time.sleep(0.02)
    else:
        time.sleep(0.2)
    control.cancel()
    threads.finish(thread, outcome, CALL_TIMEOUT)
    assert isinstance(outcome.error, dc.CancelledError), outcome.error
    assert control.completed() == CUT_SHORT[entry.name]


# --- calculators --------------------------------------------------------------------------------

@rows(CALCULATORS)
def test_close(entry, compute):
    calc = compute.calculator
    count, species = calc.feature_count, calc.species
    assert calc.closed() is False
    assert calc.close() is None and calc.closed() is True
    calc.close()  # idempotent
    assert (calc.feature_count, calc.species) == (count, species)
    bad = batch_of(*SHORT)
    bad["positions"] = np.full_like(bad["positions"], np.nan)
    for batch in (batch_of(*SHORT), bad, batch_of()):  # the closed check comes first
        with pytest.raises(RuntimeError, match=f"^{entry.closed_message}$"):
            compute(batch)


@rows(CALCULATORS)
def test_close_takes_no_lock_while_a_call_runs(entry, compute):
    control = dc.ComputeControl()
    thread, outcome = threads.start(compute, batch_of(*entry.long), control=control)
    time.sleep(0.3)
    started = time.perf_counter()
    compute.calculator.close()
    assert time.perf_counter() - started < 0.5
    control.cancel()
    threads.finish(thread, outcome, CALL_TIMEOUT)
    assert isinstance(outcome.error, dc.CancelledError)
    with pytest.raises(RuntimeError, match=f"^{entry.closed_message}$"):
        compute(batch_of(*SHORT))


@rows(CALCULATORS)
def test_concurrent_calls_on_one_calculator(entry, compute):
    batch = batch_of(*SHORT)
    expected = compute(batch)
    runs = [threads.start(lambda: [compute(batch) for _ in range(3)]) for _ in range(3)]
    for thread, outcome in runs:
        threads.finish(thread, outcome, CALL_TIMEOUT)
        assert outcome.error is None
        for result in outcome.value:
            np.testing.assert_array_equal(result, expected)


@rows(CALCULATORS)
def test_cancel_while_waiting_for_the_calculator_is_kept(entry, compute):
    """A cancel requested after a call began is never lost, even while the call still waits for
    the calculator's mutex (the progress reset at the start of the work must not clear it)."""
    first, waiting = dc.ComputeControl(), dc.ComputeControl()
    long_thread, long_outcome = threads.start(compute, batch_of(*entry.long), control=first)
    time.sleep(0.3)
    thread, outcome = threads.start(compute, batch_of(*SHORT), control=waiting)
    time.sleep(0.3)
    waiting.cancel()
    first.cancel()
    threads.finish(long_thread, long_outcome, CALL_TIMEOUT)
    threads.finish(thread, outcome, CALL_TIMEOUT)
    assert isinstance(long_outcome.error, dc.CancelledError)
    assert isinstance(outcome.error, dc.CancelledError), "the cancel was lost"
    assert waiting.cancelled()


# --- result size --------------------------------------------------------------------------------

TWO_ATOMS = Structure([8, 1], [[0, 0, 0], [0.96, 0, 0]], np.eye(3) * 10)
BAD_PBC = {**batch_of(TWO_ATOMS), "pbc": np.array([[1, 0, 1]], np.int32)}  # "only fully periodic ..."


@pytest.mark.parametrize("call, error", [
    # n_atoms_max^2 fits in 64 bits, eight bytes per value do not
    (lambda: dc.compute_coulomb_matrix(**batch_of(TWO_ATOMS), n_atoms_max=3037000499, permutation="none"),
     OverflowError),
    (lambda: dc.compute_matrix(**batch_of(TWO_ATOMS), n_atoms_max=2**62, permutation="eigenspectrum"),
     OverflowError),
    # the row width is part of the array's shape even without rows
    (lambda: dc.compute_matrix(**batch_of(), n_atoms_max=2**62, permutation="eigenspectrum"),
     OverflowError),
    # 1024 species, three-body: 2^29 blocks of 2^31 - 1 bins, eight bytes each
    (lambda: dc.compute_mbtr(**batch_of(TWO_ATOMS), species=[8, 1] + list(range(100, 1122)),
                             geometry=3, grid_n=2**31 - 1), OverflowError),
    # fits in 64 bits but not in any address space
    (lambda: dc.compute_matrix(**batch_of(TWO_ATOMS), n_atoms_max=2**47, permutation="eigenspectrum"),
     MemoryError),
    # the array is sized where it is created, before the batch or the species are looked at
    (lambda: dc.compute_ead(**BAD_PBC, max_degree=2**62, eta=[1.0], rs=[0.0]), OverflowError),
    (lambda: dc.compute_matrix(**BAD_PBC, n_atoms_max=2**31, permutation="none"), OverflowError),
    (lambda: dc.compute_coulomb_matrix(**BAD_PBC, n_atoms_max=2**31, permutation="none"), OverflowError),
    (lambda: dc.compute_featomic_spherical(**batch_of(TWO_ATOMS), species=[8], max_radial=2**30,
                                           max_angular=2**15), OverflowError),
], ids=["coulomb", "matrix", "matrix no rows", "mbtr", "beyond memory", "ead before the batch",
        "matrix before the batch", "coulomb before the batch", "featomic before the species"])
def test_result_size_is_checked_before_allocation(call, error):
    with pytest.raises(error) as info:
        call()
    if error is OverflowError:
        assert str(info.value) == "descriptor result size does not fit in 64 bits"
