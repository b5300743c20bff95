// Evaluation form of an MLIP-4 JSON potential.
//
// This build recognises MLIP-4 files (a JSON document starting with '{' or '[') but does not read
// them: read_mlip4_potential refuses every file with a ValueError, so no MLIP-4 model can be
// loaded and the calculator never computes with one. The record holds the fields the MLIP-2/4
// loader copies into OfficialMtpModel and the output node list that sizes the descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::mtp {

struct MtpOptions;

struct NativeMtp4Model {
    std::int32_t species_count = 0;
    std::int32_t radial_funcs_count = 0;
    std::vector<std::int32_t> species_order;
    std::vector<double> params;
    double scaling = 1.0;
    std::string radial_basis_type;
    std::int32_t basis_size = 0;
    double mindist = 0.0;
    double maxdist = 0.0;
    std::vector<std::int32_t> outputs;  // graph node index of every descriptor column
};

// Fills `model` from the MLIP-4 JSON file at `path`, or throws.
void read_mlip4_potential(NativeMtp4Model& model, const std::string& path);

// Rows of an MLIP-4 model for every atom of the batch (out: n_atoms x outputs.size()).
void compute_mlip4_rows(const NativeMtp4Model& model, const MtpOptions& options,
                        const StructureBatch& batch, double* out, CallControl& call);

}  // namespace veltrane::mtp
