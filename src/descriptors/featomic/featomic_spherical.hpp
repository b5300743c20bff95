// Featomic-compatible spherical expansion of each atom's neighbour density on GTO radial
// functions times real spherical harmonics, and the radial and power spectra built from it.
//
// The density around centre i is sum_j f_c(r_ij) g_sigma(x - r_ij) over every neighbour image
// within the cutoff, the centre's own Gaussian included; f_c switches smoothly from 1 to 0 over
// the last min(r_c, 0.5) Angstrom before the cutoff.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "descriptors/featomic/featomic_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::featomic {

// Output codes of compute_featomic_spherical; any other value is the spherical expansion.
enum SphericalKind : std::int32_t { radial_spectrum = 2, power_spectrum = 3, lode_expansion = 4 };

// Checks that need no batch (parameters, then a non-empty species list) and returns the row
// width. Sizes go through checked arithmetic (OverflowError rather than a wrapped size).
std::int64_t plan_featomic_spherical(const FeatomicParameters& p, std::int32_t kind);

// The rows (one per atom, width from the plan) of every kind, LODE included: the plan's checks,
// then the species check, then the run.
ResultBuffer compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& p,
                                        std::int32_t kind, CallControl& call);

// The same rows and their derivatives with respect to the positions (and the strain when asked
// for). Every kind code has a geometry dependence (1 and any other unknown code are the
// expansion), so every kind has derivatives.
GradientResult compute_featomic_spherical_gradients(const StructureBatch& batch, const FeatomicParameters& p,
                                                    std::int32_t kind, CallControl& call, bool strain);

// Smooth cutoff: 1 up to r_c - w, a half cosine down to 0 at r_c, w = min(r_c, 0.5).
inline double featomic_cutoff_function(double r, double cutoff) {
    if (r >= cutoff) return 0.0;
    const double width = std::min(cutoff, 0.5);
    if (r <= cutoff - width) return 1.0;
    return 0.5 * (std::cos(3.141592653589793 * (r - cutoff + width) / width) + 1.0);
}

// Its derivative d f_c / dr: 0 outside the switching shell, -(pi / 2w) sin(pi (r - r_c + w) / w)
// inside it.
inline double featomic_cutoff_derivative(double r, double cutoff) {
    if (r >= cutoff) return 0.0;
    const double width = std::min(cutoff, 0.5);
    if (r <= cutoff - width) return 0.0;
    return -0.5 * (3.141592653589793 / width) * std::sin(3.141592653589793 * (r - cutoff + width) / width);
}

}  // namespace veltrane::featomic
