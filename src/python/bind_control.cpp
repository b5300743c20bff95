/*
 * Exposes the cancel-and-progress object that compute calls accept. Also adds a test hook
 * reporting how many memory mappings and bytes the gradient results keep per element type.
 */
#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

void compute_control(py::module_& m) {
    // Held through std::shared_ptr, so C++ code that shares ownership keeps the object alive after
    // Python drops it. reset takes the new total as an argument named total.
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", &ComputeControl::reset, py::arg("total"));
}

void gradient_result_test_hooks(py::module_& m) {
    m.def(
        "_gradient_result_mappings",
        [] {
#if defined(__linux__)
            using Index = KeptMappings<std::int64_t>;
            using Blocks = KeptMappings<double>;
            return py::make_tuple(Index::kept_count(), Index::kept_bytes(), Blocks::kept_count(), Blocks::kept_bytes(),
                                  Blocks::kKeptMappings, Blocks::kKeptBytes);
#else
            // Non-Linux builds report six zeros, so the tuple always has the same shape.
            return py::make_tuple(0, 0, 0, 0, 0, 0);
#endif
        },
        "Test hook: (mappings, bytes) kept for the index arrays, the same for the gradient blocks, "
        "then the bounds on both (per element type).");
}

}  // namespace veltrane::bind
