// Options of the Behler-Parrinello atom-centred symmetry functions (ACSF): species channels,
// cutoff radius and the parameters of the radial (G2, G3) and angular (G4, G5) functions.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane::acsf {

// Plain value record; every field is a read-write attribute in Python. Lengths are in
// Angstrom, eta in 1/Angstrom^2, kappa in 1/Angstrom.
struct AcsfOptions {
    std::vector<std::int32_t> species;   // atomic numbers of the channels, in channel order
    double r_cut = 6.0;                  // cutoff radius r_c
    std::vector<double> g2_params;       // (eta, R_s) per G2 function
    std::vector<double> g3_params;       // kappa per G3 function
    std::vector<double> g4_params;       // (eta, zeta, lambda) per G4 function
    std::vector<double> g5_params;       // (eta, zeta, lambda) per G5 function
    std::int64_t n_g2 = 0;
    std::int64_t n_g3 = 0;
    std::int64_t n_g4 = 0;
    std::int64_t n_g5 = 0;
    std::int32_t num_threads = 0;        // neighbour-list construction scheme (one-structure batches)
};

// S*(1 + n_g2 + n_g3) + S*(S+1)/2*(n_g4 + n_g5) with S species, on the options as they are
// (no validation). Throws std::overflow_error when the count does not fit in 64 bits.
std::int64_t acsf_feature_count(const AcsfOptions& options);

// True when the function counts are non-negative and match the parameter list lengths; only
// then does the feature count describe rows the calculator can fill.
bool acsf_counts_consistent(const AcsfOptions& options);

// Throws std::invalid_argument with the first failing check's message.
void validate_acsf_options(const AcsfOptions& options);

}  // namespace veltrane::acsf
