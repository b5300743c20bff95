#include "numerics/overlap_inverse_sqrt.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace veltrane {

namespace {

// Off-diagonal magnitude below which the matrix counts as diagonal.
constexpr double kJacobiTolerance = 1e-14;
// Eigenvalues at or below 2^-52 cannot be inverted meaningfully: the raw functions are
// linearly dependent to machine precision.
constexpr double kSingularEigenvalue = 2.220446049250313e-16;

}  // namespace

SquareMatrix overlap_inverse_sqrt(const SquareMatrix& s) {
    const std::int32_t n32 = s.size;
    if (n32 < 0 || s.values.size() != static_cast<std::size_t>(n32) * static_cast<std::size_t>(n32)) {
        throw std::invalid_argument("radial overlap matrix has inconsistent size");
    }
    const std::size_t n = static_cast<std::size_t>(n32);
    std::vector<double> a = s.values;
    std::vector<double> v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;

    // Jacobi sweeps, one rotation per iteration on the largest off-diagonal entry (the first
    // maximum in row-major order of the strict upper triangle). The cap is generous: each
    // rotation removes the largest remaining off-diagonal weight.
    const std::size_t max_rotations = 50 * n * n;
    for (std::size_t iter = 0; iter < max_rotations; ++iter) {
        std::size_t f = 0, g = 1;
        double largest = 0.0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double m = std::fabs(a[i * n + j]);
                if (m > largest) {
                    largest = m;
                    f = i;
                    g = j;
                }
            }
        }
        if (largest <= kJacobiTolerance) break;

        const double a_ff = a[f * n + f];
        const double a_gg = a[g * n + g];
        const double a_fg = a[f * n + g];
        const double theta = 0.5 * std::atan2(2.0 * a_fg, a_gg - a_ff);
        const double sn = std::sin(theta);
        const double cs = std::cos(theta);
        a[f * n + f] = cs * cs * a_ff - 2.0 * sn * cs * a_fg + sn * sn * a_gg;
        a[g * n + g] = sn * sn * a_ff + 2.0 * sn * cs * a_fg + cs * cs * a_gg;
        a[f * n + g] = 0.0;
        a[g * n + f] = 0.0;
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

    // Eigenvalues ascending; ties in any order (they contribute identically up to rounding).
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return a[x * n + x] < a[y * n + y]; });

    SquareMatrix w;
    w.size = n32;
    w.values.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (const std::size_t k : order) {
                const double lambda = a[k * n + k];
                if (lambda <= kSingularEigenvalue) {
                    throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
                }
                sum += v[i * n + k] * v[j * n + k] / std::sqrt(lambda);
            }
            w.values[i * n + j] = sum;
        }
    }
    return w;
}

}  // namespace veltrane
