// Command-line driver of the C++ neighbour search, for tests that need flags the Python surface
// does not expose directly (one-pass vs count-then-fill, compact images, several structures,
// a pre-cancelled control).
//
// stdin:  num_threads compact with_shifts cancelled cutoff
//         n_structures
//         per structure: 9 cell values (rows), atom count n, then n lines "x y z"
//         optionally, last: "stream B" -- a one-structure batch's rows are built through
//         NeighborRowStream, B centre atoms per fill, instead of build_neighbor_list
// argv[1] (optional): the order radius of the search (NeighborSearch::order_radius).
// stdout: "ok P" then P lines "centre neighbour m0 m1 m2 vx vy vz d2" (shifts 0 0 0 when not
//         requested), or "error <message>" on an exception.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "batch_input.hpp"
#include "neighbors/neighbor_list.hpp"

int main(int argc, char** argv) {
    using namespace veltrane;
    int num_threads = 0, compact = 0, with_shifts = 0, cancelled = 0;
    double cutoff = 0.0;
    std::int64_t n_structures = 0;
    std::cin >> num_threads >> compact >> with_shifts >> cancelled >> cutoff >> n_structures;
    test_drivers::InputBatch input = test_drivers::read_batch(std::cin, n_structures, false);
    const StructureBatch batch = input.view();
    auto control = std::make_shared<ComputeControl>();
    if (cancelled) control->cancel();
    std::string word;
    std::int64_t stream_block = 0;
    if (std::cin >> word && word == "stream") std::cin >> stream_block;
    NeighborList list;
    try {
        NeighborSearch search{cutoff, neighbor_scheme(num_threads), compact != 0, with_shifts != 0};
        if (argc > 1) search.order_radius = std::strtod(argv[1], nullptr);
        if (stream_block > 0) {
            // The rows block by block, appended into one list of the whole structure.
            NeighborRowStream stream(batch, control.get(), search);
            list.offsets.assign(1, 0);
            NeighborList rows;
            for (std::int64_t begin = 0; begin < batch.n_atoms; begin += stream_block) {
                const std::int64_t end = std::min(batch.n_atoms, begin + stream_block);
                stream.fill(rows, begin, end);
                for (std::int64_t a = begin; a < end; ++a) {
                    list.offsets.push_back(list.offsets.back() + rows.offsets[a - begin + 1] - rows.offsets[a - begin]);
                }
                list.neighbors.insert(list.neighbors.end(), rows.neighbors.begin(), rows.neighbors.end());
                list.shifts.insert(list.shifts.end(), rows.shifts.begin(), rows.shifts.end());
                list.vectors.insert(list.vectors.end(), rows.vectors.begin(), rows.vectors.end());
                list.distances_squared.insert(list.distances_squared.end(), rows.distances_squared.begin(),
                                              rows.distances_squared.end());
            }
        } else {
            build_neighbor_list(list, batch, control.get(), search);
        }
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
