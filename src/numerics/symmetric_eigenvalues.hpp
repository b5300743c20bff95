// Eigenvalues of a dense real symmetric matrix.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace veltrane {

// Eigenvalues of the n x n row-major symmetric matrix `a` (both triangles filled), in no
// particular order. `a` is used as scratch and overwritten. Householder reduction to
// tridiagonal form, then QL iterations with implicit Wilkinson-style shifts; no eigenvectors.
// Throws std::runtime_error("symmetric eigensolver failed to converge") when an eigenvalue
// needs more than 100 sweeps (only matrices with NaN or infinite entries get there).
// `poll` (when set) is called once per Householder step, so that a caller can abandon the O(n^3)
// reduction of a large matrix by throwing from it.
// With `vectors`, the eigenvectors too: vectors (n x n, row-major) holds in row t the unit
// eigenvector of eigenvalue t (the reflections and rotations of the reduction, accumulated);
// the eigenvalues are the same bits as without.
std::vector<double> symmetric_eigenvalues(double* a, std::int64_t n, const std::function<void()>& poll = {},
                                          std::vector<double>* vectors = nullptr);

}  // namespace veltrane
