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

// The strain block of the row from the entries' strain derivatives (matrix modes: entry by
// entry; eigenvalues: sum_(i, j) v_i v_j dM[i][j]/d eps, eigenvectors kBlock at a time).
void add_entry_strain(const MatrixDerivatives& d, const FlattenLayout& layout, std::int64_t n_atoms_max,
                      std::int64_t width, double* strain, const std::function<void()>& poll) {
    const auto n = static_cast<std::int64_t>(d.n);
    if (!layout.eigenvalues) {
        for (std::int64_t p = 0; p < n; ++p) {
            if (poll) poll();
            const std::int64_t i = layout.order[p];
            for (std::int64_t q = 0; q < n; ++q) {
                const std::int64_t column = p * n_atoms_max + q;
                const double* sm = d.strain.data() + static_cast<std::size_t>(i * n + layout.order[q]) * 9;
                for (int ab = 0; ab < 9; ++ab) strain[ab * width + column] += sm[ab];
            }
        }
        return;
    }
    std::vector<const double*> vectors(kBlock);
    for (std::int64_t t0 = 0; t0 < n; t0 += kBlock) {
        if (poll) poll();
        const std::int64_t count = std::min(kBlock, n - t0);
        for (std::int64_t q = 0; q < kBlock; ++q) {
            // a short last block repeats its first vector (its sums are not stored)
            vectors[q] = layout.vectors.data() + static_cast<std::size_t>(layout.order[t0 + (q < count ? q : 0)] * n);
        }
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

}  // namespace

void add_row_derivatives(const MatrixDerivatives& d, const FlattenLayout& layout, std::int64_t n_atoms_max,
                         std::int64_t first, std::int64_t width, const double* positions, GradientResult& out,
                         std::int64_t row, const std::function<void()>& poll) {
    const auto n = static_cast<std::int64_t>(d.n);
    const std::int64_t a = n_atoms_max;
    double* strain = out.with_strain() ? out.strain_row(row) : nullptr;
    if (strain != nullptr && !d.positions_only) add_entry_strain(d, layout, n_atoms_max, width, strain, poll);

    // Eigenvalue t = v^T M v (v the unit eigenvector of row order[t]): its derivative with
    // respect to r_k is sum_(j != k) v_k v_j (D[k][j] - D[j][k]). A[k][j] = D[k][j] - D[j][k]
    // (direction-major planes, contiguous in j) is formed once.
    std::vector<double> antisymmetric;
    std::vector<std::int64_t> position;  // matrix modes: the block row/column of each atom
    if (layout.eigenvalues) {
        require_allocatable(static_cast<double>(3 * n) * static_cast<double>(n) * sizeof(double),
                            "matrix derivatives do not fit in memory");
        antisymmetric.assign(static_cast<std::size_t>(3 * n * n), 0.0);
        for (std::int64_t k = 0; k < n; ++k) {
            for (std::int64_t j = 0; j < n; ++j) {
                if (j == k) continue;
                const double* kj = d.pair.data() + static_cast<std::size_t>(k * n + j) * 3;
                const double* jk = d.pair.data() + static_cast<std::size_t>(j * n + k) * 3;
                for (int c = 0; c < 3; ++c) antisymmetric[static_cast<std::size_t>((c * n + k) * n + j)] = kj[c] - jk[c];
            }
        }
    } else {
        position.resize(static_cast<std::size_t>(n));
        for (std::int64_t p = 0; p < n; ++p) position[static_cast<std::size_t>(layout.order[p])] = p;
    }

    // Every atom of the structure, in order, straight into the result: its block is appended
    // (zero-filled) and completed while it is in cache; padding entries stay zero.
    std::vector<const double*> vectors(kBlock);
    for (std::int64_t k = 0; k < n; ++k) {
        if (poll) poll();
        double* block = out.append(row, first + k);
        if (!layout.eigenvalues) {
            // Atom k is i = order[p] in block row p = position[k] (entries (p, q): +D[k][j]) and
            // j in block column p (entries (q, p): -D[i][k]); the diagonal entry does not move.
            const std::int64_t p = position[static_cast<std::size_t>(k)];
            for (std::int64_t q = 0; q < n; ++q) {
                const std::int64_t other = layout.order[q];
                if (other == k) continue;
                const double* dkj = d.pair.data() + static_cast<std::size_t>(k * n + other) * 3;
                const double* dik = d.pair.data() + static_cast<std::size_t>(other * n + k) * 3;
                for (int c = 0; c < 3; ++c) {
                    block[c * width + p * a + q] += dkj[c];
                    block[c * width + q * a + p] -= dik[c];
                }
            }
        } else {
            // Eigenvectors kBlock at a time: each row of A feeds kBlock independent sums.
            for (std::int64_t t0 = 0; t0 < n; t0 += kBlock) {
                const std::int64_t count = std::min(kBlock, n - t0);
                for (std::int64_t q = 0; q < kBlock; ++q) {
                    vectors[q] =
                        layout.vectors.data() + static_cast<std::size_t>(layout.order[t0 + (q < count ? q : 0)] * n);
                }
                for (int c = 0; c < 3; ++c) {
                    const double* arow = antisymmetric.data() + static_cast<std::size_t>((c * n + k) * n);
                    double g[kBlock];
                    block_dots(arow, vectors.data(), n, g);
                    for (std::int64_t q = 0; q < count; ++q) block[c * width + t0 + q] += vectors[q][k] * g[q];
                }
            }
        }
        if (strain != nullptr && d.positions_only) {
            // A function of the positions alone: d/d eps[x][y] = sum_k d/d r_k[x] r_k[y].
            for (int x = 0; x < 3; ++x) {
                const double* gx = block + x * width;
                for (int y = 0; y < 3; ++y) {
                    double* line = strain + (3 * x + y) * width;
                    const double r = positions[3 * k + y];
                    for (std::int64_t f = 0; f < width; ++f) line[f] += gx[f] * r;
                }
            }
        }
    }
}

}  // namespace veltrane::matrix
