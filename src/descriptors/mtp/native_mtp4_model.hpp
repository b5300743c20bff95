// Evaluation form of an MLIP-4 JSON potential: species and parameters, the radial basis, and the
// basis functions compiled into an evaluation graph over basic moments.
#pragma once

#include "core/gradient_result.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/mtp/mlip4_basis.hpp"
#include "descriptors/mtp/mlip4_radial_basis.hpp"

namespace veltrane::mtp {

struct MtpOptions;

struct NativeMtp4Model {
    std::int32_t species_count = 0;
    // 1 + largest radial function index of any basis function (0 without basis functions).
    std::int32_t radial_funcs_count = 0;
    std::vector<std::int32_t> species_order;  // atomic numbers; species are matched by position
    // The potential's parameter vector; its first S*S*F*B entries are the radial coefficients,
    // coefficient of basis value k in radial function mu of the ordered pair (centre i,
    // neighbour j) at ((i*S + j)*F + mu)*B + k.
    std::vector<double> params;
    double scaling = 1.0;  // multiplies every radial function

    // Radial basis (see mlip4_radial_basis.hpp).
    std::string radial_basis_type;  // class name as in the file
    mtp4::RadialKind radial_kind = mtp4::RadialKind::chebyshev;
    std::int32_t basis_size = 0;    // B values per pair
    double mindist = 0.0;           // Angstrom
    double maxdist = 0.0;           // cutoff, Angstrom
    double maxdist_sq = 0.0;
    double inner_limit_sq = 0.0;
    double exponent = 0.0;          // RadialBasisCinf
    double norm = 0.0;              // RadialBasisCinf
    std::vector<std::array<double, 3>> recurrence;  // (a_k, b_k, c_k)
    std::vector<double> damping_params;             // RadialBasisVdwDamped: p0, p1, radii

    bool is_orth = false;  // drop basis functions linearly dependent on earlier ones

    mtp4::Basis basis;                 // memo, basic moments, graph, dependency flags
    std::vector<std::int32_t> outputs;  // graph node of every descriptor column
    mtp4::EvaluationPlan plan;          // nodes reachable from the outputs, children first
};

// Fills `model` from the MLIP-4 JSON file at `path`, or throws std::invalid_argument.
void read_mlip4_potential(NativeMtp4Model& model, const std::string& path);

// The model's species count against the calculator's species list (only the counts are
// compared; species are matched by position), or throws std::invalid_argument.
void check_mlip4_species(const NativeMtp4Model& model, const MtpOptions& options);

// Rows of an MLIP-4 model for every atom of the batch (out: n_atoms x outputs.size(), zeroed).
void compute_mlip4_rows(const NativeMtp4Model& model, const MtpOptions& options,
                        const StructureBatch& batch, double* out, CallControl& call,
                        GradientResult* grad = nullptr);

}  // namespace veltrane::mtp
