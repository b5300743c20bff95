// Global matrix descriptors: one row per structure holding a symmetric per-structure matrix
// (Coulomb, sine or Ewald sum), flattened by a permutation mode and zero-padded to
// n_atoms_max atoms.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/matrix/ewald_matrix.hpp"

namespace veltrane::matrix {

// Matrix kinds of compute_matrix. Any other code computes the Ewald sum matrix without the
// accuracy range check.
enum MatrixKind : int { sine_kind = 0, ewald_kind = 1, coulomb_kind = 2 };

// Row width of compute_coulomb_matrix. Throws "n_atoms_max must be a positive value" when
// n_atoms_max < 1 or n_atoms_max^2 does not fit in a signed 64-bit integer.
std::int64_t coulomb_matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation);

// Row width of compute_matrix. n_atoms_max < 1 is reported by compute_matrix itself after the
// batch checks, so the width is then 0 (nothing is ever written); a square that does not fit
// in 64 bits is rejected here with "n_atoms_max must be a positive value".
std::int64_t general_matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation);

// Coulomb matrix of structure s: 0.5 Z_i^exponent on the diagonal, Z_i Z_j / |r_i - r_j| off it
// (Cartesian distances within the structure, no periodic images). Polls `call` per row.
std::vector<double> coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                                   CallControl& call);

// Sine matrix of structure s: Z_i Z_j / |sum_k sin^2(pi f_k) a_k| off the diagonal, with f the
// fractional coordinates of r_i - r_j; 0.5 Z_i^exponent on the diagonal. Polls `call` per row.
std::vector<double> sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                                CallControl& call);

// S rows of coulomb_matrix_row_width(n_atoms_max, permutation) values. Checks in order: the
// width, the batch, the parameters; immediate cancellation per structure and per matrix row.
ResultBuffer compute_coulomb_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                                    std::string_view permutation, double exponent, CallControl& call);

// S rows of general_matrix_row_width(n_atoms_max, permutation) values. A cancel pending after
// the checks fails the call at once.
ResultBuffer compute_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                            std::string_view permutation, double exponent, int kind,
                            const EwaldParameters& ewald, CallControl& call);

// The rows of compute_coulomb_matrix / compute_matrix (bit for bit) with their derivatives with
// respect to the positions of the structure's atoms (every atom listed) and, when `strain`, to
// a homogeneous strain. "none" and "sorted_l2" keep the order found at the evaluation point;
// "eigenspectrum" differentiates each eigenvalue as v^T dM v. The permutation "random" is
// refused: "gradients are not available for the random permutation".
GradientResult compute_coulomb_matrix_gradients(const StructureBatch& batch, std::int64_t n_atoms_max,
                                                std::string_view permutation, double exponent, CallControl& call,
                                                bool strain);
GradientResult compute_matrix_gradients(const StructureBatch& batch, std::int64_t n_atoms_max,
                                        std::string_view permutation, double exponent, int kind,
                                        const EwaldParameters& ewald, CallControl& call, bool strain);

}  // namespace veltrane::matrix
