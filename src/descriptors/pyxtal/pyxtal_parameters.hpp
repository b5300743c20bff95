// Parameters of the PyXtal-compatible descriptors and their validation.
//
// kind 0: SO3 power spectrum of a Gaussian neighbour density (n_max radial functions,
//         angular orders up to l_max, Gaussian exponent alpha in 1/Å², cutoff in Å);
// kind 1: SO4 bispectrum with 2j_max = 2·l_max, atomic numbers as weights (self weight Z_i);
// kind 3: SNAP bispectrum with 2j_max = twojmax and the triple selection `diagonal`;
// any other code: SO4 bispectrum with 2j_max = 2·l_max and SNAP-style weights.
#pragma once

#include <cstdint>
#include <vector>

#include "core/structure_batch.hpp"

namespace veltrane::pyxtal {

struct PyxtalParameters {
    std::int32_t kind = 0;
    std::int32_t n_max = 3;
    std::int32_t l_max = 3;
    double cutoff = 3.5;   // Å
    double alpha = 2.0;    // 1/Å², exponent of the SO3 Gaussians
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;    // Å
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;  // one per batch atom, or empty
    std::vector<double> neighbor_radii;    // Å, one per batch atom, or empty
    std::int32_t twojmax = 3;
    std::int32_t diagonal = 3;
};

// 2j_max of the bispectrum kinds in doubled units (negative for a negative l_max, which the
// parameter checks reject; the triple list is then empty).
std::int64_t bispectrum_two_j_max(const PyxtalParameters& p);

// The parameter checks, in order, with their exact messages (std::invalid_argument).
// `n_atoms` is the batch's atom count (the per-atom lists must match it).
void validate_pyxtal_parameters(const PyxtalParameters& p, std::int64_t n_atoms);

// Features per atom. Throws std::overflow_error "PyXtal feature count is too large" when the
// row width cannot be represented.
std::int64_t pyxtal_feature_count(const PyxtalParameters& p);

// Radius of the neighbour search: `cutoff`, or for SNAP with per-atom radii the largest pair
// radius 2·max(radii)·rcutfac.
double pyxtal_neighbor_cutoff(const PyxtalParameters& p);

}  // namespace veltrane::pyxtal
