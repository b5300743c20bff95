// Options of the moment-tensor (MTP) calculator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::mtp {

// Plain record copied into the calculator; nothing is validated when a field is set. The radial
// and rank settings apply to the built-in basis only: a potential file brings its own.
struct MtpOptions {
    std::vector<std::int32_t> species;   // atomic numbers; position = species index
    std::string potential_path;          // MLIP-2 / MLIP-4 potential; empty = built-in basis
    double min_dist = 0.0;               // inner radius of the radial basis, Angstrom
    double max_dist = 5.0;               // cutoff radius, Angstrom
    std::int32_t radial_basis_size = 4;  // Chebyshev polynomials per radial function
    std::int32_t radial_funcs_count = 1; // powers s^p multiplying the radial basis
    std::int32_t max_rank = 2;           // highest moment-tensor rank (0 ... 5)
    std::int32_t num_threads = 0;        // neighbour-list construction scheme; no threads made
};

}  // namespace veltrane::mtp
