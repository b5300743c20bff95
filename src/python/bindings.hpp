// Registration functions of the bound families. module.cpp calls them in the module's
// documented attribute order.
#pragma once

#include <pybind11/pybind11.h>

namespace veltrane::bind {

namespace py = pybind11;

// Each function adds attributes to the module passed in.
void compute_control(py::module_& m);
void build_neighbor_graph(py::module_& m);
void compute_mbtr(py::module_& m);
void compute_ead(py::module_& m);
void compute_pyxtal(py::module_& m);
void mtp_calculator(py::module_& m);
void mtp_options(py::module_& m);
void compute_coulomb_matrix(py::module_& m);
void compute_matrix(py::module_& m);
void nep_calculator(py::module_& m);
void nep_options(py::module_& m);
void acsf_calculator(py::module_& m);
void acsf_options(py::module_& m);
void soap_calculator(py::module_& m);
void soap_options(py::module_& m);
void compute_featomic_atomic_composition(py::module_& m);
void compute_featomic_sorted_distances(py::module_& m);
void compute_featomic_neighbor_list(py::module_& m);
void compute_featomic_spherical(py::module_& m);
void compute_featomic_spherical_by_pair(py::module_& m);
void soap_turbo_calculator(py::module_& m);
void soap_turbo_options(py::module_& m);
// Adds `_overlap_inverse_sqrt` and `_vector_math`, which validate their inputs' shapes and sizes
// before releasing the lock.
void private_numerics(py::module_& m);
void c00ps_mlff_calculator(py::module_& m);
void c00ps_mlff_options(py::module_& m);
// Adds `_set_soap_scalar_kernel`, which switches a process-wide setting.
void soap_test_hooks(py::module_& m);
void neighbor_graph_test_hooks(py::module_& m);
void gradient_result_test_hooks(py::module_& m);

// Gradient entry points, registered after every other attribute.
void compute_ead_gradients(py::module_& m);
void acsf_calculator_gradients(py::module_& m);
// `soap_gradients`, `nep_calculator_gradients` and `soap_turbo_gradients` fetch their class with
// `m.attr`, so each needs its calculator registration to have run first.
void soap_gradients(py::module_& m);
void compute_mbtr_gradients(py::module_& m);
void compute_matrix_gradients(py::module_& m);
void c00ps_mlff_gradients(py::module_& m);
void soap_turbo_gradients(py::module_& m);
// Declared among the gradient entries, but it adds the module function `_soap_turbo_radial`, not a
// gradient method.
void soap_turbo_test_hooks(py::module_& m);
void nep_calculator_gradients(py::module_& m);
void mtp_calculator_gradients(py::module_& m);
// Adds a module-level function rather than a method, so it needs no class to exist beforehand.
void compute_pyxtal_gradients(py::module_& m);
void compute_featomic_spherical_gradients(py::module_& m);

}  // namespace veltrane::bind
