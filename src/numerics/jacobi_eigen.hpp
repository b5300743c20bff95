// Classical Jacobi eigen-decomposition of a small dense symmetric matrix with largest-pivot
// selection. Shared by the radial-basis orthonormalisations (Löwdin S^(-1/2)), which differ
// only in when they call the rotation converged and how many rotations they allow.
//
// Each rotation zeroes the largest off-diagonal entry (the first maximum in row-major order of
// the strict upper triangle) with the angle ½·atan2(2·A_fg, A_gg − A_ff). The pivot order,
// the rotation formulas and their operand order are fixed so results are reproducible to the
// last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace veltrane {

struct JacobiResult {
    std::vector<double> a;  // the rotated matrix (row-major n×n); eigenvalues on its diagonal
    std::vector<double> v;  // eigenvectors as columns (row-major n×n)
};

// Rotates until the largest off-diagonal magnitude is ≤ `converged_at_or_below` or
// `max_rotations` rotations were made (not an error: the current A and V are returned).
// `values` is the row-major n×n matrix holding both triangles. `poll`, when set, is called
// every few hundred rotations so that a caller can abandon a very large decomposition.
JacobiResult jacobi_eigen(const std::vector<double>& values, std::size_t n, std::size_t max_rotations,
                          double converged_at_or_below, const std::function<void()>& poll = {});

}  // namespace veltrane
