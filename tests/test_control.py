"""ComputeControl semantics, CancelledError and the module surface (the frame behaviour of every
entry point is in test_contract.py)."""

import pytest

import _descriptor_cpp as dc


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
    gradients = [name for name in registered if name.endswith("_gradients")]
    documented = [name for name in registered if not name.startswith("_") and name not in gradients]
    assert documented == [name for name in DOCUMENTED_ORDER if name in documented]
    # private helpers (a single leading underscore) come after every documented attribute, and
    # the gradient entry points after everything else, so the order above stays as it was
    private = [name for name in registered if name.startswith("_")]
    assert registered == documented + private + gradients
    for name in gradients:
        assert name[: -len("_gradients")] in documented
    assert {"CancelledError", "ComputeControl", "build_neighbor_graph"} <= set(registered)
    for name in ("cancel", "cancelled", "completed", "total", "reset"):
        assert callable(getattr(dc.ComputeControl, name))
