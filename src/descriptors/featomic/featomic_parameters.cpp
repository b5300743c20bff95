/*
 * Validates a FeatomicParameters record field by field, failing with one shared message whichever
 * check trips, so the error does not name the bad field.
 */
#include "descriptors/featomic/featomic_parameters.hpp"

#include <stdexcept>

#include "core/structure_batch.hpp"

namespace veltrane::featomic {

namespace {

// Zero, negative, infinite and NaN fail; positive subnormals pass.
bool finite_positive(double x) { return is_finite(x) && x > 0.0; }

}  // namespace

void validate_featomic_parameters(const FeatomicParameters& p) {
    // Neither species nor num_threads is examined here; plan_featomic_spherical rejects an empty
    // species list separately.
    if (!finite_positive(p.cutoff) || !finite_positive(p.density_width) ||
        !finite_positive(p.k_cutoff) || !finite_positive(p.radial_radius) || p.max_radial < 0 ||
        p.max_angular < 0 || p.exponent < 1) {
        throw std::invalid_argument("invalid Featomic descriptor parameters");
    }
}

}  // namespace veltrane::featomic
