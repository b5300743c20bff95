// Options of the turbo-SOAP power spectrum: per-species polynomial radial bases with a soft
// cutoff region, atom widths that grow with distance, amplitude scaling, radial enhancement and
// compression recipes. Lengths are in the units of the positions (normally Angstrom).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::soap_turbo {

// Plain value record; every field is a read-write attribute in Python. Lists marked "per
// species" hold one value per entry of `species`, in the same order.
struct SoapTurboOptions {
    std::vector<std::int32_t> species;        // atomic numbers, in species (feature block) order
    std::vector<std::int32_t> alpha_max;      // per species: number of radial functions
    std::vector<std::int32_t> central_species;  // species that get a feature row; empty = all
    std::vector<double> atom_sigma_r;         // per species: radial Gaussian width at distance 0
    std::vector<double> atom_sigma_r_scaling; // per species: growth of that width per unit distance
    std::vector<double> atom_sigma_t;         // per species: angular Gaussian width at distance 0
    std::vector<double> atom_sigma_t_scaling; // per species: growth of that width per unit distance
    std::vector<double> amplitude_scaling;    // per species: exponent of the amplitude decay (0 = none)
    std::vector<double> central_weight;       // per species: weight of an atom's own contribution
    std::int32_t l_max = 6;                   // largest angular degree L
    double rcut_hard = 5.0;                   // nothing at or beyond it contributes
    double rcut_soft = 5.0;                   // start of the soft region [rcut_soft, rcut_hard]
    double nf = 1.0;                          // sharpness of the soft-region filter
    std::int32_t radial_enhancement = 0;      // 0, 1 or 2
    std::int32_t basis = 0;                   // 0 polynomials; 1 polynomials plus one Gaussian
    std::string compression;                  // "", "trivial" or x_y (x, y in 0..2), any case
    std::int32_t num_threads = 0;             // neighbour-list construction scheme only
};

// Lower-cased compression text, with "off" and "none" meaning no compression ("").
std::string normalize_compression(const std::string& text);

// Columns of a row, computed from the options as they are (no validation). Compression texts
// that are not one of the accepted forms have no layout and count 0 columns. Throws
// std::overflow_error when the count does not fit in 64 bits.
std::int64_t soap_turbo_feature_count(const SoapTurboOptions& options);

// Every option check in its documented order; each throws std::invalid_argument.
void validate_soap_turbo_options(const SoapTurboOptions& options);

// Atom widths (radial and angular, at distance 0 and at rcut_hard) must lie within this band
// of multiples of rcut_hard, and nf within [1/kNfBand, kNfBand]. Outside it squares of the
// widths over- or underflow and the expansion would divide zero by zero (see the .cpp).
inline constexpr double kWidthLow = 1e-6;
inline constexpr double kWidthHigh = 10.0;
inline constexpr double kNfBand = 1e6;

// Widest accepted radial width (atom_sigma_r at 0 and at rcut_hard) in units of rcut_hard for a
// species with this alpha_max and basis (see the .cpp for how the table was measured).
double largest_radial_width_ratio(std::int32_t alpha_max, std::int32_t basis);

}  // namespace veltrane::soap_turbo
