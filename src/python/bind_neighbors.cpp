#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "python/array_pool.hpp"
#include "python/bindings.hpp"
#include "python/frame.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::bind {

using namespace veltrane::frame;

namespace {

constexpr const char* kGraphMemoryMessage = "neighbor graph needs more memory than can be allocated";

// A C-contiguous numpy array over a pool block. The array owns the block through a capsule;
// freeing the array, on whatever thread, hands the block back to the pool it came from.
template <class T>
py::array_t<T> pooled_array(PooledBlock&& block, std::vector<py::ssize_t> shape) {
    struct Owned {
        std::shared_ptr<ArrayPool> pool;
        ArrayPool::Block block;
    };
    auto* data = static_cast<T*>(block.data());
    auto owned = std::make_unique<Owned>(Owned{block.pool(), {}});
    owned->block = block.release();
    // On a failure below the capsule (or, before it exists, `owned`) gives the block back.
    py::capsule owner(owned.get(), [](void* p) {
        std::unique_ptr<Owned> o(static_cast<Owned*>(p));
        o->pool->give_back(o->block);
    });
    owned.release();
    return py::array_t<T>(std::move(shape), data, owner);
}

// The five result blocks of one graph: offsets, neighbours, shifts, vectors, squared distances.
struct GraphBlocks {
    std::array<PooledBlock, 5> blocks;
    std::int64_t atoms = 0;
    std::int64_t pairs = 0;

    // Room for `atoms` centres and `pairs` rows from the calling thread's pool; sizes are
    // checked before anything is taken.
    NeighborArrays allocate(std::int64_t n_atoms, std::int64_t n_pairs) {
        atoms = n_atoms;
        pairs = n_pairs;
        const std::int64_t rows = checked_add<std::int64_t>(n_atoms, 1, kGraphMemoryMessage);
        const std::int64_t triples = checked_mul<std::int64_t>(n_pairs, 3, kGraphMemoryMessage);
        const std::array<std::int64_t, 5> bytes = {
            checked_mul<std::int64_t>(rows, sizeof(std::int64_t), kGraphMemoryMessage),
            checked_mul<std::int64_t>(n_pairs, sizeof(std::int32_t), kGraphMemoryMessage),
            checked_mul<std::int64_t>(triples, sizeof(std::int32_t), kGraphMemoryMessage),
            checked_mul<std::int64_t>(triples, sizeof(double), kGraphMemoryMessage),
            checked_mul<std::int64_t>(n_pairs, sizeof(double), kGraphMemoryMessage)};
        double total = 0.0;
        for (const std::int64_t b : bytes) total += static_cast<double>(b);
        require_allocatable(total, kGraphMemoryMessage);
        const std::shared_ptr<ArrayPool>& pool = ArrayPool::of_this_thread();
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            blocks[k] = PooledBlock(pool, static_cast<std::size_t>(bytes[k]));
        }
        return {static_cast<std::int64_t*>(blocks[0].data()), static_cast<std::int32_t*>(blocks[1].data()),
                static_cast<std::int32_t*>(blocks[2].data()), static_cast<double*>(blocks[3].data()),
                static_cast<double*>(blocks[4].data())};
    }
};

py::tuple neighbor_graph(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cell,
                         const Int32Array& pbc, double cutoff) {
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 || pbc.shape(0) != 3) {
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
    GraphBlocks out;
    without_gil([&] {
        // No control: this entry point cannot be cancelled. The rows are written straight into
        // the memory the result arrays will own.
        build_neighbor_arrays(structure, nullptr,
                              NeighborSearch{cutoff, NeighborScheme::count_then_fill, false, true},
                              [&](std::int64_t atoms, std::int64_t pairs) { return out.allocate(atoms, pairs); });
    });
    const auto p = static_cast<py::ssize_t>(out.pairs);
    return py::make_tuple(pooled_array<std::int64_t>(std::move(out.blocks[0]), {n + 1}),
                          pooled_array<std::int32_t>(std::move(out.blocks[1]), {p}),
                          pooled_array<std::int32_t>(std::move(out.blocks[2]), {p, 3}),
                          pooled_array<double>(std::move(out.blocks[3]), {p, 3}),
                          pooled_array<double>(std::move(out.blocks[4]), {p}));
}

}  // namespace

void build_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

void neighbor_graph_test_hooks(py::module_& m) {
    m.def(
        "_neighbor_graph_pool",
        [] {
            const ArrayPool& pool = *ArrayPool::of_this_thread();
            return py::make_tuple(pool.kept_bytes(), pool.kept_blocks(), ArrayPool::kKeptBytes,
                                  ArrayPool::kKeptBlocks);
        },
        "Test hook: (bytes, blocks) the calling thread keeps free for neighbour-graph results, then "
        "the bounds on both.");
}

}  // namespace veltrane::bind
