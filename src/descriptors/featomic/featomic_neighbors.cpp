#include "descriptors/featomic/featomic_neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/atomic_species_index.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::featomic {

namespace {

bool is_home_self_pair(const NeighborList& list, std::int64_t centre, std::int64_t e) {
    const std::int32_t* shift = &list.shifts[3 * e];
    return list.neighbors[e] == centre && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

}  // namespace

ResultBuffer compute_atomic_composition(const StructureBatch& batch, const std::vector<std::int32_t>& species,
                                        bool per_system, CallControl& call) {
    std::vector<std::int32_t> index;  // species position of every batch atom
    return plan_then_run(
        [&] {
            index = batch_species_positions(batch, species);
            validate_batch_offsets(batch);  // atoms are walked through the offsets below
            return ResultShape{per_system ? batch.n_structures : batch.n_atoms,
                               static_cast<std::int64_t>(species.size())};
        },
        [&](double* out) {
            const std::size_t width = species.size();
            // Progress reset (a cancel from before the call is discarded), skip-then-throw.
            constexpr LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::none};
            run_structures(batch, call, policy, {}, [&](const StructureTask& task) {
                for (std::int64_t a = task.first; a < task.first + task.count; ++a) {
                    const std::size_t row = static_cast<std::size_t>(per_system ? task.index : a);
                    out[row * width + index[a]] += 1.0;
                }
            });
        });
}

std::int64_t plan_sorted_distances(std::int64_t n_species, std::int32_t max_neighbors,
                                   bool separate_neighbor_types) {
    if (max_neighbors <= 0) return 0;
    if (!separate_neighbor_types) return max_neighbors;
    return checked_mul<std::int64_t>(max_neighbors, n_species, "Featomic feature count overflows");
}

ResultBuffer compute_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                                      std::int32_t max_neighbors, bool separate_neighbor_types, CallControl& call) {
    std::vector<std::int32_t> index;  // species position of every batch atom
    return plan_then_run(
        [&] {
            validate_featomic_parameters(p);
            index = batch_species_positions(batch, p.species);
            if (max_neighbors <= 0) throw std::invalid_argument("max_neighbors must be positive");
            const ResultShape shape{batch.n_atoms, plan_sorted_distances(static_cast<std::int64_t>(p.species.size()),
                                                                         max_neighbors, separate_neighbor_types)};
            // Every row is written in full (the distances found, then the cutoff as padding), so
            // the whole result is touched: a max_neighbors far beyond any neighbour count must
            // fail here, by size, rather than page the machine while padding.
            // (A byte size beyond 64 bits is left to the result buffer, which reports it.)
            const double bytes = static_cast<double>(shape.rows) * static_cast<double>(shape.columns) * 8.0;
            if (bytes < 0x1p63) require_allocatable(bytes, "sorted distances do not fit in memory, lower max_neighbors");
            return shape;
        },
        [&](double* out) { run_sorted_distances(batch, p, max_neighbors, separate_neighbor_types, index, out, call); });
}

void run_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t max_neighbors,
                          bool separate_neighbor_types, const std::vector<std::int32_t>& index, double* out,
                          CallControl& call) {
    const std::size_t n_species = p.species.size();
    const std::size_t m = static_cast<std::size_t>(max_neighbors);
    const std::size_t width = separate_neighbor_types ? m * n_species : m;

    std::vector<std::vector<double>> by_species(n_species);
    std::vector<double> merged;
    // Writes the first values of `sorted` and pads the block with the cutoff; an empty list
    // leaves the block at zero.
    auto write_block = [&](const std::vector<double>& sorted, double* block) {
        if (sorted.empty()) return;
        const std::size_t count = std::min(m, sorted.size());
        std::copy(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count), block);
        std::fill(block + count, block + m, p.cutoff);
    };
    // Progress reset, skip-then-throw polled per centre atom (a structure begun is counted), one
    // list over the whole batch.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::whole_batch,
                                true};
    const NeighborSearch search{p.cutoff, neighbor_scheme(p.num_threads), false, true};
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        const NeighborList& list = task.list;
        for_each_centre(task, call, [&](std::int64_t i) {
            for (auto& v : by_species) v.clear();
            for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
                if (is_home_self_pair(list, i, e)) continue;  // periodic images of i are kept
                by_species[index[list.neighbors[e]]].push_back(
                    std::sqrt(std::max(list.distances_squared[e], 0.0)));
            }
            double* row = out + static_cast<std::size_t>(i) * width;
            if (separate_neighbor_types) {
                for (std::size_t t = 0; t < n_species; ++t) {
                    std::sort(by_species[t].begin(), by_species[t].end());
                    write_block(by_species[t], row + t * m);
                }
            } else {
                merged.clear();
                for (const auto& v : by_species) merged.insert(merged.end(), v.begin(), v.end());
                std::sort(merged.begin(), merged.end());
                write_block(merged, row);
            }
        });
    });
}

PairTable compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                         bool self_pairs, CallControl& call) {
    if (!is_finite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    PairTable table;
    table.structure_offsets.push_back(0);
    std::int64_t count = 0;
    // Progress reset; a cancel fails the call at the next structure or centre atom.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::immediate, false, NeighborScope::whole_batch};
    const NeighborSearch search{cutoff, NeighborScheme::count_then_fill, false, true};
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        const NeighborList& list = task.list;
        for_each_centre(task, call, [&](std::int64_t i) {
            for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
                const std::int32_t j = list.neighbors[e];
                if (!self_pairs && is_home_self_pair(list, i, e)) continue;
                // A half list keeps j >= i, with every image of i paired with itself.
                if (!full_neighbor_list && j < i) continue;
                const std::int32_t* shift = &list.shifts[3 * e];
                const double* v = &list.vectors[3 * e];
                const double row[9] = {static_cast<double>(i), static_cast<double>(j),
                                       static_cast<double>(shift[0]), static_cast<double>(shift[1]),
                                       static_cast<double>(shift[2]), v[0], v[1], v[2],
                                       std::sqrt(std::max(list.distances_squared[e], 0.0))};
                table.rows.insert(table.rows.end(), row, row + 9);
                ++count;
            }
        });
        table.structure_offsets.push_back(count);
    });
    call.control().throw_if_cancelled();  // a cancel after the last structure fails the call too
    return table;
}

}  // namespace veltrane::featomic
