#include "numerics/overlap_inverse_sqrt.hpp"

#include "numerics/jacobi_eigen.hpp"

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
    // The cap is generous: each rotation removes the largest remaining off-diagonal weight.
    const JacobiResult eig = jacobi_eigen(s.values, n, 50 * n * n, kJacobiTolerance);
    const std::vector<double>& a = eig.a;
    const std::vector<double>& v = eig.v;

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
