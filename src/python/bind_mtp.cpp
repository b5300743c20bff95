/*
 * Binds MtpCalculator with read-only properties describing an optionally loaded potential, its
 * gradient method, and MtpOptions as an editable record. Each property reads through
 * official_model(), which yields an OfficialMtpModel when a potential is loaded. The options
 * choose between a potential file and the built-in basis.
 */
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
            // official_model() is called twice, once to test and once to dereference. The reader
            // runs only when the first call yields a model.
            return c.official_model() ? read(*c.official_model()) : fallback;
        };
    };
    using Model = mtp::OfficialMtpModel;
    auto cls = calculator_class<MtpCalculator>(m, "MtpCalculator");
    // Exposed as a plain bool, true exactly when the calculator yields a model.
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

void mtp_calculator_gradients(py::module_& m) { batch_compute_gradients<MtpCalculator>(m, "MtpCalculator"); }

void mtp_options(py::module_& m) {
    using O = MtpOptions;
    // The defaults quoted in the help strings are text only and nothing here sets them, so they
    // must be kept in step with MtpOptions by hand.
    options_class<O, MtpCalculator>(m, "MtpOptions", "MtpCalculator", {
        field("species", &O::species, "atomic numbers, position = species index (default [])"),
        field("potential_path", &O::potential_path,
              "MLIP-2 or MLIP-4 potential file; empty for the built-in basis (default '')"),
        field("min_dist", &O::min_dist, "inner radius of the built-in radial basis, Angstrom (default 0.0)"),
        field("max_dist", &O::max_dist, "cutoff radius of the built-in basis, Angstrom (default 5.0)"),
        field("radial_basis_size", &O::radial_basis_size,
              "Chebyshev polynomials per built-in radial function (default 4)"),
        field("radial_funcs_count", &O::radial_funcs_count,
              "powers s^p multiplying the built-in radial basis (default 1)"),
        field("max_rank", &O::max_rank, "highest built-in moment-tensor rank, 0 to 5 (default 2)"),
        field("num_threads", &O::num_threads,
              "neighbour-list scheme: 1 one pass, else count then fill; no thread is created (default 0)"),
    });
}

}  // namespace veltrane::bind
