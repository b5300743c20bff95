// Ewald sum matrix of one periodic structure.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/matrix/matrix_derivatives.hpp"

namespace veltrane {

// Parameters of the Ewald split. Zero (or negative) `a` means: derive the screening
// parameter from the atom density and `w`; `r_cut` and `g_cut` both zero (or negative) mean:
// derive them from `accuracy` and the screening parameter.
struct EwaldParameters {
    double accuracy = 1e-5;  // target relative size of the neglected terms, in (0, 1)
    double w = 1.0;          // weight of real-space against reciprocal-space work
    double r_cut = 0.0;      // real-space cutoff, Angstrom
    double g_cut = 0.0;      // reciprocal-space cutoff, 1/Angstrom
    double a = 0.0;          // screening parameter alpha, 1/Angstrom
};

// The n x n row-major matrix of structure s (n = its atom count): entry (i, j) is the
// interaction energy of point charges Z_i and Z_j with all periodic images of each other
// in a neutralising background (i != j), the diagonal half the self-image energy of Z_i.
// Units: e^2 / Angstrom. `call` is polled inside the lattice sums; a stop throws
// CancelledError.
std::vector<double> ewald_matrix(const StructureBatch& batch, std::int64_t s,
                                 const EwaldParameters& parameters,
                                 CallControl& call);

// The same matrix (bit for bit) with its derivatives: derivatives.with_strain says whether the
// strain derivatives are wanted (the reciprocal lattice, the volume and a screening parameter
// derived from the density all move with the cell).
std::vector<double> ewald_matrix(const StructureBatch& batch, std::int64_t s,
                                 const EwaldParameters& parameters,
                                 CallControl& call, matrix::MatrixDerivatives& derivatives);

}  // namespace veltrane
