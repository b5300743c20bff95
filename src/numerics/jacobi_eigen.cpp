/*
 * Diagonalises a symmetric row-major n x n matrix by classical Jacobi rotations. Each step zeroes
 * the largest off-diagonal entry of the working copy a and folds the same rotation into v, which
 * starts as the identity. The loop stops once that entry is at or below the threshold, or after
 * max_rotations steps. The diagonal of a then holds the eigenvalues and the columns of v their
 * vectors.
 */
#include "numerics/jacobi_eigen.hpp"

#include <cmath>

namespace veltrane {

JacobiResult jacobi_eigen(const std::vector<double>& values, std::size_t n, std::size_t max_rotations,
                          double converged_at_or_below, const std::function<void()>& poll) {
    JacobiResult r;
    std::vector<double>& a = r.a;
    std::vector<double>& v = r.v;
    a = values;
    v.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;

    // poll runs on iterations 255, 511, ..., so a matrix that converges within 256 rotations never
    // polls.
    constexpr std::size_t kPollEvery = 256;
    for (std::size_t iter = 0; iter < max_rotations; ++iter) {
        if (poll && iter % kPollEvery == kPollEvery - 1) poll();
        std::size_t f = 0, g = 1;
        double largest = 0.0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double m = std::fabs(a[i * n + j]);
                // The strict comparison keeps the first of equal maxima in row-major
                // upper-triangle order.
                if (m > largest) {
                    largest = m;
                    f = i;
                    g = j;
                }
            }
        }
        if (largest <= converged_at_or_below) break;

        const double a_ff = a[f * n + f];
        const double a_gg = a[g * n + g];
        const double a_fg = a[f * n + g];
        // This angle makes the rotated (f, g) entry vanish; atan2 still gives +-pi/4 when a_ff
        // equals a_gg.
        const double theta = 0.5 * std::atan2(2.0 * a_fg, a_gg - a_ff);
        const double sn = std::sin(theta);
        const double cs = std::cos(theta);
        a[f * n + f] = cs * cs * a_ff - 2.0 * sn * cs * a_fg + sn * sn * a_gg;
        a[g * n + g] = sn * sn * a_ff + 2.0 * sn * cs * a_fg + cs * cs * a_gg;
        // Set exactly to zero rather than computed, so no rounding residue is left for the next
        // scan.
        a[f * n + g] = 0.0;
        a[g * n + f] = 0.0;
        // Both copies of each mixed entry are written, so a stays exactly symmetric.
        for (std::size_t j = 0; j < n; ++j) {
            if (j == f || j == g) continue;
            const double x = a[j * n + f];
            const double y = a[j * n + g];
            const double new_f = cs * x - sn * y;
            const double new_g = sn * x + cs * y;
            a[j * n + f] = new_f;
            a[f * n + j] = new_f;
            a[j * n + g] = new_g;
            a[g * n + j] = new_g;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const double x = v[k * n + f];
            const double y = v[k * n + g];
            v[k * n + f] = cs * x - sn * y;
            v[k * n + g] = sn * x + cs * y;
        }
    }
    return r;
}

}  // namespace veltrane
