// Parameter record shared by every Featomic-compatible entry point, and its validation.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane::featomic {

// Lengths in Angstrom, wave numbers in 1/Angstrom.
struct FeatomicParameters {
    std::vector<std::int32_t> species;  // list position = species index (never sorted)
    double cutoff = 6.0;                // neighbour cutoff r_c
    double density_width = 0.3;         // Gaussian width sigma of each atom's density
    std::int32_t max_radial = 6;        // N = max_radial + 1 radial functions
    std::int32_t max_angular = 4;       // highest angular order L
    double k_cutoff = 2.5;              // reciprocal-space cutoff of the LODE sum
    std::int32_t exponent = 1;          // LODE potential 1/r^p
    double radial_radius = 6.0;         // radius of the LODE radial basis (already resolved)
    std::int32_t num_threads = 0;       // neighbour-list construction scheme only
};

// The radius the LODE radial basis is built with: `radial_radius` when positive, else `cutoff`.
inline double resolve_radial_radius(double radial_radius, double cutoff) {
    return radial_radius > 0.0 ? radial_radius : cutoff;
}

// Throws std::invalid_argument "invalid Featomic descriptor parameters" unless every length is
// finite and positive, max_radial >= 0, max_angular >= 0 and exponent >= 1 (whatever the kind).
void validate_featomic_parameters(const FeatomicParameters& p);

}  // namespace veltrane::featomic
