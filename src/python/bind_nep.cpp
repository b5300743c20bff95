/*
 * Registers NepCalculator with read-only model properties and a batch `compute`, then its
 * `compute_gradients`, then NepOptions. The calculator must be registered first, because the
 * gradient step and `options_class` both look the class up in the module by name, and the latter
 * also attaches the `NepCalculator(options)` constructor.
 */
#include "descriptors/nep/nep_calculator.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using nep::NepCalculator;
using nep::NepOptions;

void nep_calculator(py::module_& m) {
    // `calculator_class` already adds `feature_count`, `species`, `close` and `closed`; the
    // properties below are chained onto that same class object.
    auto cls = calculator_class<NepCalculator>(m, "NepCalculator");
    cls.def_property_readonly("model_path", &NepCalculator::model_path)
        .def_property_readonly("radial_cutoff", &NepCalculator::radial_cutoff)
        .def_property_readonly("angular_cutoff", &NepCalculator::angular_cutoff)
        .def_property_readonly("n_max_radial", &NepCalculator::n_max_radial)
        .def_property_readonly("n_max_angular", &NepCalculator::n_max_angular)
        .def_property_readonly("l_max", &NepCalculator::l_max);
    // Gives `compute(numbers, positions, cells, pbc, offsets, control=None)`, forwarded through
    // `compute_rows`.
    batch_compute(cls);
}

// Fetches the class with `m.attr`, so it fails unless `nep_calculator` has run.
void nep_calculator_gradients(py::module_& m) { batch_compute_gradients<NepCalculator>(m, "NepCalculator"); }

void nep_options(py::module_& m) {
    using O = NepOptions;
    // Also defines `NepCalculator(options)`; the field order here is the repr order and the pickle
    // keys.
    options_class<O, NepCalculator>(m, "NepOptions", "NepCalculator", {
        field("model_path", &O::model_path, "NEP model text file (default '')"),
        field("num_threads", &O::num_threads,
              "1: one neighbour list per structure; other values >= 0: one list for the batch, "
              "count then fill; no thread is created (default 0)"),
    });
}

}  // namespace veltrane::bind
