// SOAP options: the plain value record a calculator copies, its feature count and its checks.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane::soap {

struct SoapOptions {
    std::vector<std::int32_t> species;     // atomic numbers of the species channels, in channel order
    double r_cut = 6.0;                    // cutoff radius (length units of the positions)
    int n_max = 8;                         // number of radial functions N
    int l_max = 6;                         // largest angular degree L
    double sigma = 1.0;                    // width of the Gaussian placed on each neighbour
    int radial_basis = 0;                  // 0: Gaussian-type (alphas/betas); 1: polynomial on a grid
    std::vector<double> alphas;            // basis 0: (L+1)*N exponents, index l*N + n
    std::vector<double> betas;             // basis 0: (L+1)*N*N, index (l*N + n)*N + n'
    std::vector<double> radial_grid;       // basis 1: G quadrature radii
    std::vector<double> radial_weights;    // basis 1: G quadrature weights
    std::vector<double> radial_values;     // basis 1: N*G values, index n*G + k
    int weighting_function = 0;            // 1, 2 or 3 when weighting_has_function
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;     // stored and exposed only
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;   // one multiplicative weight per species channel
    int compression = 0;                   // feature layout 0, 1, 2 or 3
    bool inner_average = true;
    bool outer_average = false;
    int num_threads = 0;                   // >= 0; neighbour-list scheme for one-structure batches
};

// Largest angular degree the calculator accepts (l_max is checked against it).
constexpr int soap_max_degree = 20;

// Number of features per row (64-bit, truncating division). Computed without validating the
// options, so nonsensical values give nonsensical (possibly negative) counts; a count that does
// not fit in 64 bits throws std::overflow_error("SOAP feature count does not fit in 64 bits")
// instead of wrapping around.
std::int64_t soap_feature_count(const SoapOptions& options);

// All option checks, in their documented order, each throwing std::invalid_argument.
void validate_soap_options(const SoapOptions& options);

}  // namespace veltrane::soap
