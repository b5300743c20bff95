#include "descriptors/acsf/acsf_options.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "core/structure_batch.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::acsf {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// len == width * count, without forming width * count (count may be anything a caller typed).
bool holds(const std::vector<double>& values, std::int64_t count, std::size_t width) {
    if (count < 0) return false;
    return values.size() % width == 0 &&
           values.size() / width == static_cast<std::uint64_t>(count);
}

bool all_finite(const std::vector<double>& values) {
    for (double v : values) {
        if (!is_finite(v)) return false;
    }
    return true;
}

// True when any of the first `leading` values of a `width`-value group is <= 0.
bool any_leading_nonpositive(const std::vector<double>& values, std::size_t width,
                             std::size_t leading) {
    for (std::size_t g = 0; g + width <= values.size(); g += width) {
        for (std::size_t k = 0; k < leading; ++k) {
            if (values[g + k] <= 0.0) return true;
        }
    }
    return false;
}

// The count is formed in 128 bits, so that large terms which cancel (or are multiplied by no
// species at all) still give the exact count; only a count outside 64 bits is an error.
using Wide = __int128;
constexpr const char* kTooLarge = "ACSF feature count is too large";

Wide checked_mul(Wide a, Wide b) { return veltrane::checked_mul(a, b, kTooLarge); }

Wide checked_add(Wide a, Wide b) { return veltrane::checked_add(a, b, kTooLarge); }

}  // namespace

std::int64_t acsf_feature_count(const AcsfOptions& o) {
    const Wide s = static_cast<Wide>(o.species.size());
    const Wide radial = checked_add(checked_add(1, o.n_g2), o.n_g3);
    const Wide angular = checked_add(o.n_g4, o.n_g5);
    // S*(S+1) is even, so the truncating division is exact.
    const Wide pairs = checked_mul(s, checked_add(s, 1)) / 2;
    const Wide count = checked_add(checked_mul(s, radial), checked_mul(pairs, angular));
    if (count > std::numeric_limits<std::int64_t>::max() ||
        count < std::numeric_limits<std::int64_t>::min()) {
        throw std::overflow_error(kTooLarge);
    }
    return static_cast<std::int64_t>(count);
}

bool acsf_counts_consistent(const AcsfOptions& o) {
    return holds(o.g2_params, o.n_g2, 2) && holds(o.g3_params, o.n_g3, 1) &&
           holds(o.g4_params, o.n_g4, 3) && holds(o.g5_params, o.n_g5, 3);
}

void validate_acsf_options(const AcsfOptions& o) {
    if (!(is_finite(o.r_cut) && o.r_cut > 0.0) || !acsf_counts_consistent(o) || o.num_threads < 0) {
        fail("invalid ACSF parameters");
    }
    if (!all_finite(o.g2_params)) fail("ACSF parameters must be finite");
    if (any_leading_nonpositive(o.g2_params, 2, 1)) fail("ACSF G2 eta parameters must be positive");
    if (!all_finite(o.g4_params)) fail("ACSF parameters must be finite");
    if (any_leading_nonpositive(o.g4_params, 3, 2)) {
        fail("ACSF G4 eta and zeta parameters must be positive");
    }
    if (!all_finite(o.g3_params) || !all_finite(o.g5_params)) fail("ACSF parameters must be finite");
    if (any_leading_nonpositive(o.g5_params, 3, 2)) {
        fail("ACSF G5 eta and zeta parameters must be positive");
    }
}

}  // namespace veltrane::acsf
