/*
 * Exposes the NEP calculator and NepOptions (model path and thread count) to Python. Each compute
 * call converts the five batch arrays and returns one zero-filled row per atom, which the core
 * fills without the interpreter lock.
 */
#include "descriptors/nep/nep_calculator.hpp"
#include "module/python/bindings.hpp"
#include "module/python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;
using nep::NepCalculator;
using nep::NepOptions;

void nep_calculator(py::module_& m) {
    // Unlike the shared frame helpers, this class is built by hand and defines its own constructor
    // from NepOptions, along with the model and cutoff properties.
    py::class_<NepCalculator, std::shared_ptr<NepCalculator>>(m, "NepCalculator")
        .def(py::init<const NepOptions&>(), py::arg("options"))
        .def_property_readonly("feature_count", &NepCalculator::feature_count)
        .def_property_readonly("species", &NepCalculator::species)
        .def_property_readonly("model_path", &NepCalculator::model_path)
        .def_property_readonly("radial_cutoff", &NepCalculator::radial_cutoff)
        .def_property_readonly("angular_cutoff", &NepCalculator::angular_cutoff)
        .def_property_readonly("n_max_radial", &NepCalculator::n_max_radial)
        .def_property_readonly("n_max_angular", &NepCalculator::n_max_angular)
        .def_property_readonly("l_max", &NepCalculator::l_max)
        .def("close", &NepCalculator::close)
        .def("closed", &NepCalculator::closed)
        .def(
            "compute",
            [](NepCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               const ControlPtr& control) {
                // The width is feature_count(), taken before the batch shape checks. A control of
                // None becomes a private one that no other thread can cancel.
                return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                    Rows::per_atom(), self.feature_count(),
                                    [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
                                        // Any exception from the core, CancelledError included,
                                        // propagates only after the interpreter lock is
                                        // re-acquired.
                                        self.compute(batch, out, ctl);
                                    });
            },
            VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG);
}

void nep_options(py::module_& m) {
    // NepOptions is a plain record: a default constructor and two read-write attributes.
    py::class_<NepOptions, std::shared_ptr<NepOptions>>(m, "NepOptions")
        .def(py::init<>())
        .def_readwrite("model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace veltrane::bind
