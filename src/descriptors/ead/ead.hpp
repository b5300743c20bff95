// Embedded-atom density (EAD) descriptor: for each centre atom, Gaussian-weighted,
// charge-weighted and cutoff-smoothed sums of Cartesian monomials of the neighbour vectors,
// squared and accumulated by total angular degree.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::ead {

struct EadParameters {
    std::int64_t max_degree = 3;  // L, largest total degree of the monomials
    double cutoff = 6.0;          // r_c, Angstrom
    std::vector<double> eta;      // Gaussian exponents, 1/Angstrom^2
    std::vector<double> rs;       // Gaussian centres, Angstrom
};

// (L+1) E R columns, as a signed count: negative when L < -1 (compute_ead refuses it). Throws
// std::overflow_error when the product does not fit in 64 bits.
std::int64_t ead_feature_count(const EadParameters& p);

// Rows n_atoms x ead_feature_count(p); column (w E + e) R + s of row a holds degree w, exponent e
// and centre s of atom a.
ResultBuffer compute_ead(const StructureBatch& batch, const EadParameters& p, CallControl& call);

// compute_ead's rows with their derivatives with respect to the positions (and the strain when
// asked for). Row i lists atom i and every atom with an image within the cutoff.
GradientResult compute_ead_gradients(const StructureBatch& batch, const EadParameters& p, CallControl& call,
                                     bool strain);

}  // namespace veltrane::ead
