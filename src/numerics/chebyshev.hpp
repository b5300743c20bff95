// Chebyshev polynomials of the first kind by their three-term recurrence.
#pragma once

#include <cstddef>

namespace veltrane {

// Writes T_0(x) ... T_(count-1)(x) to out: T_0 = 1, T_1 = x, T_k = 2x*T_(k-1) - T_(k-2).
// The recurrence is evaluated as (2*x)*T_(k-1) - T_(k-2), so every caller gets the same bits.
// With `Derivative`, also dT_k/dx to d: T'_k = 2 T_(k-1) + 2x T'_(k-1) - T'_(k-2) (the values
// keep their bits).
template <bool Derivative>
inline void chebyshev_first_kind_terms(double x, std::ptrdiff_t count, double* out, double* d) {
    if (count <= 0) return;
    out[0] = 1.0;
    if constexpr (Derivative) d[0] = 0.0;
    if (count == 1) return;
    out[1] = x;
    if constexpr (Derivative) d[1] = 1.0;
    const double two_x = 2.0 * x;
    for (std::ptrdiff_t k = 2; k < count; ++k) {
        out[k] = two_x * out[k - 1] - out[k - 2];
        if constexpr (Derivative) d[k] = 2.0 * out[k - 1] + two_x * d[k - 1] - d[k - 2];
    }
}

inline void chebyshev_first_kind(double x, std::ptrdiff_t count, double* out) {
    chebyshev_first_kind_terms<false>(x, count, out, nullptr);
}

// T_k(x) (the bits of chebyshev_first_kind) and dT_k/dx, k < count.
inline void chebyshev_first_kind_with_derivative(double x, std::ptrdiff_t count, double* out, double* d) {
    chebyshev_first_kind_terms<true>(x, count, out, d);
}

}  // namespace veltrane
