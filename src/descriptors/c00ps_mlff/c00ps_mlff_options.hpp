// Options of the C00PS-MLFF descriptors: spherical Bessel radial functions j_l(z_ln r / r_c) for a
// two-body (radial) block and Legendre-weighted three-body (angular) blocks.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane::c00ps {

// Plain value record; every field is a read-write attribute in Python. Lengths in Angstrom.
struct C00PSMlffOptions {
    std::vector<std::int32_t> species;   // atomic numbers, channel order
    double r_cut = 6.0;                  // cutoff radius r_c
    std::int64_t n_radial = 8;           // zeros searched per degree
    std::int64_t l_max = 4;              // largest angular degree L
    std::int32_t cutoff_function = 0;    // 0 cosine, 1 cubic switch, 2 polynomial tail, 3 damped 2
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;
    std::int32_t num_threads = 0;        // neighbour-list construction scheme
};

// Accepted ranges beyond the obvious signs, chosen so that every basis table stays accurate
// and finite (see c00ps_mlff_basis.cpp):
//  - n_radial <= 100: the radial functions oscillate up to z* = n_radial pi, and the 240-point
//    Gauss-Legendre rule integrates j_l(z r/r_c)^2 r^2 to 1e-14 only up to about z = 120 pi.
//  - l_max <= 50: the zero scan starts from j_l(1e-4) ~ 1e-4^l / (2l+1)!!, which leaves the
//    normal double range near l = 55 and would turn the start value into a false zero.
//  - 1e-30 <= r_cut <= 1e30: the normalisers scale as r_c^(3/2) and the angular block as
//    r_c^-3; inside this range neither can overflow or underflow.
inline constexpr std::int64_t kMaxRadial = 100;
inline constexpr std::int64_t kMaxDegree = 50;
inline constexpr double kMinCutoff = 1e-30;
inline constexpr double kMaxCutoff = 1e30;

// Throws std::invalid_argument with the first failing check's message.
void validate_options(const C00PSMlffOptions& options);

}  // namespace veltrane::c00ps
