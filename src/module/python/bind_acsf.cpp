/*
 * Exposes the ACSF calculator and its options record to Python. acsf_calculator registers the
 * class with its properties and compute but no constructor; acsf_options then registers
 * AcsfOptions and attaches the AcsfCalculator(options) constructor to the class already in the
 * module, so acsf_calculator has to run first. Each compute call fills one row per atom of the
 * batch.
 */
#include "descriptors/acsf/acsf_calculator.hpp"
#include "module/python/bindings.hpp"
#include "module/python/frame.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

void acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator, std::shared_ptr<AcsfCalculator>>(m, "AcsfCalculator")
        .def_property_readonly("feature_count", &AcsfCalculator::feature_count)
        .def_property_readonly("species", &AcsfCalculator::species)
        .def("close", &AcsfCalculator::close)
        .def("closed", &AcsfCalculator::closed)
        .def(
            "compute",
            [](AcsfCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               const ControlPtr& control) {
                // The width is result_columns(), read when the call is made and so before the
                // batch shape checks. The result is a zero-filled float64 array with one row per
                // batch atom, and a control of None becomes a private one that no other thread can
                // cancel.
                return compute_rows({numbers, positions, cells, pbc, offsets}, control,
                                    Rows::per_atom(), self.result_columns(),
                                    [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
                                        // Runs with the interpreter lock released and writes
                                        // straight into the result buffer; the lock is re-acquired
                                        // even when this throws.
                                        self.compute(batch, out, ctl);
                                    });
            },
            VELTRANE_BATCH_ARGS, VELTRANE_CONTROL_ARG);
}

void acsf_options(py::module_& m) {
    py::class_<AcsfOptions, std::shared_ptr<AcsfOptions>>(m, "AcsfOptions")
        .def(py::init<>())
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

    // The calculator is registered before its options class (the module's attribute order), so
    // its constructor is attached here, where the generated signature can name AcsfOptions.
    py::class_<AcsfCalculator, std::shared_ptr<AcsfCalculator>>(m.attr("AcsfCalculator"))
        .def(py::init<const AcsfOptions&>(), py::arg("options"));
}

}  // namespace veltrane::bind
