#include <stdexcept>

#include "python/bindings.hpp"
#include "python/frame.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

void build_neighbor_graph(py::module_& m) {
    m.def(
        "build_neighbor_graph",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cell,
           const Int32Array& pbc, double cutoff) {
            if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 ||
                pbc.shape(0) != 3) {
                throw std::invalid_argument("invalid single-structure neighbor graph shapes");
            }
            if (positions.ndim() != 2 || positions.shape(1) != 3) {
                throw std::invalid_argument("invalid single-structure neighbor positions");
            }
            if (positions.shape(0) != numbers.shape(0)) {
                throw std::invalid_argument("invalid single-structure neighbor positions");
            }
            const std::int64_t n = positions.shape(0);
            const StructureView structure(numbers.data(), positions.data(), cell.data(), pbc.data(), n);
            NeighborList list;
            without_gil([&] {
                // No control: this entry point cannot be cancelled.
                build_neighbor_list(list, structure, nullptr,
                                    NeighborSearch{cutoff, NeighborScheme::count_then_fill, false, true});
            });
            const auto p = static_cast<py::ssize_t>(list.neighbors.size());
            return py::make_tuple(to_array(list.offsets, {n + 1}), to_array(list.neighbors, {p}),
                                  to_array(list.shifts, {p, 3}), to_array(list.vectors, {p, 3}),
                                  to_array(list.distances_squared, {p}));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cell"), py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace veltrane::bind
