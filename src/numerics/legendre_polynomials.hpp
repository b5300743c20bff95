// Legendre polynomials P_0 ... P_L at one point.
#pragma once

namespace veltrane {

// P_0 = 1, P_1 = x, P_2 = (3x^2 - 1)/2, then (k+1) P_(k+1) = (2k+1) x P_k - k P_(k-1),
// evaluated as ((2k+1) x P_k - k P_(k-1)) / (k+1). Writes l_max + 1 values (none when l_max < 0).
inline void legendre_polynomials(double x, int l_max, double* out) {
    if (l_max < 0) return;
    out[0] = 1.0;
    if (l_max >= 1) out[1] = x;
    if (l_max >= 2) out[2] = (3.0 * x * x - 1.0) / 2.0;
    for (int k = 2; k < l_max; ++k) {
        out[k + 1] = ((2.0 * k + 1.0) * x * out[k] - k * out[k - 1]) / (k + 1.0);
    }
}

}  // namespace veltrane
