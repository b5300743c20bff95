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
    veltrane::bind::compute_ead(m);
    veltrane::bind::compute_pyxtal(m);
    veltrane::bind::compute_featomic_atomic_composition(m);
    veltrane::bind::compute_featomic_sorted_distances(m);
    veltrane::bind::compute_featomic_neighbor_list(m);
    veltrane::bind::compute_featomic_spherical(m);
    veltrane::bind::compute_featomic_spherical_by_pair(m);

    // Calculator classes.
    veltrane::bind::soap_calculator(m);
    veltrane::bind::soap_turbo_calculator(m);
    veltrane::bind::acsf_calculator(m);
    veltrane::bind::c00ps_mlff_calculator(m);
    veltrane::bind::mtp_calculator(m);
    veltrane::bind::nep_calculator(m);

    // Options classes.
    veltrane::bind::soap_options(m);
    veltrane::bind::c00ps_mlff_options(m);
    veltrane::bind::soap_turbo_options(m);
    veltrane::bind::acsf_options(m);
    veltrane::bind::mtp_options(m);
    veltrane::bind::nep_options(m);

    // Private helpers, after every documented attribute.
    veltrane::bind::private_numerics(m);
    veltrane::bind::soap_test_hooks(m);
    veltrane::bind::neighbor_graph_test_hooks(m);
    veltrane::bind::gradient_result_test_hooks(m);
    veltrane::bind::soap_turbo_test_hooks(m);

    // Gradient entry points (module functions, and compute_gradients methods of the calculator
    // classes), after every other attribute so that the order above is unchanged.
    veltrane::bind::compute_ead_gradients(m);
    veltrane::bind::acsf_calculator_gradients(m);
    veltrane::bind::soap_gradients(m);
    veltrane::bind::compute_mbtr_gradients(m);
    veltrane::bind::compute_matrix_gradients(m);
    veltrane::bind::c00ps_mlff_gradients(m);
    veltrane::bind::soap_turbo_gradients(m);
    veltrane::bind::nep_calculator_gradients(m);
    veltrane::bind::mtp_calculator_gradients(m);
    veltrane::bind::compute_pyxtal_gradients(m);
    veltrane::bind::compute_featomic_spherical_gradients(m);
}
