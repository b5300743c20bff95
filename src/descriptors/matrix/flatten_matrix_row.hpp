// Turning one structure's symmetric n x n matrix into a fixed-width descriptor row.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::matrix {

// True for the three permutation modes: "none", "sorted_l2", "eigenspectrum" (exact, case-sensitive).
bool is_matrix_permutation(std::string_view permutation);

// Row width for padding size a: a for "eigenspectrum", a * a otherwise. The caller has
// checked that a * a fits.
std::int64_t matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation);

// Where each entry of a flattened row comes from, for the derivatives of the row:
// - matrix modes: entry (p, q) of the block is M[order[p]][order[q]] (p, q < n);
// - eigenspectrum: entry t is eigenvalue order[t], whose unit eigenvector is row order[t] of
//   `vectors` (n x n, row-major).
struct FlattenLayout {
    bool eigenvalues = false;
    std::vector<std::int64_t> order;
    std::vector<double> vectors;
};

// Writes the n x n row-major symmetric `matrix` (overwritten as scratch) into `out`:
//  "none"          the matrix, zero-padded to an a x a block (row-major);
//  "sorted_l2"     rows and columns reordered by decreasing row 2-norm (stable), then padded;
//  "eigenspectrum" the eigenvalues by decreasing magnitude, then a - n zeros.
// Every position of `out` (length matrix_row_width) is written.
// `poll` is passed on to the eigensolver (see symmetric_eigenvalues). With `layout`, the same
// row (bit for bit) and where its entries come from (the eigenvectors are then computed too).
void flatten_matrix_row(double* matrix, std::int64_t n, std::int64_t n_atoms_max,
                        std::string_view permutation, std::span<double> out,
                        const std::function<void()>& poll = {}, FlattenLayout* layout = nullptr);

}  // namespace veltrane::matrix
