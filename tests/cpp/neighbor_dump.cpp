// Command-line driver of the C++ neighbour search, for tests that need flags the Python surface
// does not expose directly (one-pass vs count-then-fill, compact images, several structures,
// a pre-cancelled control).
//
// stdin:  num_threads compact with_shifts cancelled cutoff
//         n_structures
//         per structure: 9 cell values (rows), atom count n, then n lines "x y z"
// argv[1] (optional): the order radius of the search (NeighborSearch::order_radius).
// stdout: "ok P" then P lines "centre neighbour m0 m1 m2 vx vy vz d2" (shifts 0 0 0 when not
//         requested), or "error <message>" on an exception.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

#include "neighbors/neighbor_list.hpp"

int main(int argc, char** argv) {
    using namespace veltrane;
    int num_threads = 0, compact = 0, with_shifts = 0, cancelled = 0;
    double cutoff = 0.0;
    std::int64_t n_structures = 0;
    std::cin >> num_threads >> compact >> with_shifts >> cancelled >> cutoff >> n_structures;
    std::vector<double> cells(9 * n_structures), positions;
    std::vector<std::int32_t> numbers, pbc(3 * n_structures, 1);
    std::vector<std::int64_t> offsets{0};
    for (std::int64_t s = 0; s < n_structures; ++s) {
        for (int k = 0; k < 9; ++k) std::cin >> cells[9 * s + k];
        std::int64_t n = 0;
        std::cin >> n;
        for (std::int64_t i = 0; i < 3 * n; ++i) {
            double x;
            std::cin >> x;
            positions.push_back(x);
        }
        numbers.insert(numbers.end(), n, 1);
        offsets.push_back(offsets.back() + n);
    }
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cells.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets.data();
    batch.n_structures = n_structures;
    batch.n_atoms = static_cast<std::int64_t>(numbers.size());
    auto control = std::make_shared<ComputeControl>();
    if (cancelled) control->cancel();
    NeighborList list;
    try {
        NeighborSearch search{cutoff, neighbor_scheme(num_threads), compact != 0, with_shifts != 0};
        if (argc > 1) search.order_radius = std::strtod(argv[1], nullptr);
        build_neighbor_list(list, batch, control.get(), search);
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 0;
    }
    std::printf("ok %zu %zu\n", list.neighbors.size(), list.shifts.size());
    for (std::int64_t a = 0; a < batch.n_atoms; ++a) {
        for (std::int64_t p = list.offsets[a]; p < list.offsets[a + 1]; ++p) {
            const int m0 = with_shifts ? list.shifts[3 * p] : 0;
            const int m1 = with_shifts ? list.shifts[3 * p + 1] : 0;
            const int m2 = with_shifts ? list.shifts[3 * p + 2] : 0;
            std::printf("%lld %d %d %d %d %.17g %.17g %.17g %.17g\n", static_cast<long long>(a),
                        list.neighbors[p], m0, m1, m2, list.vectors[3 * p], list.vectors[3 * p + 1],
                        list.vectors[3 * p + 2], list.distances_squared[p]);
        }
    }
    return 0;
}
