// Symmetric (Löwdin) orthonormalisation of a non-orthogonal radial basis.
//
// Given the overlap matrix S_ij = <R_i|R_j> of n raw radial functions, the functions
// Σ_j W_ij R_j with W = S^(-1/2) are orthonormal and stay as close as possible to the raw ones
// (in the least-squares sense), which keeps the expansion coefficients interpretable.
//
// W is built from a classical Jacobi eigen-decomposition with largest-pivot selection; the
// pivot order, the rotation formulas and the order of the reassembly sums are fixed so the
// result is reproducible to the last bit (callers compare descriptor rows bit for bit).
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane {

// Dense n×n matrix, row-major: entry (i, j) at values[i * size + j].
struct SquareMatrix {
    std::int32_t size = 0;
    std::vector<double> values;
};

// W = S^(-1/2) of a symmetric matrix holding both triangles. S is not modified.
// Throws std::invalid_argument "radial overlap matrix is singular, lower max_radial" when an
// eigenvalue is ≤ 2^-52 (a NaN eigenvalue passes and yields NaN entries).
SquareMatrix overlap_inverse_sqrt(const SquareMatrix& s);

}  // namespace veltrane
