// SoapOptions (a plain record with read-write attributes) and SoapCalculator.
#include "descriptors/soap/soap_calculator.hpp"
#include "descriptors/soap/soap_expansion.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using soap::SoapCalculator;
using soap::SoapOptions;

void soap_calculator(py::module_& m) {
    calculator_class<SoapCalculator>(m, "SoapCalculator")
        .def(
            "compute",
            [](SoapCalculator& calc, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               const ControlPtr& control, int /*num_threads: results never depend on it*/,
               bool inner_average, bool outer_average) {
                return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                    [&](const StructureBatch& b, CallControl& call) {
                                        return calc.compute(b, call, inner_average, outer_average);
                                    });
            },
            VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG, py::arg("num_threads") = 0,
            py::arg("inner_average") = true, py::arg("outer_average") = false);
}

void soap_options(py::module_& m) {
    using O = SoapOptions;
    options_class<O, SoapCalculator>(m, "SoapOptions", "SoapCalculator")
        .def_property(
            "species", [](const O& o) { return o.species; },
            [](O& o, std::vector<std::int32_t> v) { o.species = std::move(v); })
        .def_readwrite("r_cut", &O::r_cut)
        .def_readwrite("n_max", &O::n_max)
        .def_readwrite("l_max", &O::l_max)
        .def_readwrite("sigma", &O::sigma)
        .def_readwrite("radial_basis", &O::radial_basis)
        .def_readwrite("alphas", &O::alphas)
        .def_readwrite("betas", &O::betas)
        .def_readwrite("radial_grid", &O::radial_grid)
        .def_readwrite("radial_weights", &O::radial_weights)
        .def_readwrite("radial_values", &O::radial_values)
        .def_readwrite("weighting_function", &O::weighting_function)
        .def_readwrite("weighting_has_w0", &O::weighting_has_w0)
        .def_readwrite("weighting_has_function", &O::weighting_has_function)
        .def_readwrite("weighting_r0", &O::weighting_r0)
        .def_readwrite("weighting_c", &O::weighting_c)
        .def_readwrite("weighting_d", &O::weighting_d)
        .def_readwrite("weighting_m", &O::weighting_m)
        .def_readwrite("weighting_threshold", &O::weighting_threshold)
        .def_readwrite("weighting_w0", &O::weighting_w0)
        .def_readwrite("species_weights", &O::species_weights)
        .def_readwrite("compression", &O::compression)
        .def_readwrite("inner_average", &O::inner_average)
        .def_readwrite("outer_average", &O::outer_average)
        .def_readwrite("num_threads", &O::num_threads);
}

void soap_test_hooks(py::module_& m) {
    m.def("_set_soap_scalar_kernel", &soap::set_soap_scalar_kernel, py::arg("scalar"),
          "Test hook: True makes SOAP expand one neighbour at a time (scalar harmonics, plain "
          "accumulation loops) instead of four per vector; the rows are the same bits. "
          "Process-wide; returns the previous setting.");
}

}  // namespace veltrane::bind
