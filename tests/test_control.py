"""ComputeControl semantics, CancelledError, and cancellation from a second Python thread."""

import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from veltrane.structures import diamond_si, make_batch


def test_new_control_and_reset():
    c = dc.ComputeControl()
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 0)
    c.cancel()
    assert c.cancelled() is True
    c.reset(-5)
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, -5)


def test_cancelled_error_is_exception_not_runtime_error():
    assert issubclass(dc.CancelledError, Exception)
    assert not issubclass(dc.CancelledError, RuntimeError)
    assert dc.CancelledError.__module__ == "_descriptor_cpp"


DOCUMENTED_ORDER = [
    "CancelledError", "ComputeControl", "build_neighbor_graph", "compute_coulomb_matrix",
    "compute_matrix", "compute_mbtr", "compute_ead", "compute_pyxtal",
    "compute_featomic_atomic_composition", "compute_featomic_sorted_distances",
    "compute_featomic_neighbor_list", "compute_featomic_spherical", "compute_featomic_spherical_by_pair",
    "SoapCalculator", "SoapTurboCalculator", "AcsfCalculator", "C00PSMlffCalculator", "MtpCalculator",
    "NepCalculator", "SoapOptions", "C00PSMlffOptions", "SoapTurboOptions", "AcsfOptions", "MtpOptions",
    "NepOptions",
]


def test_module_surface():
    assert dc.__doc__ == "Veltrane periodic SOAP and ACSF CPU descriptors"
    registered = [name for name in vars(dc) if not name.startswith("__")]
    documented = [name for name in registered if not name.startswith("_")]
    assert documented == [name for name in DOCUMENTED_ORDER if name in documented]
    # private helpers (a single leading underscore) come after every documented attribute
    assert registered == documented + [name for name in registered if name.startswith("_")]
    assert {"CancelledError", "ComputeControl", "build_neighbor_graph"} <= set(registered)
    for name in ("cancel", "cancelled", "completed", "total", "reset"):
        assert callable(getattr(dc.ComputeControl, name))


def acsf_calculator():
    options = dc.AcsfOptions()
    options.species = [14]
    options.r_cut = 6.0
    options.g2_params = [0.5, 0.0, 1.0, 2.0]
    options.n_g2 = 2
    options.g4_params = [0.05, 1.0, 1.0, 0.05, 2.0, -1.0]
    options.n_g4 = 2
    return dc.AcsfCalculator(options)


def test_progress_counts_structures_and_none_equals_omitted():
    batch = make_batch([diamond_si()] * 3)
    calc = acsf_calculator()
    control = dc.ComputeControl()
    control.cancel()                       # cleared by the reset at the start of the call
    out = calc.compute(**batch, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)
    np.testing.assert_array_equal(out, calc.compute(**batch, control=None))
    np.testing.assert_array_equal(out, calc.compute(**batch))


def test_cancel_from_second_thread_stops_long_call():
    batch = make_batch([diamond_si((2, 2, 2))] * 400)
    calc = acsf_calculator()
    control = dc.ComputeControl()
    seen = []

    def cancel_when_started():
        while control.completed() == 0:
            time.sleep(0.001)
        seen.append(control.completed())
        control.cancel()

    thread = threading.Thread(target=cancel_when_started)
    thread.start()
    with pytest.raises(dc.CancelledError) as info:
        calc.compute(**batch, control=control)
    thread.join()
    assert str(info.value) == "descriptor computation cancelled"
    assert not isinstance(info.value, RuntimeError)
    assert control.cancelled() is True
    assert 0 < control.completed() < control.total() == 400
    control.reset(1)
    assert control.cancelled() is False


def test_python_threads_run_during_compute():
    batch = make_batch([diamond_si((2, 2, 2))] * 60)
    calc = acsf_calculator()
    ticks, done = [], threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    start = time.perf_counter()
    calc.compute(**batch)
    end = time.perf_counter()
    done.set()
    thread.join()
    assert end - start > 0.05, "computation too short to observe"
    assert sum(start < t < end for t in ticks) >= 5
