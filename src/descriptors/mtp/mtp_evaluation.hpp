// Per-mode row evaluation of the MTP calculator (called with the calculator lock held).
#pragma once

#include "descriptors/mtp/mtp_options.hpp"
#include "descriptors/mtp/official_mtp_model.hpp"
#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"

namespace veltrane {

// Built-in moment tensors; out is n_atoms x builtin feature count.
void compute_builtin_mtp_rows(const MtpOptions& options, const StructureBatch& batch, double* out,
                              ComputeControl& control);

// Scalar basis functions of an MLIP-2 potential; out is n_atoms x (mapping size + 1).
void compute_mlip2_rows(const OfficialMtpModel& model, const MtpOptions& options,
                        const StructureBatch& batch, double* out, ComputeControl& control);

}  // namespace veltrane
