#include "descriptors/featomic/featomic_neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "descriptors/featomic/featomic_species.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::featomic {

namespace {

bool is_home_self_pair(const NeighborList& list, std::int64_t centre, std::int64_t e) {
    const std::int32_t* shift = &list.shifts[3 * e];
    return list.neighbors[e] == centre && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

}  // namespace

void run_atomic_composition(const StructureBatch& batch, const std::vector<std::int32_t>& species,
                            bool per_system, double* out, ComputeControl& control) {
    validate_batch_species(batch, species);
    validate_batch_offsets(batch);  // atoms are walked through the offsets below
    control.reset(batch.n_structures);
    const std::vector<int> index = atom_species_indices(batch, species);
    const std::size_t width = species.size();
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (control.cancelled()) continue;
        for (std::int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
            const std::size_t row = static_cast<std::size_t>(per_system ? s : a);
            out[row * width + index[a]] += 1.0;
        }
        control.advance();
    }
    control.throw_if_cancelled();
}

std::int64_t plan_sorted_distances(std::int64_t n_species, std::int32_t max_neighbors,
                                   bool separate_neighbor_types) {
    if (max_neighbors <= 0) return 0;
    if (!separate_neighbor_types) return max_neighbors;
    return checked_mul<std::int64_t>(max_neighbors, n_species, "Featomic feature count overflows");
}

void run_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                          std::int32_t max_neighbors, bool separate_neighbor_types, double* out,
                          ComputeControl& control) {
    validate_featomic_parameters(p);
    validate_batch_species(batch, p.species);
    if (max_neighbors <= 0) throw std::invalid_argument("max_neighbors must be positive");
    control.reset(batch.n_structures);
    const std::vector<int> index = atom_species_indices(batch, p.species);
    const std::size_t n_species = p.species.size();
    const std::size_t m = static_cast<std::size_t>(max_neighbors);
    const std::size_t width = separate_neighbor_types ? m * n_species : m;

    NeighborList list;
    build_neighbor_list(list, batch, &control, p.num_threads, false, true, p.cutoff);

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
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (control.cancelled()) continue;
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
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
        }
        control.advance();
    }
    control.throw_if_cancelled();
}

PairTable run_featomic_neighbor_list(const StructureBatch& batch, double cutoff,
                                     bool full_neighbor_list, bool self_pairs,
                                     ComputeControl& control) {
    if (!is_finite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    control.reset(batch.n_structures);
    NeighborList list;
    build_neighbor_list(list, batch, &control, 0, false, true, cutoff);
    PairTable table;
    table.structure_offsets.push_back(0);
    std::int64_t count = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        control.throw_if_cancelled();
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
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
        }
        table.structure_offsets.push_back(count);
        control.advance();
    }
    control.throw_if_cancelled();
    return table;
}

}  // namespace veltrane::featomic
