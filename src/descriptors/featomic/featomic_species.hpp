// Species index of every atom of a batch for the Featomic-compatible functions: the position of
// its atomic number in the caller's `species` list (never sorted).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/structure_batch.hpp"

namespace veltrane::featomic {

// Assumes validate_batch_species has passed.
inline std::vector<int> atom_species_indices(const StructureBatch& batch,
                                             const std::vector<std::int32_t>& species) {
    std::unordered_map<std::int32_t, int> index;
    for (std::size_t i = 0; i < species.size(); ++i) index.emplace(species[i], static_cast<int>(i));
    std::vector<int> out(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t a = 0; a < batch.n_atoms; ++a) out[a] = index.at(batch.numbers[a]);
    return out;
}

}  // namespace veltrane::featomic
