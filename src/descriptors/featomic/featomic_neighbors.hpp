// The simple Featomic-compatible functions: species composition, sorted neighbour distances and
// the pair list itself.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/featomic/featomic_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::featomic {

// Species counts per structure (per_system) or one-hot species per atom; rows x species.size().
ResultBuffer compute_atomic_composition(const StructureBatch& batch, const std::vector<std::int32_t>& species,
                                        bool per_system, CallControl& call);

// Row width of the sorted distances: M n (or M with the species merged); 0 for a non-positive M.
std::int64_t plan_sorted_distances(std::int64_t n_species, std::int32_t max_neighbors,
                                   bool separate_neighbor_types);

// Rows of the distances to the nearest max_neighbors neighbours of every atom, sorted, padded with
// the cutoff (per neighbour species, or merged).
ResultBuffer compute_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                                      std::int32_t max_neighbors, bool separate_neighbor_types, CallControl& call);
// Its run once the checks have passed (`index`: species position of every batch atom).
void run_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t max_neighbors,
                          bool separate_neighbor_types, const std::vector<std::int32_t>& index, double* out,
                          CallControl& call);

// Rows (i, j, shift a, b, c, x, y, z, distance) of every structure and the per-structure offsets
// into them (S + 1 entries, starting at 0).
struct PairTable {
    std::vector<double> rows;  // 9 per pair
    std::vector<std::int64_t> structure_offsets;
};

PairTable compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                         bool self_pairs, CallControl& call);

}  // namespace veltrane::featomic
