// Long-distance equivariant (LODE) expansion: for every centre atom and neighbour species, the
// potential of all atoms of that species (Gaussian charges of width sigma interacting through
// 1/r^p) projected on the GTO radial functions times real spherical harmonics around the centre,
// summed over the reciprocal lattice vectors with |k| < k_cutoff (k = 0 omitted: a uniform
// compensating background).
#pragma once

#include <vector>

#include "descriptors/featomic/featomic_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::featomic {

struct ReciprocalVector {
    double k[3];
    double unit[3];
    double norm;
};

// One vector of every +-k pair with |k| < k_cutoff (strict), in a fixed enumeration order.
// Throws std::invalid_argument "cell matrix is singular".
std::vector<ReciprocalVector> reciprocal_vectors(const double* cell, double k_cutoff);

// Fourier transform f(k) of the Gaussian-smeared 1/r^p interaction, p = 1..9.
double lode_potential_factor(double k, double sigma, int exponent);
// Its derivative df/dk, given f = lode_potential_factor(k, sigma, exponent).
double lode_potential_factor_derivative(double k, double sigma, int exponent, double f);

// Rows of compute_featomic_spherical with kind 4 (parameters and species already validated;
// `atom_species`: species position of every batch atom).
void run_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p,
                       const std::vector<std::int32_t>& atom_species, double* out, CallControl& call);

// The same rows and their derivatives: every atom of the structure moves every row of it (the
// sum runs over the whole periodic structure), and under strain the reciprocal lattice and the
// volume change with the cell.
void run_featomic_lode_gradients(const StructureBatch& batch, const FeatomicParameters& p,
                                 const std::vector<std::int32_t>& atom_species, GradientResult& out,
                                 CallControl& call);

}  // namespace veltrane::featomic
