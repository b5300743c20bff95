/*
 * Checks a C00PS-MLFF option record in a fixed order and throws std::invalid_argument with the
 * message of the first check that fails.
 */
#include "descriptors/c00ps_mlff/c00ps_mlff_options.hpp"

#include <stdexcept>
#include <unordered_set>

#include "core/structure_batch.hpp"

namespace veltrane::c00ps {

void validate_options(const C00PSMlffOptions& o) {
    if (o.species.empty()) throw std::invalid_argument("C00PS-MLFF species must not be empty");
    // is_finite and the negated comparison reject NaN and infinities before any bound is compared.
    if (!is_finite(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial < 1 || o.l_max < 0 ||
        o.r_cut < kMinCutoff || o.r_cut > kMaxCutoff || o.n_radial > kMaxRadial ||
        o.l_max > kMaxDegree) {
        throw std::invalid_argument("invalid C00PS-MLFF radial or angular parameters");
    }
    // Only codes 0 to 3 are accepted, one for each cutoff function listed on the field.
    if (o.cutoff_function < 0 || o.cutoff_function > 3) {
        throw std::invalid_argument("invalid C00PS-MLFF cutoff function");
    }
    if (!is_finite(o.radial_weight) || !is_finite(o.angular_weight) || o.radial_weight < 0.0 ||
        o.angular_weight < 0.0) {
        throw std::invalid_argument("C00PS-MLFF weights must be finite and non-negative");
    }
    for (std::int32_t z : o.species) {
        if (z <= 0) throw std::invalid_argument("C00PS-MLFF species must be positive");
    }
    // A species list such as {8, 1, 8} fails on the second 8, because insert reports that value as
    // already present.
    std::unordered_set<std::int32_t> seen;
    for (std::int32_t z : o.species) {
        if (!seen.insert(z).second) throw std::invalid_argument("species must not contain duplicates");
    }
    if (!o.include_radial && !o.include_angular) {
        throw std::invalid_argument("at least one C00PS-MLFF descriptor block must be enabled");
    }
}

}  // namespace veltrane::c00ps
