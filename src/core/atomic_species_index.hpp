// Position of an atomic number in a species list (the caller's or the options' order, never
// sorted): built once per call, looked up once per atom, never per neighbour.
#pragma once

#include <cstdint>
#include <vector>

#include "core/structure_batch.hpp"

namespace veltrane {

class SpeciesIndex {
public:
    // What a repeated atomic number means: an error ("species must not contain duplicates"),
    // or the first position wins (model files that list an element twice).
    enum class Duplicates { reject, first_wins };

    SpeciesIndex() = default;
    explicit SpeciesIndex(const std::vector<std::int32_t>& species,
                          Duplicates duplicates = Duplicates::reject);

    // Position of `z` in the list, or -1. Listed atomic numbers below 65536 (every element) are
    // a direct table lookup; other listed values (negative or absurd) a binary search.
    std::int32_t find(std::int32_t z) const {
        if (z >= 0 && static_cast<std::uint32_t>(z) < table_.size()) return table_[z];
        return outliers_.empty() ? -1 : find_outlier(z);
    }
    std::int32_t size() const { return count_; }

    // Position of an atom's number; throws "atomic numbers must be positive" for z <= 0, then
    // "batch contains an atomic number outside calculator species" when it is not listed.
    std::int32_t atom_position(std::int32_t z) const;
    // atom_position of every atom of the batch, in batch order (the first failing atom throws).
    std::vector<std::int32_t> atom_positions(const StructureBatch& batch) const;

private:
    struct Outlier {
        std::int32_t value, position;
    };
    std::int32_t find_outlier(std::int32_t z) const;

    std::vector<std::int32_t> table_;  // position by atomic number, -1 when absent
    std::vector<Outlier> outliers_;    // listed values outside the table, sorted by value
    std::int32_t count_ = 0;
};

// validate_batch_species that keeps what it builds: the species position of every batch atom.
std::vector<std::int32_t> batch_species_positions(const StructureBatch& batch,
                                                  const std::vector<std::int32_t>& species);

// The checks every calculator with a species list starts with: validate_calculator_batch, then
// batch_species_positions.
std::vector<std::int32_t> calculator_batch_species(const StructureBatch& batch,
                                                   const std::vector<std::int32_t>& species);

}  // namespace veltrane
