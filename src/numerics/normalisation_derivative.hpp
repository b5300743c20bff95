// Derivative through a scaling to unit length: y = x / |x| has dy = (dx - y (y . dx)) / |x|.
#pragma once

#include <cstdint>

namespace veltrane {

// Maps the three derivative rows d + c * stride (c = 0, 1, 2; `size` entries each) of x to those
// of y = x / norm, given y and norm = |x| > 0.
inline void unit_length_derivative(const double* y, double norm, std::int64_t size, double* d, std::int64_t stride) {
    for (int c = 0; c < 3; ++c) {
        double* dc = d + c * stride;
        double dot = 0.0;
        for (std::int64_t i = 0; i < size; ++i) dot += y[i] * dc[i];
        for (std::int64_t i = 0; i < size; ++i) dc[i] = (dc[i] - y[i] * dot) / norm;
    }
}

}  // namespace veltrane
