"""SoapOptions / SoapCalculator surface: feature counts, option checks and their order, the
averaging rule, progress, cancellation and close()."""

import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from conftest import batch_of
from veltrane.soap_basis import make_soap_options
from veltrane.structures import Structure, diamond_si


def small_options(basis="gto", **kw):
    options = make_soap_options([14, 8], r_cut=3.0, n_max=3, l_max=2, sigma=0.5, basis=basis,
                                average="inner")
    for key, value in kw.items():
        setattr(options, key, value)
    return options


def test_options_defaults_and_attributes():
    o = dc.SoapOptions()
    assert (o.species, o.r_cut, o.n_max, o.l_max, o.sigma, o.radial_basis) == ([], 6.0, 8, 6, 1.0, 0)
    assert (o.weighting_function, o.weighting_has_w0, o.weighting_has_function) == (0, False, False)
    assert (o.weighting_r0, o.weighting_c, o.weighting_d, o.weighting_m) == (1.0, 1.0, 0.0, 1.0)
    assert (o.weighting_threshold, o.weighting_w0, o.compression) == (0.01, 1.0, 0)
    assert (o.inner_average, o.outer_average, o.num_threads) == (True, False, 0)
    assert o.alphas == o.betas == o.radial_grid == o.radial_values == o.species_weights == []
    o.species = (1, 8)
    got = o.species
    got.append(6)  # a copy: the options keep their own list
    assert o.species == [1, 8]


def test_calculator_copies_its_options():
    o = small_options()
    calc = dc.SoapCalculator(o)
    o.species = [1]
    o.n_max = 7
    assert calc.species == [14, 8]
    assert calc.feature_count == (6 * 7 // 2) * 3


@pytest.mark.parametrize("compression, count", [(0, 952), (1, 252), (2, 896), (3, 504),
                                                (7, 952), (-1, 952)])
def test_feature_count_table(compression, count):
    o = dc.SoapOptions()
    o.species = [1, 8]
    o.compression = compression
    assert dc.SoapCalculator(o).feature_count == count


@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_result_width_is_the_feature_count(compression):
    o = small_options(compression=compression, inner_average=False)
    calc = dc.SoapCalculator(o)
    si = diamond_si()
    rows = calc.compute(**si.batch(), inner_average=False)
    assert rows.shape == (8, calc.feature_count) and rows.dtype == np.float64
    assert rows.flags["C_CONTIGUOUS"]


def test_feature_count_that_overflows_raises_overflow_error():
    o = dc.SoapOptions()
    o.species = list(range(1, 101))
    o.n_max = 2**31 - 1
    calc = dc.SoapCalculator(o)
    with pytest.raises(OverflowError, match="SOAP feature count does not fit in 64 bits"):
        calc.feature_count
    # compute still answers with the option check, and writes nothing
    o.species = [14]
    o.species_weights = [1.0]
    with pytest.raises(ValueError, match="^invalid SOAP radial basis size$"):
        dc.SoapCalculator(o).compute(**diamond_si().batch())


@pytest.mark.parametrize("averaging", [True, False])
def test_unallocatable_width_of_rejected_options_is_reported_by_the_checks(averaging):
    # n_max near 2^31 with one species: a feature count that fits in 64 bits but could never be
    # allocated. The options are rejected by their own checks, in their place after the closed
    # and batch checks, never by a failed allocation first.
    o = small_options(species=[14], species_weights=[1.0], inner_average=averaging)
    o.n_max = 2**31 - 1
    calc = dc.SoapCalculator(o)
    assert calc.feature_count == (2**31 - 1) * 2**30 * 3
    flags = dict(inner_average=averaging)
    with pytest.raises(ValueError) as info:
        calc.compute(**diamond_si().batch(), **flags)
    assert str(info.value) == "invalid SOAP radial basis size"
    b = diamond_si().batch()
    b["positions"][0, 0] = np.nan
    with pytest.raises(ValueError, match="^positions must be finite$"):
        calc.compute(**b, **flags)
    calc.close()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(**diamond_si().batch(), **flags)


NAN, INF = float("nan"), float("inf")
GRID = ["polynomial"]
OPTION_ERRORS = [
    # (basis, changes, message)
    ("gto", dict(r_cut=NAN), "invalid SOAP parameters"),
    ("gto", dict(sigma=INF), "invalid SOAP parameters"),
    ("gto", dict(r_cut=0.0), "invalid SOAP parameters"),
    ("gto", dict(sigma=-0.1), "invalid SOAP parameters"),
    ("gto", dict(n_max=0), "invalid SOAP parameters"),
    ("gto", dict(l_max=21), "invalid SOAP parameters"),
    ("gto", dict(l_max=-1), "invalid SOAP parameters"),
    ("gto", dict(num_threads=-1), "invalid SOAP parameters"),
    ("gto", dict(radial_basis=2), "invalid SOAP parameters"),
    ("gto", dict(compression=4), "invalid SOAP parameters"),
    ("gto", dict(compression=-1), "invalid SOAP parameters"),
    ("gto", dict(species_weights=[]), "invalid SOAP parameters"),
    ("gto", dict(species_weights=[1.0, 1.0, 1.0]), "invalid SOAP parameters"),
    # the first failing check wins
    ("gto", dict(n_max=0, alphas=[NAN]), "invalid SOAP parameters"),
    ("gto", dict(alphas=[1.0]), "invalid SOAP radial basis size"),
    ("gto", dict(betas=[1.0] * 26), "invalid SOAP radial basis size"),
    ("gto", dict(alphas=[1.0], weighting_has_w0=True, weighting_w0=-1.0),
     "invalid SOAP radial basis size"),
    ("polynomial", dict(radial_grid=[1.0], radial_weights=[1.0], radial_values=[1.0] * 3),
     "invalid SOAP polynomial radial basis size"),
    ("polynomial", dict(radial_weights=[1.0]), "invalid SOAP polynomial radial basis size"),
    ("polynomial", dict(radial_values=[1.0]), "invalid SOAP polynomial radial basis size"),
    ("gto", dict(betas=[INF] * 27), "SOAP radial basis must be finite"),
    ("polynomial", dict(alphas=[NAN]), "SOAP radial basis must be finite"),
    ("gto", dict(alphas=[NAN] * 9, radial_grid=[-1.0]), "SOAP radial basis must be finite"),
    ("gto", dict(radial_grid=[-1.0]), "SOAP polynomial radial grid must be finite and in range"),
    ("polynomial", dict(radial_grid=[0.5, 3.0000000001]),
     "SOAP polynomial radial grid must be finite and in range"),
    ("polynomial", dict(radial_grid=[0.5, NAN]),
     "SOAP polynomial radial grid must be finite and in range"),
    ("polynomial", dict(radial_weights=[1.0, 0.0]),
     "SOAP polynomial radial weights must be positive and finite"),
    ("gto", dict(radial_weights=[INF]), "SOAP polynomial radial weights must be positive and finite"),
    ("polynomial", dict(radial_values=[1.0, 2.0, NAN, 1.0, 1.0, 1.0]),
     "SOAP polynomial radial basis must be finite"),
    ("gto", dict(species_weights=[1.0, NAN]), "SOAP species weights must be finite"),
    ("gto", dict(weighting_has_function=True, weighting_function=4),
     "invalid SOAP weighting parameters"),
    ("gto", dict(weighting_has_function=True, weighting_function=1, weighting_r0=0.0),
     "invalid SOAP weighting parameters"),
    ("gto", dict(weighting_has_function=True, weighting_function=2, weighting_c=-1.0),
     "invalid SOAP weighting parameters"),
    ("gto", dict(weighting_has_function=True, weighting_function=3, weighting_d=INF),
     "invalid SOAP weighting parameters"),
    ("gto", dict(weighting_has_function=True, weighting_function=2, weighting_m=NAN),
     "invalid SOAP weighting parameters"),
    ("gto", dict(weighting_has_w0=True, weighting_w0=-0.5), "invalid SOAP w0 weighting"),
    ("gto", dict(weighting_has_w0=True, weighting_w0=INF), "invalid SOAP w0 weighting"),
    ("gto", dict(weighting_has_function=True, weighting_function=9, weighting_has_w0=True,
                 weighting_w0=-1.0), "invalid SOAP weighting parameters"),
]


@pytest.mark.parametrize("basis, changes, message", OPTION_ERRORS)
def test_option_errors(basis, changes, message):
    options = small_options(basis)
    if basis == "polynomial" and "radial_grid" in changes and "radial_weights" not in changes:
        n = len(changes["radial_grid"])
        options.radial_weights = [0.1] * n
        options.radial_values = [1.0] * (options.n_max * n)
    if basis == "polynomial" and "radial_weights" in changes and "radial_grid" not in changes \
            and len(changes["radial_weights"]) == 2:
        options.radial_grid = [0.5, 1.0]
        options.radial_values = [1.0] * (options.n_max * 2)
    if basis == "polynomial" and len(changes.get("radial_values", [])) == 6:
        options.radial_grid, options.radial_weights = [0.5, 1.0], [0.1, 0.1]
    for key, value in changes.items():
        setattr(options, key, value)
    calc = dc.SoapCalculator(options)  # construction never checks
    with pytest.raises(ValueError) as info:
        calc.compute(**diamond_si().batch())
    assert str(info.value) == message
    # the calculator stays usable
    assert not calc.closed()


@pytest.mark.parametrize("changes", [
    dict(l_max=20, alphas=[1.0] * 63, betas=[0.0] * 189),
    dict(radial_basis=1, radial_grid=[0.0, 3.0], radial_weights=[1.0, 1.0],
         radial_values=[1.0] * 6),
    dict(radial_basis=1, radial_grid=[-0.0, 1.0], radial_weights=[1.0, 1.0],
         radial_values=[1.0] * 6),
    dict(weighting_has_function=True, weighting_function=2, weighting_d=-0.0, weighting_c=0.0,
         weighting_m=0.0, weighting_has_w0=True, weighting_w0=-0.0),
    dict(weighting_has_function=False, weighting_function=9, weighting_r0=NAN),
    dict(weighting_has_w0=False, weighting_w0=NAN),
])
def test_boundary_options_are_accepted(changes):
    options = small_options()
    for key, value in changes.items():
        setattr(options, key, value)
    rows = dc.SoapCalculator(options).compute(**diamond_si().batch())
    assert rows.shape == (1, dc.SoapCalculator(options).feature_count)
    assert np.all(np.isfinite(rows))


def test_batch_and_species_checks_come_before_option_checks():
    bad = small_options(n_max=0)
    si = diamond_si()
    b = si.batch()
    b["pbc"] = np.array([[1, 1, 0]], np.int32)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        dc.SoapCalculator(bad).compute(**b)
    b = batch_of(Structure([6], [[0, 0, 0]], np.eye(3) * 4))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        dc.SoapCalculator(bad).compute(**b)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        dc.SoapCalculator(dc.SoapOptions()).compute(**si.batch())
    dup = small_options(species=[14, 8, 14], species_weights=[1.0, 1.0, 1.0])
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        dc.SoapCalculator(dup).compute(**batch_of())
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        dc.SoapCalculator(bad).compute(si.numbers, si.positions.ravel(), si.cell[None], np.ones((1, 3)),
                                       np.array([0, 8]))


def test_empty_batch_gives_no_rows_and_resets_progress():
    control = dc.ComputeControl()
    control.cancel()
    rows = dc.SoapCalculator(small_options()).compute(**batch_of(), control=control)
    assert rows.shape == (0, dc.SoapCalculator(small_options()).feature_count)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 0)


AVERAGING = [(False, False), (True, False), (False, True), (True, True)]


@pytest.mark.parametrize("options_flags", AVERAGING)
@pytest.mark.parametrize("argument_flags", AVERAGING)
def test_averaging_arguments_choose_the_rows_and_the_options_the_averaging(options_flags,
                                                                           argument_flags):
    # The arguments decide per-structure or per-atom rows, the options how rows are averaged
    # (inner wins when both are set). Arguments asking for the other kind of rows than the
    # options are refused: the rows the options fill would not be the rows allocated.
    options = small_options(inner_average=options_flags[0], outer_average=options_flags[1])
    calc = dc.SoapCalculator(options)
    si = diamond_si()
    batch = batch_of(si, Structure(si.numbers[:3], si.positions[:3], si.cell))
    inner, outer = argument_flags
    if any(options_flags) != any(argument_flags):
        with pytest.raises(ValueError) as info:
            calc.compute(**batch, inner_average=inner, outer_average=outer)
        assert str(info.value) == ("SOAP compute averaging arguments (inner_average, "
                                   "outer_average) do not match the options")
        return
    rows = calc.compute(**batch, inner_average=inner, outer_average=outer)
    assert rows.shape == (2 if (inner or outer) else 11, calc.feature_count)
    if any(options_flags):
        # the averaging of the options, whatever averaging the arguments name
        mode = "inner" if options_flags[0] else "outer"
        other = dc.SoapCalculator(small_options(inner_average=mode == "inner",
                                                outer_average=mode == "outer"))
        assert np.array_equal(rows, other.compute(**batch, inner_average=mode == "inner",
                                                  outer_average=mode == "outer"))


def test_progress_counts_structures():
    control = dc.ComputeControl()
    si = diamond_si()
    calc = dc.SoapCalculator(small_options())
    calc.compute(**batch_of(si, si, si), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)
    calc.compute(**si.batch(), control=control)
    assert (control.completed(), control.total()) == (1, 1)


def test_repeated_calls_are_identical_and_num_threads_does_not_matter():
    si = diamond_si((1, 1, 2))
    o = small_options(compression=2)
    a = dc.SoapCalculator(o).compute(**si.batch())
    o.num_threads = 3
    b = dc.SoapCalculator(o).compute(**si.batch(), num_threads=5)
    c = dc.SoapCalculator(o).compute(**batch_of(si, si))
    assert np.array_equal(a, b) and np.array_equal(a[0], c[0]) and np.array_equal(c[0], c[1])


@pytest.mark.parametrize("single", [True, False])
def test_cancel_from_another_thread(single):
    options = make_soap_options([14], r_cut=6.0, n_max=8, l_max=6, sigma=0.5)
    options.inner_average = False
    calc = dc.SoapCalculator(options)
    big = diamond_si((10, 10, 10)) if single else diamond_si((2, 2, 2))
    batch = batch_of(*([big] * (1 if single else 200)))
    control = dc.ComputeControl()

    def canceller():
        if single:
            time.sleep(0.02)  # the 8000-atom structure takes several times longer than this
        else:
            deadline = time.monotonic() + 30
            while control.completed() == 0 and time.monotonic() < deadline:
                time.sleep(0.001)
        control.cancel()

    t = threading.Thread(target=canceller)
    t.start()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(**batch, control=control, inner_average=False)
    t.join()
    assert control.cancelled()
    assert control.completed() < control.total()
    # the calculator is still usable
    assert calc.compute(**diamond_si().batch(), inner_average=False).shape[0] == 8


def test_close_semantics():
    calc = dc.SoapCalculator(small_options())
    count = calc.feature_count
    assert calc.close() is None
    assert calc.closed()
    calc.close()  # idempotent
    assert calc.feature_count == count and calc.species == [14, 8]
    si = diamond_si()
    b = si.batch()
    b["positions"] = np.full_like(b["positions"], np.nan)  # invalid values: closed still wins
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(**b)
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(**batch_of())


def test_concurrent_calls_match_sequential_ones():
    # per-thread workspaces: two threads computing at once (one calculator shared, one each)
    si = diamond_si((1, 1, 2))
    batch = batch_of(si, diamond_si(), si)
    calcs = [dc.SoapCalculator(small_options("gto", compression=2)),
             dc.SoapCalculator(small_options("polynomial"))]
    expected = [c.compute(**batch) for c in calcs]
    jobs = [calcs[0], calcs[1], calcs[0], calcs[1]]
    results = [None] * len(jobs)

    def work(k):
        for _ in range(5):
            results[k] = jobs[k].compute(**batch)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, calc in enumerate(jobs):
        assert np.array_equal(results[k], expected[calcs.index(calc)])
