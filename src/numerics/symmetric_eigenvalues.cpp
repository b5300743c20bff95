#include "numerics/symmetric_eigenvalues.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "numerics/function_clones.hpp"

namespace veltrane {

namespace {

// The plane rotation of two eigenvector rows (n values each) by (c, s), as the QL sweep applies
// it to the tridiagonal: high <- s low + c high, low <- c low - s high.
VELTRANE_AVX2_CLONES
void rotate_rows(double* low, double* high, std::size_t n, double c, double s) {
    for (std::size_t k = 0; k < n; ++k) {
        const double next = high[k];
        high[k] = s * low[k] + c * next;
        low[k] = c * low[k] - s * next;
    }
}

// row <- row - (row . u / h) u over m values (one reflection applied to one row).
VELTRANE_AVX2_CLONES
void reflect_row(double* row, const double* u, std::size_t m, double h) {
    double w = 0.0;
    for (std::size_t j = 0; j < m; ++j) w += row[j] * u[j];
    w /= h;
    for (std::size_t j = 0; j < m; ++j) row[j] -= w * u[j];
}

// Householder tridiagonalisation of the row-major n x n matrix a (lower triangle used):
// on return d holds the diagonal and e[i] the sub-diagonal element coupling i and i-1
// (e[0] = 0). The transformation is not accumulated here; when `h` is given, h[i] receives the
// normaliser of step i's reflection P_i = I - u u^T / h[i] (0 for a skipped step), u being
// row i of a left in place over columns 0 .. i-1 (no later step writes row i again).
void tridiagonalise(double* a, std::size_t n, double* d, double* e, const std::function<void()>& poll,
                    double* hs = nullptr) {
    auto A = [a, n](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
    for (std::size_t i = n - 1; i >= 1; --i) {
        if (poll) poll();
        const std::size_t l = i - 1;
        double scale = 0.0;
        for (std::size_t k = 0; k <= l; ++k) scale += std::fabs(A(i, k));
        if (scale == 0.0) {
            e[i] = A(i, l);
            if (hs != nullptr) hs[i] = 0.0;
            continue;
        }
        // Scaling the row by the sum of magnitudes keeps h from under- or overflowing.
        for (std::size_t k = 0; k <= l; ++k) A(i, k) /= scale;
        double h = 0.0;
        for (std::size_t k = 0; k <= l; ++k) h += A(i, k) * A(i, k);
        double f = A(i, l);
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        if (hs != nullptr) hs[i] = h;
        A(i, l) = f - g;
        f = 0.0;
        // p = A u / h with u = row i, using only the lower triangle of A: g_j is the running
        // sum over k = 0 .. l of A(max(j,k), min(j,k)) u_k. The terms k > j are added row by
        // row (k outer) so that memory is read along rows; each g_j still receives its terms
        // in increasing k, so the rounding is that of the plain running sum.
        const double* u = &A(i, 0);
        std::size_t j = 0;
        // Four rows at a time: four independent running sums instead of one dependency chain.
        for (; j + 3 <= l; j += 4) {
            const double* r0 = &A(j, 0);
            const double* r1 = &A(j + 1, 0);
            const double* r2 = &A(j + 2, 0);
            const double* r3 = &A(j + 3, 0);
            double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
            for (std::size_t k = 0; k <= j; ++k) {
                const double uk = u[k];
                g0 += r0[k] * uk;
                g1 += r1[k] * uk;
                g2 += r2[k] * uk;
                g3 += r3[k] * uk;
            }
            g1 += r1[j + 1] * u[j + 1];
            g2 += r2[j + 1] * u[j + 1];
            g3 += r3[j + 1] * u[j + 1];
            g2 += r2[j + 2] * u[j + 2];
            g3 += r3[j + 2] * u[j + 2];
            g3 += r3[j + 3] * u[j + 3];
            e[j] = g0;
            e[j + 1] = g1;
            e[j + 2] = g2;
            e[j + 3] = g3;
        }
        for (; j <= l; ++j) {
            double gj = 0.0;
            for (std::size_t k = 0; k <= j; ++k) gj += A(j, k) * u[k];
            e[j] = gj;
        }
        for (std::size_t k = 1; k <= l; ++k) {
            const double uk = u[k];
            const double* row = &A(k, 0);
            for (std::size_t j = 0; j < k; ++j) e[j] += row[j] * uk;
        }
        for (std::size_t j = 0; j <= l; ++j) {
            e[j] /= h;
            f += e[j] * A(i, j);
        }
        const double hh = f / (h + h);
        for (std::size_t j = 0; j <= l; ++j) {
            f = A(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (std::size_t k = 0; k <= j; ++k) A(j, k) -= (f * e[k] + g * A(i, k));
        }
    }
    e[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) d[i] = A(i, i);
}

// Q^T = P_1 P_2 ... P_(n-1) from the reflections left by tridiagonalise (a = Q T Q^T), into z
// (row-major n x n): z <- z P_i for increasing i, where z is still the identity outside rows and
// columns 0 .. i-1, the only ones P_i touches. Rows of z are read and written contiguously.
void accumulate_reflections(const double* a, const double* hs, std::size_t n, double* z,
                            const std::function<void()>& poll) {
    for (std::size_t k = 0; k < n * n; ++k) z[k] = 0.0;
    for (std::size_t k = 0; k < n; ++k) z[k * n + k] = 1.0;
    for (std::size_t i = 1; i < n; ++i) {
        if (hs[i] == 0.0) continue;
        if (poll) poll();
        const double* u = a + i * n;
        for (std::size_t k = 0; k < i; ++k) reflect_row(z + k * n, u, i, hs[i]);
    }
}

// QL with implicit shifts on the tridiagonal (d, e) where e[i] couples i and i+1 and
// e[n-1] = 0. Overwrites d with the eigenvalues. With Vectors, every plane rotation is also
// applied to rows i and i+1 of z (row-major n x n, contiguous rows), which thus turns Q^T into
// the transposed eigenvectors (row t for d[t]); d is the same either way, bit for bit.
// `poll` (Vectors only: each eigenvalue then costs O(n^2)) is called once per eigenvalue.
template <bool Vectors>
void tridiagonal_ql(double* d, double* e, std::size_t n, double* z = nullptr,
                    const std::function<void()>& poll = {}) {
    for (std::size_t l = 0; l < n; ++l) {
        if constexpr (Vectors) {
            if (poll) poll();
        }
        int iterations = 0;
        for (;;) {
            // An off-diagonal element is negligible when adding it to the neighbouring
            // diagonal magnitudes does not change them in floating point.
            std::size_t m = l;
            for (; m + 1 < n; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (iterations == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            ++iterations;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
            double s = 1.0, c = 1.0, p = 0.0;
            for (std::size_t i = m; i-- > l;) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c *= s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s *= c;
                }
                if constexpr (Vectors) rotate_rows(z + i * n, z + (i + 1) * n, n, c, s);
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
}

}  // namespace

std::vector<double> symmetric_eigenvalues(double* a, std::int64_t n, const std::function<void()>& poll,
                                          std::vector<double>* vectors) {
    if (n <= 0) return {};
    const auto size = static_cast<std::size_t>(n);
    std::vector<double> d(size), e(size);
    if (vectors == nullptr) {
        tridiagonalise(a, size, d.data(), e.data(), poll);
        for (std::size_t i = 1; i < size; ++i) e[i - 1] = e[i];
        e[size - 1] = 0.0;
        tridiagonal_ql<false>(d.data(), e.data(), size);
        return d;
    }
    std::vector<double> hs(size, 0.0);
    tridiagonalise(a, size, d.data(), e.data(), poll, hs.data());
    for (std::size_t i = 1; i < size; ++i) e[i - 1] = e[i];
    e[size - 1] = 0.0;
    vectors->assign(size * size, 0.0);
    accumulate_reflections(a, hs.data(), size, vectors->data(), poll);
    tridiagonal_ql<true>(d.data(), e.data(), size, vectors->data(), poll);
    return d;
}

}  // namespace veltrane
