// Reads a batch of periodic structures from a test driver's stdin: per structure 9 cell values
// (rows), the atom count n, then n atoms, each "Z x y z" or, without atomic numbers, "x y z"
// (every atom then gets Z = 1). Every structure is periodic along all three axes.
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

#include "core/structure_batch.hpp"

namespace veltrane::test_drivers {

// Owns the arrays a StructureBatch points into.
struct InputBatch {
    std::vector<double> cells, positions;
    std::vector<std::int32_t> numbers, pbc;
    std::vector<std::int64_t> offsets{0};

    StructureBatch view() {
        StructureBatch batch;
        batch.numbers = numbers.data();
        batch.positions = positions.data();
        batch.cells = cells.data();
        batch.pbc = pbc.data();
        batch.offsets = offsets.data();
        batch.n_structures = static_cast<std::int64_t>(offsets.size()) - 1;
        batch.n_atoms = static_cast<std::int64_t>(numbers.size());
        return batch;
    }
};

inline InputBatch read_batch(std::istream& in, std::int64_t n_structures, bool with_numbers) {
    InputBatch b;
    b.cells.resize(static_cast<std::size_t>(9 * n_structures));
    b.pbc.assign(static_cast<std::size_t>(3 * n_structures), 1);
    for (std::int64_t s = 0; s < n_structures; ++s) {
        for (int k = 0; k < 9; ++k) in >> b.cells[static_cast<std::size_t>(9 * s + k)];
        std::int64_t n = 0;
        in >> n;
        for (std::int64_t i = 0; i < n; ++i) {
            std::int32_t z = 1;
            double x = 0.0, y = 0.0, w = 0.0;
            if (with_numbers) in >> z;
            in >> x >> y >> w;
            b.numbers.push_back(z);
            b.positions.insert(b.positions.end(), {x, y, w});
        }
        b.offsets.push_back(b.offsets.back() + n);
    }
    return b;
}

}  // namespace veltrane::test_drivers
