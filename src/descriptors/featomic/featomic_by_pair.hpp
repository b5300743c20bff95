// Featomic-compatible spherical expansion by pair: the contribution f_c(r) R_nl(r) Y_lm(r^) of
// every single neighbour-list entry (each periodic image separately, each atom with itself),
// not split by species. Summed per centre atom and neighbour species these records give the
// spherical expansion.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/featomic/featomic_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::featomic {

struct PairExpansion {
    std::int64_t width = 0;                        // (L+1)^2 N coefficients per pair
    std::vector<double> values;                    // width per pair: l, m ascending, n
    std::vector<std::int64_t> structure_offsets;   // S + 1, starting at 0
    std::vector<double> pairs;                     // 9 per pair: i, j, shift, vector, distance
};

PairExpansion compute_featomic_spherical_by_pair(const StructureBatch& batch, const FeatomicParameters& p,
                                                 CallControl& call);

}  // namespace veltrane::featomic
