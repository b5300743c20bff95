/*
 * Checks PyXtal parameters against a batch's atom count and derives the sizes that depend on them:
 * the bispectrum order, the row width and the neighbour search radius. Every check throws
 * std::invalid_argument, and the width throws std::overflow_error when it cannot be represented.
 */
#include "descriptors/pyxtal/pyxtal_parameters.hpp"

#include <algorithm>
#include <stdexcept>

#include "descriptors/pyxtal/bispectrum.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::pyxtal {

namespace {
const char* const kTooLarge = "PyXtal feature count is too large";
}

std::int64_t bispectrum_two_j_max(const PyxtalParameters& p) {
    // SNAP takes twojmax, clamped at 0. Other bispectrum kinds double l_max, so l_max 3 gives 6.
    if (p.kind == 3) return std::max<std::int64_t>(p.twojmax, 0);
    return 2 * static_cast<std::int64_t>(p.l_max);
}

void validate_pyxtal_parameters(const PyxtalParameters& p, std::int64_t n_atoms) {
    const bool finite = is_finite(p.cutoff) && is_finite(p.alpha) && is_finite(p.rfac0) &&
                        is_finite(p.rmin0) && is_finite(p.rcutfac) && is_finite(p.weight_scale);
    // The negated comparisons also reject NaN. Every range error shares one message, and
    // finiteness is checked before any range.
    if (!finite || !(p.cutoff > 0.0) || p.l_max < 0 || p.n_max < 1 || !(p.alpha > 0.0) || !(p.rfac0 > 0.0) ||
        !(p.rmin0 >= 0.0) || !(p.rcutfac > 0.0) || (p.kind == 3 && p.twojmax < 0)) {
        throw std::invalid_argument("invalid PyXtal descriptor parameters");
    }
    const auto n = static_cast<std::size_t>(n_atoms);
    if (!p.neighbor_weights.empty() && p.neighbor_weights.size() != n) {
        throw std::invalid_argument("neighbor_weights must contain one value per atom");
    }
    if (p.neighbor_radii.empty()) {
        // Without per-atom radii, the shared cutoff must lie above rmin0.
        if (p.cutoff <= p.rmin0) throw std::invalid_argument("cutoff must be larger than rmin0");
    } else {
        if (p.neighbor_radii.size() != n) {
            throw std::invalid_argument("neighbor_radii must contain one value per atom");
        }
        for (const double radius : p.neighbor_radii) {
            if (!is_finite(radius) || !(radius > 0.0)) {
                throw std::invalid_argument("neighbor_radii must be finite and positive");
            }
        }
        const double smallest = *std::min_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        // The smallest pair radius must exceed rmin0. For example, radii with minimum 1.0 and
        // rcutfac 0.5 give a pair radius of 1.0, so rmin0 must stay below 1.0.
        if (p.rmin0 >= 2.0 * smallest * p.rcutfac) {
            throw std::invalid_argument("neighbor radii and rcutfac must define a cutoff larger than rmin0");
        }
    }
    // Weight finiteness is checked last, so errors about counts and radii are reported first.
    for (const double weight : p.neighbor_weights) {
        if (!is_finite(weight)) throw std::invalid_argument("neighbor_weights must be finite");
    }
}

std::int64_t pyxtal_feature_count(const PyxtalParameters& p) {
    if (p.kind == 0) {
        if (p.n_max < 1 || p.l_max < 0) return 0;  // rejected by the parameter checks
        const std::int64_t n = p.n_max;
        // n(n+1) is always even, so halving it is exact. For example, n_max 3 and l_max 3 give 6
        // pairs times 4 orders, which is 24 columns.
        const std::int64_t pairs = checked_mul<std::int64_t>(n, n + 1, kTooLarge) / 2;
        return checked_mul<std::int64_t>(pairs, static_cast<std::int64_t>(p.l_max) + 1, kTooLarge);
    }
    return bispectrum_triple_count(bispectrum_two_j_max(p), p.diagonal, p.kind == 3);
}

double pyxtal_neighbor_cutoff(const PyxtalParameters& p) {
    if (p.kind == 3 && !p.neighbor_radii.empty()) {
        const double largest = *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        // With radii 1.5 at most and rcutfac 1.2, the search reaches 3.6.
        return 2.0 * largest * p.rcutfac;
    }
    return p.cutoff;
}

}  // namespace veltrane::pyxtal
