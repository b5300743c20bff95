// The simple Featomic-compatible functions: species composition, sorted neighbour distances and
// the pair list itself.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/featomic/featomic_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::featomic {

// Species counts per structure (per_system) or one-hot species per atom; rows x species.size().
void run_atomic_composition(const StructureBatch& batch, const std::vector<std::int32_t>& species,
                            bool per_system, double* out, ComputeControl& control);

// Row width of the sorted distances: M n (or M with the species merged); 0 for a non-positive M,
// which the run then rejects after the species check.
std::int64_t plan_sorted_distances(std::int64_t n_species, std::int32_t max_neighbors,
                                   bool separate_neighbor_types);

void run_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                          std::int32_t max_neighbors, bool separate_neighbor_types, double* out,
                          ComputeControl& control);

// Rows (i, j, shift a, b, c, x, y, z, distance) of every structure and the per-structure offsets
// into them (S + 1 entries, starting at 0).
struct PairTable {
    std::vector<double> rows;  // 9 per pair
    std::vector<std::int64_t> structure_offsets;
};

PairTable run_featomic_neighbor_list(const StructureBatch& batch, double cutoff,
                                     bool full_neighbor_list, bool self_pairs,
                                     ComputeControl& control);

}  // namespace veltrane::featomic
