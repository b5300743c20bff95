// SoapTurboOptions (a plain record with read-write attributes) and SoapTurboCalculator.
#include "descriptors/soap_turbo/soap_turbo_calculator.hpp"
#include "module/python/bindings.hpp"
#include "module/python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using soap_turbo::SoapTurboCalculator;
using soap_turbo::SoapTurboOptions;

void soap_turbo_calculator(py::module_& m) {
    // calculator_class supplies the shared surface (feature_count, species, close, closed) but no
    // constructor; soap_turbo_options attaches that.
    auto cls = calculator_class<SoapTurboCalculator>(m, "SoapTurboCalculator");
    // The width is result_columns(), wrapped in a callable so it is read only after the batch
    // shape checks pass. The result holds one row per batch atom.
    per_atom_compute(cls, [](const SoapTurboCalculator& c) { return c.result_columns(); });
}

void soap_turbo_options(py::module_& m) {
    using O = SoapTurboOptions;
    // Looks up SoapTurboCalculator in the module to attach its constructor from these options, so
    // soap_turbo_calculator must have run first. Every option below is a read-write attribute.
    options_class<O, SoapTurboCalculator>(m, "SoapTurboOptions", "SoapTurboCalculator")
        .def_readwrite("species", &O::species)
        .def_readwrite("alpha_max", &O::alpha_max)
        .def_readwrite("central_species", &O::central_species)
        .def_readwrite("atom_sigma_r", &O::atom_sigma_r)
        .def_readwrite("atom_sigma_r_scaling", &O::atom_sigma_r_scaling)
        .def_readwrite("atom_sigma_t", &O::atom_sigma_t)
        .def_readwrite("atom_sigma_t_scaling", &O::atom_sigma_t_scaling)
        .def_readwrite("amplitude_scaling", &O::amplitude_scaling)
        .def_readwrite("central_weight", &O::central_weight)
        .def_readwrite("l_max", &O::l_max)
        .def_readwrite("rcut_hard", &O::rcut_hard)
        .def_readwrite("rcut_soft", &O::rcut_soft)
        .def_readwrite("nf", &O::nf)
        .def_readwrite("radial_enhancement", &O::radial_enhancement)
        .def_readwrite("basis", &O::basis)
        .def_readwrite("compression", &O::compression)
        .def_readwrite("num_threads", &O::num_threads);
}

}  // namespace veltrane::bind
