// Derivatives of the quantities every pair term is built from, next to their values: the
// distance r = |v|, the unit vector u = v / r and the smooth cutoff functions, all with respect
// to the pair vector v (neighbour image minus centre, Angstrom).
#pragma once

#include <cmath>
#include <numbers>

namespace veltrane {

// dr/dv = v / r (undefined at r = 0, where a pair has no direction; callers skip it).
inline void distance_gradient(const double* v, double r, double* out) {
    out[0] = v[0] / r;
    out[1] = v[1] / r;
    out[2] = v[2] / r;
}

// du_a/dv_b = (delta_ab - u_a u_b) / r, row a, column b.
inline void unit_vector_jacobian(const double* v, double r, double out[3][3]) {
    const double u[3] = {v[0] / r, v[1] / r, v[2] / r};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) out[a][b] = ((a == b ? 1.0 : 0.0) - u[a] * u[b]) / r;
    }
}

// The cosine cutoff f_c(r) = 0.5 (cos(pi r / r_c) + 1), exactly 0 at r = r_c, and its radial
// derivative f_c'(r) = -0.5 (pi / r_c) sin(pi r / r_c).
inline double cosine_cutoff(double r, double r_cut) {
    return 0.5 * (std::cos(std::numbers::pi * r / r_cut) + 1.0);
}
inline double cosine_cutoff_derivative(double r, double r_cut) {
    return -0.5 * (std::numbers::pi / r_cut) * std::sin(std::numbers::pi * r / r_cut);
}

}  // namespace veltrane
