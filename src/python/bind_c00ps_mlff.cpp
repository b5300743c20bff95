#include "descriptors/c00ps_mlff/c00ps_mlff_calculator.hpp"
#include "python/bindings.hpp"
#include "python/legacy_frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using veltrane::c00ps::C00PSMlffCalculator;
using veltrane::c00ps::C00PSMlffOptions;

void c00ps_mlff_calculator(py::module_& m) {
    auto cls = calculator_class<C00PSMlffCalculator>(m, "C00PSMlffCalculator");
    cls.def_property_readonly("radial_counts", [](const C00PSMlffCalculator& c) { return c.radial_counts(); });
    legacy_per_atom_compute(cls, [](const C00PSMlffCalculator& c) { return c.feature_count(); });
}

void c00ps_mlff_options(py::module_& m) {
    legacy_options_class<C00PSMlffOptions, C00PSMlffCalculator>(m, "C00PSMlffOptions", "C00PSMlffCalculator")
        .def_readwrite("species", &C00PSMlffOptions::species)
        .def_readwrite("r_cut", &C00PSMlffOptions::r_cut)
        .def_readwrite("n_radial", &C00PSMlffOptions::n_radial)
        .def_readwrite("l_max", &C00PSMlffOptions::l_max)
        .def_readwrite("cutoff_function", &C00PSMlffOptions::cutoff_function)
        .def_readwrite("include_radial", &C00PSMlffOptions::include_radial)
        .def_readwrite("include_angular", &C00PSMlffOptions::include_angular)
        .def_readwrite("normalize_radial", &C00PSMlffOptions::normalize_radial)
        .def_readwrite("normalize_angular", &C00PSMlffOptions::normalize_angular)
        .def_readwrite("super_vector", &C00PSMlffOptions::super_vector)
        .def_readwrite("radial_weight", &C00PSMlffOptions::radial_weight)
        .def_readwrite("angular_weight", &C00PSMlffOptions::angular_weight)
        .def_readwrite("exclude_self_interaction", &C00PSMlffOptions::exclude_self_interaction)
        .def_readwrite("num_threads", &C00PSMlffOptions::num_threads);
}

}  // namespace veltrane::bind
