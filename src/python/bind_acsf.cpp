#include "descriptors/acsf/acsf_calculator.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using acsf::AcsfCalculator;
using acsf::AcsfOptions;

void acsf_calculator(py::module_& m) {
    auto cls = calculator_class<AcsfCalculator>(m, "AcsfCalculator");
    batch_compute(cls);
}

void acsf_options(py::module_& m) {
    options_class<AcsfOptions, AcsfCalculator>(m, "AcsfOptions", "AcsfCalculator")
        .def_readwrite("species", &AcsfOptions::species)
        .def_readwrite("r_cut", &AcsfOptions::r_cut)
        .def_readwrite("g2_params", &AcsfOptions::g2_params)
        .def_readwrite("g3_params", &AcsfOptions::g3_params)
        .def_readwrite("g4_params", &AcsfOptions::g4_params)
        .def_readwrite("g5_params", &AcsfOptions::g5_params)
        .def_readwrite("n_g2", &AcsfOptions::n_g2)
        .def_readwrite("n_g3", &AcsfOptions::n_g3)
        .def_readwrite("n_g4", &AcsfOptions::n_g4)
        .def_readwrite("n_g5", &AcsfOptions::n_g5)
        .def_readwrite("num_threads", &AcsfOptions::num_threads);
}

}  // namespace veltrane::bind
