#include "python/bindings.hpp"
#include "python/frame.hpp"

namespace veltrane::bind {

void compute_control(py::module_& m) {
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", &ComputeControl::reset, py::arg("total"));
}

}  // namespace veltrane::bind
