// The descriptor part of a trained neuroevolution-potential (NEP) model, read from its text file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrane::nep {

// Read-only after loading; shared by every calculator built from the file.
struct NepModel {
    std::string model_path;
    int version = 0;               // 3, 4 or 5
    int type_count = 0;            // T, number of chemical elements
    int n_max_radial = 0;          // radial descriptors n = 0 ... n_max_radial
    int n_max_angular = 0;
    int basis_size_radial = 0;     // K_R: basis functions k = 0 ... K_R
    int basis_size_angular = 0;    // K_A
    int l_max = 0;                 // 0 ... 8
    int angular_block_count = 0;   // l_max + number of set many-body flags
    std::array<bool, 6> angular_flags{};
    int descriptor_dimension = 0;  // (n_max_radial + 1) + blocks * (n_max_angular + 1)
    double radial_cutoff = 0.0;    // largest per-type radial cutoff (Angstrom)
    double angular_cutoff = 0.0;
    std::vector<std::int32_t> species;  // atomic number of each type, file order
    std::vector<double> type_radial_cutoffs;
    std::vector<double> type_angular_cutoffs;
    // File order: ((n * (K + 1) + k) * T + t1) * T + t2.
    std::vector<double> radial_coefficients;
    std::vector<double> angular_coefficients;
    // Pair order: ((t1 * T + t2) * (n_max + 1) + n) * (K + 1) + k, one pair's (n, k) matrix
    // contiguous.
    std::vector<double> radial_coefficients_by_pair;
    std::vector<double> angular_coefficients_by_pair;
    // T x T, entry t1 * T + t2 = mean of the two types' cutoffs.
    std::vector<double> pair_radial_cutoffs;
    std::vector<double> pair_angular_cutoffs;
    std::vector<double> descriptor_scalers;  // one per descriptor component
    std::unordered_map<std::int32_t, int> element_map;  // atomic number -> first type index
};

// Reads and validates a NEP model file; throws on any defect (invalid_argument, overflow_error
// for sizes that do not fit, runtime_error when the file cannot be opened).
std::shared_ptr<const NepModel> load_nep_model(const std::string& path);

}  // namespace veltrane::nep
