// Power spectrum of one atom's expansion, the compression recipes and the unit-length
// normalisation of its row.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/soap_turbo/soap_turbo_basis.hpp"
#include "descriptors/soap_turbo/soap_turbo_options.hpp"

namespace veltrane::soap_turbo {

// Raw spectrum entries are p(n, n', l) for the pairs n <= n' of the upper triangle of all
// radial functions, numbered row by row, and l = 0 .. L. A compression sends every pair, with
// a weight, to one or two output blocks of L+1 features (the l-th entry to the l-th feature).
struct CompressionMap {
    bool identity = true;                 // no compression: feature k is raw entry k
    std::int64_t blocks = 0;              // output blocks (feature count / (L+1))
    std::vector<std::int64_t> pair_start; // targets of raw pair q: [pair_start[q], pair_start[q+1])
    std::vector<std::int64_t> target_block;
    std::vector<double> target_weight;
};

// Map of validated options (all species' alpha_max equal for the x_y recipes).
CompressionMap build_compression_map(const SoapTurboOptions& options);

// Writes the (compressed) power spectrum of `c` into `row` (feature_count values, overwritten)
// and scales it to unit Euclidean length when its norm is at least 1e-5. Throws
// std::overflow_error when the row or its norm is not finite (weights or lengths so large that
// the squares leave double precision). Returns the norm the row was divided by, or 0 when it was
// left as computed.
double power_spectrum_row(const Coefficients& c, std::int64_t total_functions, std::int32_t l_max,
                          const CompressionMap& map, double* row, std::int64_t feature_count);

// The derivative of the row before its unit-length scaling (the compressed spectrum of the
// finished coefficients c) with respect to the vector v of one neighbour, from the neighbour's
// derivative record (SoapTurboExpansion::add_neighbor; functions first .. first + count - 1,
// records `widest` slots per radial part) and its unit vector u: d[k * feature_count + f] =
// d row[f] / d v_k. `scratch` is resized as needed.
void power_spectrum_pair_derivative(const Coefficients& c, std::int64_t total_functions, std::int32_t l_max,
                                    const CompressionMap& map, std::int64_t first, std::int32_t count,
                                    std::int64_t widest, const double* record, const double* u,
                                    std::vector<double>& scratch, double* d, std::int64_t feature_count);

}  // namespace veltrane::soap_turbo
