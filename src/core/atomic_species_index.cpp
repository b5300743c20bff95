/*
 * Maps each atomic number to its position in a species list. Values in [0, 65536) sit in a direct
 * table sized by the largest of them, and other values sit in a list sorted by value. A repeated
 * number either throws or keeps its first position. atom_positions looks up every atom of a batch
 * and rejects numbers that are zero or below, or not listed.
 */
#include "core/atomic_species_index.hpp"

#include <algorithm>
#include <stdexcept>

namespace veltrane {

namespace {

// The table covers atomic numbers below this bound and is sized by the largest listed one, a few
// hundred entries for any real element list; other listed values are kept aside.
constexpr std::int32_t table_limit = 1 << 16;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

}  // namespace

SpeciesIndex::SpeciesIndex(const std::vector<std::int32_t>& species, Duplicates duplicates)
    : count_(static_cast<std::int32_t>(species.size())) {
    // Starting at -1 gives an empty table when no listed value is in range, so find goes straight
    // to the outliers; {8, 1, 8} gives a table of 9 entries.
    std::int32_t largest = -1;
    for (std::int32_t z : species) {
        if (z >= 0 && z < table_limit) largest = std::max(largest, z);
    }
    table_.assign(static_cast<std::size_t>(largest + 1), -1);
    bool repeated = false;
    for (std::size_t k = 0; k < species.size(); ++k) {
        const std::int32_t z = species[k];
        const auto position = static_cast<std::int32_t>(k);
        if (z >= 0 && z < table_limit) {
            // A slot already set marks a repeat and keeps its earlier position: for {8, 1, 8},
            // table_[8] stays 0.
            if (table_[z] >= 0) {
                repeated = true;
            } else {
                table_[z] = position;
            }
        } else {
            outliers_.push_back({z, position});
        }
    }
    // Stable: among equal values the first listed comes first and is the one kept.
    std::stable_sort(outliers_.begin(), outliers_.end(),
                     [](const Outlier& a, const Outlier& b) { return a.value < b.value; });
    // After the stable sort, unique keeps the first of each run of equal values, so the earliest
    // listed position survives and anything removed was a repeat.
    const auto last = std::unique(outliers_.begin(), outliers_.end(),
                                  [](const Outlier& a, const Outlier& b) { return a.value == b.value; });
    repeated = repeated || last != outliers_.end();
    outliers_.erase(last, outliers_.end());
    // The throw comes only after the whole list is scanned; with first_wins the built index is
    // kept.
    if (repeated && duplicates == Duplicates::reject) fail("species must not contain duplicates");
}

std::int32_t SpeciesIndex::find_outlier(std::int32_t z) const {
    // The binary search relies on outliers_ being sorted by value, as the constructor leaves it.
    const auto it = std::lower_bound(outliers_.begin(), outliers_.end(), z,
                                     [](const Outlier& o, std::int32_t v) { return o.value < v; });
    return it != outliers_.end() && it->value == z ? it->position : -1;
}

std::int32_t SpeciesIndex::atom_position(std::int32_t z) const {
    // This check runs before find, so z <= 0 fails with this message even when that value is
    // listed.
    if (z <= 0) fail("atomic numbers must be positive");
    const std::int32_t position = find(z);
    if (position < 0) fail("batch contains an atomic number outside calculator species");
    return position;
}

std::vector<std::int32_t> SpeciesIndex::atom_positions(const StructureBatch& batch) const {
    std::vector<std::int32_t> out(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) out[static_cast<std::size_t>(i)] = atom_position(batch.numbers[i]);
    return out;
}

std::vector<std::int32_t> batch_species_positions(const StructureBatch& batch,
                                                  const std::vector<std::int32_t>& species) {
    return SpeciesIndex(species).atom_positions(batch);
}

std::vector<std::int32_t> calculator_batch_species(const StructureBatch& batch,
                                                   const std::vector<std::int32_t>& species) {
    // Batch errors are reported before any species error.
    validate_calculator_batch(batch);
    return batch_species_positions(batch, species);
}

}  // namespace veltrane
