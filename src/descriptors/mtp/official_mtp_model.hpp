// A trained MTP potential loaded from a file: the MLIP-2 text format ("MTP", version 1.1.0),
// or an MLIP-4 JSON document (recognised by its first non-blank character '{' or '[').
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/mtp/native_mtp4_model.hpp"

namespace veltrane::mtp {

struct OfficialMtpModel {
    bool mlip4 = false;
    std::shared_ptr<NativeMtp4Model> native_model;  // MLIP-4 only
    std::int32_t species_count = 0;
    double scaling = 1.0;                // multiplies every radial basis value
    std::string radial_basis_type;       // "RBChebyshev" or "RBChebyshev_repuls" (MLIP-2)
    double min_dist = 0.0;               // Angstrom
    double max_dist = 0.0;               // cutoff, Angstrom
    std::int32_t radial_basis_size = 0;  // B Chebyshev polynomials
    std::int32_t radial_funcs_count = 0; // F radial functions per ordered species pair
    std::int32_t alpha_moments_count = 0;
    std::vector<std::array<std::int32_t, 4>> alpha_index_basic;  // (mu, a, b, c)
    std::vector<std::array<std::int32_t, 4>> alpha_index_times;  // (i, j, multiplicity, k)
    std::vector<std::int32_t> alpha_moment_mapping;
    // Coefficient of polynomial m in radial function mu of the ordered pair (centre i,
    // neighbour j): element ((i*S + j)*F + mu)*B + m.
    std::vector<double> radial_coeffs;
};

// Fills `model` from the potential file at `path` or throws. MLIP-2 failures are ValueErrors
// "invalid MLIP-2 MTP potential '<path>': <detail>".
void load_official_mtp_model(OfficialMtpModel& model, const std::string& path);

// Reads one table `name = {{v, v, v, v}, ...}` of `count` rows of four integers.
void read_index_rows(std::istream& in, const std::string& path, const std::string& name,
                     std::int32_t count, std::vector<std::array<std::int32_t, 4>>& rows);

}  // namespace veltrane::mtp
