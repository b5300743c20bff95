/*
 * Flattens one structure's symmetric n x n matrix into a fixed-width, zero-padded descriptor row.
 * It can also record in a FlattenLayout where each entry came from, so that derivatives can be
 * placed on the same row. In eigenspectrum mode it calls symmetric_eigenvalues, with eigenvectors
 * when a layout is wanted, and orders the values by decreasing magnitude. The matrix modes build
 * an index permutation and copy M[perm[i]][perm[j]] into an a x a block. Both paths use stable
 * sorts with larger_first, so asking for a layout never changes the row.
 */
#include "descriptors/matrix/flatten_matrix_row.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "numerics/symmetric_eigenvalues.hpp"

namespace veltrane::matrix {

namespace {

// Ordering key for "largest first": a NaN sorts ahead of every number, so the comparison
// stays a strict weak order whatever the matrix holds.
bool larger_first(double x, double y) {
    // A NaN goes ahead of any number but not ahead of another NaN: larger_first(NaN, 3) is true,
    // while larger_first(NaN, NaN) is false.
    if (std::isnan(x)) return !std::isnan(y);
    if (std::isnan(y)) return false;
    return x > y;
}

}  // namespace

bool is_matrix_permutation(std::string_view permutation) {
    return permutation == "none" || permutation == "sorted_l2" || permutation == "eigenspectrum";
}

std::int64_t matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation) {
    return permutation == "eigenspectrum" ? n_atoms_max : n_atoms_max * n_atoms_max;
}

void flatten_matrix_row(double* matrix, std::int64_t n, std::int64_t n_atoms_max,
                        std::string_view permutation, std::span<double> out,
                        const std::function<void()>& poll, FlattenLayout* layout) {
    // Checked before any write, because out is sized for n_atoms_max and a larger n would run past
    // it.
    if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
    const std::int64_t a = n_atoms_max;

    if (permutation == "eigenspectrum") {
        if (layout != nullptr) {
            // The same stable order, taken on the indices so that each value keeps its vector.
            const std::vector<double> values = symmetric_eigenvalues(matrix, n, poll, &layout->vectors);
            layout->eigenvalues = true;
            layout->order.resize(static_cast<std::size_t>(n));
            std::iota(layout->order.begin(), layout->order.end(), std::int64_t{0});
            std::stable_sort(layout->order.begin(), layout->order.end(), [&values](std::int64_t x, std::int64_t y) {
                return larger_first(std::fabs(values[x]), std::fabs(values[y]));
            });
            for (std::int64_t t = 0; t < n; ++t) out[t] = values[layout->order[t]];
            // The zeros end at a, because out holds matrix_row_width = a entries in this mode.
            std::fill(out.begin() + n, out.begin() + a, 0.0);
            return;
        }
        std::vector<double> values = symmetric_eigenvalues(matrix, n, poll);
        std::stable_sort(values.begin(), values.end(),
                         [](double x, double y) { return larger_first(std::fabs(x), std::fabs(y)); });
        std::copy(values.begin(), values.end(), out.begin());
        std::fill(out.begin() + n, out.begin() + a, 0.0);
        return;
    }

    // The identity order stands for "none". For "sorted_l2", row norms {1, 3, 3} give perm {1, 2,
    // 0}.
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    std::iota(perm.begin(), perm.end(), std::int64_t{0});
    if (permutation == "sorted_l2") {
        std::vector<double> norm(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::int64_t j = 0; j < n; ++j) sum += matrix[i * n + j] * matrix[i * n + j];
            norm[i] = std::sqrt(sum);
        }
        // Stable: rows of equal norm keep their input order.
        std::stable_sort(perm.begin(), perm.end(),
                         [&norm](std::int64_t x, std::int64_t y) { return larger_first(norm[x], norm[y]); });
    } else if (permutation != "none") {
        throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
    }

    if (layout != nullptr) {
        layout->eigenvalues = false;
        layout->order = perm;
    }
    // Rows from n to a - 1 are all zero. For n = 2 and a = 3 the row is M00 M01 0 M10 M11 0 0 0 0.
    for (std::int64_t i = 0; i < a; ++i) {
        double* row = out.data() + i * a;
        if (i >= n) {
            std::fill(row, row + a, 0.0);
            continue;
        }
        const double* source = matrix + perm[i] * n;
        for (std::int64_t j = 0; j < n; ++j) row[j] = source[perm[j]];
        std::fill(row + n, row + a, 0.0);
    }
}

}  // namespace veltrane::matrix
