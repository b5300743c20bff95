// Radial bases of MLIP-4 potentials: the parameters each class reads, the constants derived from
// them at load time, and the values Z_0 ... Z_(B-1) of one atom pair.
//
//   RadialBasisChebyshev  (r - maxdist)^2 T_k(xi), xi mapping [mindist, maxdist] to [-1, 1]
//   RadialBasisVdw        a smooth inner plateau below ~mindist, then a family built by a fixed
//                         three-term recurrence in x = mindist^2 / r^2, zero from maxdist on
//   RadialBasisVdwDamped  damped dispersion terms 100/(r^6 + s^6) and 100/(r^8 + s^8), with s
//                         from per-species radii; no cutoff function
//   RadialBasisCinf       polynomials in y = (r/maxdist)^2 times exp(e/(1 - y)), orthonormal on
//                         [0, maxdist] in r/maxdist; infinitely smooth at the cutoff
#pragma once

#include <cstdint>
#include <string>

namespace veltrane::mtp {
struct NativeMtp4Model;
}

namespace veltrane::mtp4 {

using mtp::NativeMtp4Model;

class Mtp4Json;

enum class RadialKind : std::int32_t { chebyshev, vdw, vdw_damped, cinf };

// Largest basis size of the classes with a recurrence (rows of the fixed tables).
inline constexpr std::int32_t max_radial_basis_size = 21;

// Reads the class parameters from `params` (basis_size already read into the model), validates
// them and derives the constants. Throws std::invalid_argument.
void setup_radial_basis(NativeMtp4Model& model, const std::string& name, const Mtp4Json& params);

// Z[0 .. B-1] for one pair with squared distance r2 (0 < r2, d <= maxdist), centre species i
// and neighbour species j. Throws only for RadialBasisVdwDamped radii that do not cover i or j.
void evaluate_radial_basis(const NativeMtp4Model& model, double r2, std::int32_t i, std::int32_t j, double* Z);

// The same values and dZ_k/dr (r = sqrt(r2)).
void evaluate_radial_basis_with_derivative(const NativeMtp4Model& model, double r2, std::int32_t i, std::int32_t j,
                                           double* Z, double* dZ);

}  // namespace veltrane::mtp4
