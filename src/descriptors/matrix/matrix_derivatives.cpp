#include "descriptors/matrix/matrix_derivatives.hpp"

#include <algorithm>

#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"

namespace veltrane::matrix {

namespace {

constexpr std::int64_t kBlock = 8;

// g[q] = row . vectors[q] for kBlock vectors of n values: each row value feeds kBlock
// independent sums.
VELTRANE_AVX2_CLONES
void block_dots(const double* row, const double* const* vectors, std::int64_t n, double* g) {
    double sums[kBlock] = {};
    for (std::int64_t j = 0; j < n; ++j) {
        const double a = row[j];
        for (std::int64_t q = 0; q < kBlock; ++q) sums[q] += a * vectors[q][j];
    }
    for (std::int64_t q = 0; q < kBlock; ++q) g[q] = sums[q];
}

}  // namespace

void MatrixDerivatives::start(std::size_t atoms, bool strain_wanted) {
    n = atoms;
    with_strain = strain_wanted;
    const char* message = "matrix derivatives do not fit in memory";
    const auto entries = checked_mul<std::int64_t>(static_cast<std::int64_t>(atoms),
                                                   static_cast<std::int64_t>(atoms), message);
    const std::int64_t per_entry = strain_wanted && !positions_only ? 12 : 3;
    require_allocatable(static_cast<double>(entries) * static_cast<double>(per_entry) * sizeof(double), message);
    pair.assign(static_cast<std::size_t>(entries) * 3, 0.0);
    if (strain_wanted && !positions_only) {
        strain.assign(static_cast<std::size_t>(entries) * 9, 0.0);
    } else {
        strain.clear();
    }
}

namespace {

// The row's derivatives from the entries' derivatives (per-entry strain derivatives included).
void add_entry_derivatives(const MatrixDerivatives& d, const FlattenLayout& layout, std::int64_t n_atoms_max,
                           std::int64_t first, std::int64_t width, RowGradients& rows,
                           const std::function<void()>& poll) {
    const auto n = static_cast<std::int64_t>(d.n);
    rows.touch_all();
    // Every atom is listed now, so the block pointers stay valid.
    std::vector<double*> block(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) block[k] = rows.atom(first + k);
    // Per-entry strain derivatives, or none here (positions only: formed from the positions).
    double* strain = d.positions_only ? nullptr : rows.strain();
    const std::int64_t a = n_atoms_max;
    if (!layout.eigenvalues) {
        // Entry (p, q) of the block is M[i][j] with i = order[p], j = order[q].
        for (std::int64_t p = 0; p < n; ++p) {
            if (poll) poll();
            const std::int64_t i = layout.order[p];
            for (std::int64_t q = 0; q < n; ++q) {
                const std::int64_t j = layout.order[q];
                const std::int64_t column = p * a + q;
                const std::size_t entry = static_cast<std::size_t>(i * n + j);
                if (i != j) {
                    const double* dm = d.pair.data() + entry * 3;
                    for (int c = 0; c < 3; ++c) {
                        block[i][c * width + column] += dm[c];
                        block[j][c * width + column] -= dm[c];
                    }
                }
                if (strain != nullptr) {
                    const double* sm = d.strain.data() + entry * 9;
                    for (int ab = 0; ab < 9; ++ab) strain[ab * width + column] += sm[ab];
                }
            }
        }
        return;
    }
    // Eigenvalue t = v^T M v (v the unit eigenvector of row order[t]): its derivative with
    // respect to r_k is sum_(j != k) v_k v_j (D[k][j] - D[j][k]), with respect to the strain
    // sum_(i, j) v_i v_j dM[i][j]/d eps.
    // A[k][j] = D[k][j] - D[j][k] (direction-major planes, contiguous in j), formed once.
    require_allocatable(static_cast<double>(3 * n) * static_cast<double>(n) * sizeof(double),
                        "matrix derivatives do not fit in memory");
    std::vector<double> antisymmetric(static_cast<std::size_t>(3 * n * n), 0.0);
    for (std::int64_t k = 0; k < n; ++k) {
        for (std::int64_t j = 0; j < n; ++j) {
            if (j == k) continue;
            const double* kj = d.pair.data() + static_cast<std::size_t>(k * n + j) * 3;
            const double* jk = d.pair.data() + static_cast<std::size_t>(j * n + k) * 3;
            for (int c = 0; c < 3; ++c) antisymmetric[static_cast<std::size_t>((c * n + k) * n + j)] = kj[c] - jk[c];
        }
    }
    // Eigenvectors are taken kBlock at a time, so that each row of A (and of the strain
    // derivatives) is read once per block from memory and feeds kBlock independent sums.
    std::vector<const double*> vectors(kBlock);
    for (std::int64_t t0 = 0; t0 < n; t0 += kBlock) {
        if (poll) poll();
        const std::int64_t count = std::min(kBlock, n - t0);
        for (std::int64_t q = 0; q < kBlock; ++q) {
            // a short last block repeats its first vector (its sums are not stored)
            const std::int64_t source = layout.order[t0 + (q < count ? q : 0)];
            vectors[q] = layout.vectors.data() + static_cast<std::size_t>(source * n);
        }
        for (int c = 0; c < 3; ++c) {
            for (std::int64_t k = 0; k < n; ++k) {
                const double* row = antisymmetric.data() + static_cast<std::size_t>((c * n + k) * n);
                double g[kBlock];
                block_dots(row, vectors.data(), n, g);
                for (std::int64_t q = 0; q < count; ++q) block[k][c * width + t0 + q] += vectors[q][k] * g[q];
            }
        }
        if (strain != nullptr) {
            double sums[kBlock][9] = {};
            for (std::int64_t i = 0; i < n; ++i) {
                const double* sm = d.strain.data() + static_cast<std::size_t>(i * n) * 9;
                for (std::int64_t j = 0; j < n; ++j) {
                    for (std::int64_t q = 0; q < kBlock; ++q) {
                        const double vv = vectors[q][i] * vectors[q][j];
                        for (int ab = 0; ab < 9; ++ab) sums[q][ab] += vv * sm[9 * j + ab];
                    }
                }
            }
            for (std::int64_t q = 0; q < count; ++q) {
                for (int ab = 0; ab < 9; ++ab) strain[ab * width + t0 + q] += sums[q][ab];
            }
        }
    }
}

}  // namespace

void add_row_derivatives(const MatrixDerivatives& d, const FlattenLayout& layout, std::int64_t n_atoms_max,
                         std::int64_t first, std::int64_t width, const double* positions, RowGradients& rows,
                         const std::function<void()>& poll) {
    add_entry_derivatives(d, layout, n_atoms_max, first, width, rows, poll);
    double* strain = rows.strain();
    if (!d.positions_only || strain == nullptr) return;
    // A function of the positions alone: d/d eps[a][b] = sum_k d/d r_k[a] r_k[b].
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(d.n); ++k) {
        const double* block = rows.atom(first + k);
        for (int x = 0; x < 3; ++x) {
            const double* g = block + x * width;
            for (int y = 0; y < 3; ++y) {
                double* line = strain + (3 * x + y) * width;
                const double r = positions[3 * k + y];
                for (std::int64_t f = 0; f < width; ++f) line[f] += g[f] * r;
            }
        }
    }
}

}  // namespace veltrane::matrix
