"""SOAP lane kernels: the vector path (harmonics of four neighbours per instruction, register
tiles of the projection table) against the one-neighbour-at-a-time path on the same input, bit
for bit. The scalar path is forced through the private `_set_soap_scalar_kernel` hook."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers.batches import batch_of
from veltrane.soap_basis import make_soap_options
from veltrane.structures import Structure, water_box


@pytest.fixture
def scalar_path():
    """Runs a callable with the scalar path forced on, and restores the hook afterwards."""
    def run(fn):
        previous = dc._set_soap_scalar_kernel(True)
        try:
            return fn()
        finally:
            dc._set_soap_scalar_kernel(previous)
    assert dc._set_soap_scalar_kernel(False) is False
    yield run
    dc._set_soap_scalar_kernel(False)


def mixed_cell(seed, n):
    """A dense triclinic box of H, C and O: well over one 64-neighbour block per channel at the
    cutoffs below, and distances that never repeat."""
    rng = np.random.default_rng(seed)
    cell = np.array([[5.2, 0.0, 0.0], [1.3, 4.9, 0.0], [-0.8, 0.9, 5.4]])
    return Structure(rng.choice([1, 6, 8], n), rng.uniform(0.0, 1.0, (n, 3)) @ cell, cell)


# (basis, compression, n_max, l_max, grid points, extra options): N and G on and off whole
# lanes (4), l_max from 0 to 13 (the polynomial lane path writes the harmonics out for
# l_max <= 10 and loops beyond), weights that are not exactly 1 (which take the weighted-row
# path), each compression layout, and a grid that starts at radius 0 (`origin`: the point where
# the Bessel factor is infinite and its limit is taken instead).
CASES = [
    ("gto", 0, 8, 6, None, {}),
    ("gto", 1, 5, 11, None, {}),
    ("gto", 2, 13, 3, None, {"species_weights": [1.0, 0.7, 1.3]}),
    ("gto", 3, 3, 0, None, {"w0": 0.4}),
    ("gto", 0, 1, 2, None, {"weighting": 2}),
    ("polynomial", 0, 8, 6, 37, {}),
    ("polynomial", 1, 6, 9, 36, {"weighting": 1}),
    ("polynomial", 2, 4, 4, 13, {"species_weights": [0.5, 1.0, 2.0]}),
    ("polynomial", 3, 7, 1, 22, {"w0": 0.0}),
    ("polynomial", 0, 3, 13, 18, {}),
    ("polynomial", 2, 5, 0, 9, {"origin": True}),
    ("polynomial", 1, 4, 5, 20, {"origin": True, "weighting": 3}),
]


def options_for(basis, compression, n_max, l_max, grid_points, extra, average=None):
    kw = {"grid_points": grid_points} if basis == "polynomial" else {}
    o = make_soap_options([1, 6, 8], r_cut=4.2, n_max=n_max, l_max=l_max, sigma=0.45,
                          basis=basis, compression=compression, average=average,
                          species_weights=extra.get("species_weights"), **kw)
    if "w0" in extra:
        o.weighting_has_w0 = True
        o.weighting_w0 = extra["w0"]
    if extra.get("origin"):
        o.radial_grid = [0.0] + list(o.radial_grid)
        o.radial_weights = [0.05] + list(o.radial_weights)
        values = np.array(o.radial_values).reshape(n_max, -1)
        o.radial_values = np.concatenate([values[:, :1], values], axis=1).ravel().tolist()
    if "weighting" in extra:
        o.weighting_has_function = True
        o.weighting_function = extra["weighting"]
        o.weighting_r0, o.weighting_c, o.weighting_d, o.weighting_m = 3.0, 1.5, 0.5, 2.0
    return o


def rows(options, structures):
    calc = dc.SoapCalculator(options)
    return calc.compute(**batch_of(*structures), inner_average=options.inner_average,
                        outer_average=options.outer_average)


@pytest.mark.parametrize("basis, compression, n_max, l_max, grid_points, extra", CASES)
def test_vector_and_scalar_paths_give_the_same_bits(scalar_path, basis, compression, n_max, l_max,
                                                    grid_points, extra):
    structures = [mixed_cell(1, 40), mixed_cell(2, 3)]
    options = options_for(basis, compression, n_max, l_max, grid_points, extra)
    vector = rows(options, structures)
    scalar = scalar_path(lambda: rows(options, structures))
    assert vector.shape == scalar.shape and np.isfinite(vector).all()
    assert np.abs(vector).max() > 0
    assert vector.tobytes() == scalar.tobytes()


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
@pytest.mark.parametrize("average", ["inner", "outer"])
def test_averaged_rows_of_both_paths_are_the_same_bits(scalar_path, basis, average):
    options = options_for(basis, 0, 6, 5, 30, {}, average=average)
    structures = [mixed_cell(3, 25), mixed_cell(4, 0), mixed_cell(5, 9)]
    vector = rows(options, structures)
    scalar = scalar_path(lambda: rows(options, structures))
    assert vector.tobytes() == scalar.tobytes()


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
def test_paths_agree_when_the_memo_switches_itself_off(scalar_path, basis):
    # A liquid of 96 atoms: thousands of distinct distances, so the radial memo bypasses itself
    # part-way through the structure and rows are computed into per-neighbour scratch.
    water = water_box(32, seed=7)
    options = make_soap_options([1, 8], r_cut=5.0, n_max=5, l_max=4, sigma=0.5, basis=basis)
    vector = rows(options, [water])
    scalar = scalar_path(lambda: rows(options, [water]))
    assert vector.tobytes() == scalar.tobytes()


def test_hook_returns_the_previous_setting():
    assert dc._set_soap_scalar_kernel(True) is False
    assert dc._set_soap_scalar_kernel(False) is True
    assert dc._set_soap_scalar_kernel(False) is False
