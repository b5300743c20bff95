// Module entry: docstring, CancelledError, ComputeControl, then every family in the module's
// documented attribute order. The order is observable (dir(), help()), so it is one list.
#include <pybind11/pybind11.h>

#include "core/compute_control.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_descriptor_cpp, m) {
    m.doc() = "Veltrane periodic SOAP and ACSF CPU descriptors";

    // A subclass of Exception (not RuntimeError). pybind11 consults translators registered
    // later before the standard ones, so a CancelledError never surfaces as RuntimeError.
    py::register_exception<veltrane::CancelledError>(m, "CancelledError", PyExc_Exception);
    veltrane::bind::compute_control(m);

    // Module functions.
    veltrane::bind::build_neighbor_graph(m);
    veltrane::bind::compute_coulomb_matrix(m);
    veltrane::bind::compute_matrix(m);
    veltrane::bind::compute_mbtr(m);
    // compute_ead
    // compute_pyxtal
    // compute_featomic_atomic_composition
    // compute_featomic_sorted_distances
    // compute_featomic_neighbor_list
    // compute_featomic_spherical
    // compute_featomic_spherical_by_pair

    // Calculator classes.
    veltrane::bind::soap_calculator(m);
    // SoapTurboCalculator
    veltrane::bind::acsf_calculator(m);
    // C00PSMlffCalculator
    veltrane::bind::mtp_calculator(m);
    veltrane::bind::nep_calculator(m);

    // Options classes.
    veltrane::bind::soap_options(m);
    // C00PSMlffOptions
    // SoapTurboOptions
    veltrane::bind::acsf_options(m);
    veltrane::bind::mtp_options(m);
    veltrane::bind::nep_options(m);

    // Private helpers, after every documented attribute.
    veltrane::bind::soap_test_hooks(m);
}
