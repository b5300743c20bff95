// Chebyshev polynomials of the first kind by their three-term recurrence.
#pragma once

namespace veltrane {

// Writes T_0(xi) ... T_{count-1}(xi) into out: T_0 = 1, T_1 = xi, T_k = 2 xi T_{k-1} - T_{k-2}.
// The product is grouped as (2 xi) T_{k-1} so that every caller gets the same bits.
inline void chebyshev_first_kind(double xi, int count, double* out) {
    if (count <= 0) return;
    out[0] = 1.0;
    if (count == 1) return;
    out[1] = xi;
    const double two_xi = 2.0 * xi;
    for (int k = 2; k < count; ++k) out[k] = two_xi * out[k - 1] - out[k - 2];
}

}  // namespace veltrane
