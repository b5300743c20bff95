// Derivative through a scaling to unit length: y = x / |x| has dy = (dx - y (y . dx)) / |x|.
#pragma once

#include <cstdint>

namespace veltrane {

// Maps the three derivative rows d + c * stride (c = 0, 1, 2; `size` entries each) of x to those
// of y = x / norm, given y and norm = |x| > 0.
//
// One pass forms the three dot products y . dx_c, one pass updates the three rows (y is read
// twice, not six times). Each dot product is kept as four partial sums over the entries i = k
// mod 4, added as (s0 + s1) + (s2 + s3) and then the tail: independent chains that vector lanes
// carry, where one running sum would wait on every add. The order is fixed, so the result does
// not depend on the machine.
inline void unit_length_derivative(const double* y, double norm, std::int64_t size, double* d, std::int64_t stride) {
    double* d0 = d;
    double* d1 = d + stride;
    double* d2 = d + 2 * stride;
    double s0[4] = {0.0, 0.0, 0.0, 0.0}, s1[4] = {0.0, 0.0, 0.0, 0.0}, s2[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t i = 0;
    for (; i + 4 <= size; i += 4) {
        for (int k = 0; k < 4; ++k) {
            s0[k] += y[i + k] * d0[i + k];
            s1[k] += y[i + k] * d1[i + k];
            s2[k] += y[i + k] * d2[i + k];
        }
    }
    double dot0 = (s0[0] + s0[1]) + (s0[2] + s0[3]);
    double dot1 = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    double dot2 = (s2[0] + s2[1]) + (s2[2] + s2[3]);
    for (; i < size; ++i) {
        dot0 += y[i] * d0[i];
        dot1 += y[i] * d1[i];
        dot2 += y[i] * d2[i];
    }
    const double inverse = 1.0 / norm;
    for (std::int64_t k = 0; k < size; ++k) {
        const double yk = y[k];
        d0[k] = (d0[k] - yk * dot0) * inverse;
        d1[k] = (d1[k] - yk * dot1) * inverse;
        d2[k] = (d2[k] - yk * dot2) * inverse;
    }
}

}  // namespace veltrane
