// Radial basis of the C00PS-MLFF descriptors: for each degree l the zeros z_l,k of j_l, truncated
// below a common largest zero, and the normalisers that give each j_l(z_l,k r / r_c) unit norm
// with the r^2 dr measure on [0, r_c].
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane::c00ps {

struct RadialBasis {
    std::vector<std::vector<double>> zeros;        // per degree, n_radial zeros ascending
    std::vector<std::vector<double>> normalisers;  // per degree, radial_counts[l] values
    std::vector<std::int32_t> radial_counts;       // functions kept per degree
};

// The first `count` positive zeros of j_l by a scan in steps of pi/8 from j_l(1e-4), each sign
// change bisected 64 times. Throws std::runtime_error when fewer are found below
// (count + l + 8) pi.
std::vector<double> spherical_bessel_zeros(int l, std::int64_t count);

// Zeros of degrees 0 ... l_max, the common limit z* (smallest over l of the largest zero found),
// radial_counts[l] = max(1, zeros <= z*), and the normalisers
// N_l,k = sqrt(sum_i w_i (r_c/2) rho_i^2 j_l(z_l,k rho_i / r_c)^2), rho_i = (x_i + 1) r_c / 2,
// on the 240-point Gauss-Legendre rule.
RadialBasis build_radial_basis(std::int64_t n_radial, std::int64_t l_max, double r_cut);

}  // namespace veltrane::c00ps
