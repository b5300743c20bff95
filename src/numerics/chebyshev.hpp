// Chebyshev polynomials of the first kind by their three-term recurrence.
#pragma once

#include <cstddef>

namespace veltrane {

// Writes T_0(x) ... T_(count-1)(x) to out: T_0 = 1, T_1 = x, T_k = 2x*T_(k-1) - T_(k-2).
// The recurrence is evaluated as (2*x)*T_(k-1) - T_(k-2), so every caller gets the same bits.
inline void chebyshev_first_kind(double x, std::ptrdiff_t count, double* out) {
    if (count <= 0) return;
    out[0] = 1.0;
    if (count == 1) return;
    out[1] = x;
    const double two_x = 2.0 * x;
    for (std::ptrdiff_t k = 2; k < count; ++k) out[k] = two_x * out[k - 1] - out[k - 2];
}

}  // namespace veltrane
