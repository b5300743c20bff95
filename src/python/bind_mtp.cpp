#include "descriptors/mtp/mtp_calculator.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using mtp::MtpCalculator;
using mtp::MtpOptions;

void mtp_calculator(py::module_& m) {
    // Model properties answer from the loaded potential, with empty/zero values without one.
    auto model_value = [](auto read, auto fallback) {
        return [read, fallback](const MtpCalculator& c) {
            return c.official_model() ? read(*c.official_model()) : fallback;
        };
    };
    using Model = mtp::OfficialMtpModel;
    auto cls = calculator_class<MtpCalculator>(m, "MtpCalculator");
    cls.def_property_readonly("official_model",
                               [](const MtpCalculator& c) { return static_cast<bool>(c.official_model()); })
        .def_property_readonly("official_mlip4", model_value([](const Model& x) { return x.mlip4; }, false))
        .def_property_readonly("official_format",
                               model_value([](const Model& x) { return std::string(x.mlip4 ? "MLIP-4" : "MLIP-2"); },
                                           std::string()))
        .def_property_readonly("official_alpha_moment_mapping",
                               model_value([](const Model& x) { return x.alpha_moment_mapping; },
                                           std::vector<std::int32_t>()))
        .def_property_readonly("official_min_dist", model_value([](const Model& x) { return x.min_dist; }, 0.0))
        .def_property_readonly("official_max_dist", model_value([](const Model& x) { return x.max_dist; }, 0.0))
        .def_property_readonly("official_radial_basis_size",
                               model_value([](const Model& x) { return x.radial_basis_size; }, std::int32_t{0}))
        .def_property_readonly("official_radial_funcs_count",
                               model_value([](const Model& x) { return x.radial_funcs_count; }, std::int32_t{0}))
        .def_property_readonly("official_radial_basis_type",
                               model_value([](const Model& x) { return x.radial_basis_type; }, std::string()));
    batch_compute(cls);
}

void mtp_options(py::module_& m) {
    options_class<MtpOptions, MtpCalculator>(m, "MtpOptions", "MtpCalculator")
        .def_readwrite("species", &MtpOptions::species)
        .def_readwrite("potential_path", &MtpOptions::potential_path)
        .def_readwrite("min_dist", &MtpOptions::min_dist)
        .def_readwrite("max_dist", &MtpOptions::max_dist)
        .def_readwrite("radial_basis_size", &MtpOptions::radial_basis_size)
        .def_readwrite("radial_funcs_count", &MtpOptions::radial_funcs_count)
        .def_readwrite("max_rank", &MtpOptions::max_rank)
        .def_readwrite("num_threads", &MtpOptions::num_threads);
}

}  // namespace veltrane::bind
