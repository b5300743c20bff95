// Radial basis and neighbour expansion of the turbo-SOAP power spectrum.
//
// All radial quantities are in units of the hard cutoff r_h; x = r / r_h. The raw polynomial
// functions are phi_k(x) = sqrt(2k + 7) (1 - x)^(k + 3), k = 0 .. P-1, unit-normalised on
// [0, 1] and vanishing with their first two derivatives at the cutoff; their overlaps are
// sqrt((2i+7)(2j+7)) / (i + j + 7). The optional Gaussian function is
// phi_G(x) = sqrt(2 / sigma_g) pi^(-1/4) exp(-x^2 / (2 sigma_g^2)), unit-normalised on
// [0, inf). The basis is made orthonormal by the symmetric (Loewdin) construction W = S^(-1/2).
//
// A neighbour at distance r contributes a Gaussian of width sigma(r) (growing linearly with r)
// in the radial direction, whose projections on the raw functions are moments
//   J_k = sqrt(2k + 7) * integral (1 - x)^(k + 3) exp(-(x - mu)^2 / (2 h)) dx
// obtained by integration by parts as an upward recurrence in k (moment_recurrence below). In
// the soft region [r_s / r_h, 1] the density is further multiplied by a Gaussian filter of
// width (1 - r_s / r_h) / nf centred at r_s, which brings it smoothly to (almost) zero at r_h.
// The angular part is the exact spherical-harmonic expansion of a Gaussian of width sigma_t
// restricted to the sphere through the neighbour: 4 pi exp(-beta) i_l(beta) Y_lm*(r^), beta =
// (r / sigma_t)^2, with i_l the modified spherical Bessel functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "descriptors/soap_turbo/soap_turbo_options.hpp"
#include "numerics/dual_number.hpp"
#include "numerics/overlap_inverse_sqrt.hpp"
#include "numerics/real_spherical_harmonics.hpp"

namespace veltrane::soap_turbo {

// Orthonormal radial basis of one species.
struct SoapTurboBasis {
    std::int32_t alpha_max = 0;   // A, number of functions
    bool gaussian = false;        // the last function is the Gaussian phi_G
    double sigma_g = 0.0;         // its width, atom_sigma_r / r_h
    SquareMatrix w;               // W = S^(-1/2), A x A
    std::vector<double> gamma;    // overlaps <phi_k|phi_G>, k < A-1, then 1 (Gaussian basis only)
};

// Throws std::invalid_argument "radial overlap matrix is singular, lower max_radial" when the
// overlap cannot be inverted.
SoapTurboBasis build_soap_turbo_basis(std::int32_t alpha_max, bool gaussian, double sigma_g);

// Expansion coefficients c[n][lm] of one atom, n over all species' functions (species order),
// lm = l (l + 1) / 2 + m for 0 <= m <= l <= L, as separate real and imaginary planes.
struct Coefficients {
    std::int64_t lm_count = 0;
    std::vector<double> re, im;   // index n * lm_count + lm
    void zero() {
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
    }
};

// Everything the expansion needs, built once per compute from validated options: the bases
// and parameters of every species, the harmonic normalisations and scratch space.
class SoapTurboExpansion {
public:
    explicit SoapTurboExpansion(const SoapTurboOptions& options);

    std::int64_t total_functions() const { return total_; }
    std::int32_t l_max() const { return l_max_; }
    const SoapTurboBasis& basis(std::size_t s) const { return species_[s].basis; }
    Coefficients make_coefficients() const;

    // Adds the contribution of a neighbour of species s at displacement v (neighbour minus
    // centre) and distance r, or with `centre` set the atom's own contribution (v = 0, r = 0).
    // Nothing is added at or beyond r_h; false when nothing was added.
    //
    // With a `record` (record_size() doubles; after prepare_derivatives()), the same values are
    // added and the contribution's factors and derivatives are written to it: the radial
    // coefficients R_i and dR_i/dr (widest() slots each), the angular factors A_lm (real, then
    // imaginary planes) and dA_lm/dv_c (real [c][lm], then imaginary [c][lm]). The contribution
    // is c[first + i][lm] += 4 pi R_i A_lm.
    bool add_neighbor(Coefficients& c, std::size_t s, const double* v, bool centre, double r,
                      double* record = nullptr);

    // The radial coefficients R_i of a neighbour of species s at distance r (< r_h) and their
    // derivatives dR_i/dr into values and derivatives (alpha_max each); false when they vanish.
    bool radial_with_derivative(std::size_t s, double r, double* values, double* derivatives) const;

    // Scratch of the derivative records; once per compute, before any add_neighbor with a record.
    void prepare_derivatives();
    std::int64_t widest() const { return widest_; }
    std::int64_t record_size() const { return 2 * widest_ + 8 * static_cast<std::int64_t>(norm_lm_.size()); }
    std::int64_t first_function(std::size_t s) const { return species_[s].first; }

    // The centre atom's own density projected on a Gaussian basis (replaces the centre
    // contribution of add_neighbor, which is empty for Gaussian bases).
    void add_central_gaussian(Coefficients& c, std::size_t s) const;

private:
    struct Species {
        SoapTurboBasis basis;
        std::int64_t first = 0;   // global index of the first function
        double sigma_r, sigma_r_scaling, sigma_t, sigma_t_scaling, amplitude_scaling, central_weight;
    };

    // Radial coefficients R_i of species s at distance r into out; false when they vanish.
    // T is double, or Dual seeded with dr/dr = 1 for dR_i/dr.
    template <class T>
    bool radial(const Species& sp, T r, bool centre, T* out) const;
    // A_lm of the direction of v at distance r into angular_re_/angular_im_.
    void angular(const Species& sp, const double* v, double r);
    // The angular part of a derivative record (after angular() for the same neighbour).
    void angular_derivative(const Species& sp, const double* v, double r, double* record);

    std::vector<Species> species_;
    std::int64_t total_ = 0;
    std::int32_t l_max_ = 0;
    double r_h_, d_, nf_;
    std::int32_t enhancement_;
    std::vector<double> norm_lm_;                 // sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!)
    std::vector<double> radial_;
    std::int64_t widest_ = 0;  // largest alpha_max
    RealSolidHarmonics ylm_;
    std::vector<double> solid_;  // values, then d/dx, d/dy, d/dz of the real solid harmonics
    std::vector<Dual> dual_closed_, dual_smearing_;
    std::vector<double> legendre_, smearing_, closed_, cos_m_, sin_m_, angular_re_, angular_im_;
};

}  // namespace veltrane::soap_turbo
