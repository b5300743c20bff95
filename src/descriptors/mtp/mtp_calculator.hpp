// Moment-tensor (MTP) descriptors: built-in moment tensors of a Chebyshev radial basis, or the
// scalar basis functions of a trained MLIP-2 potential.
#pragma once

#include <cstdint>
#include <memory>

#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/mtp/mtp_options.hpp"
#include "descriptors/mtp/official_mtp_model.hpp"

namespace veltrane::mtp {

class MtpCalculator : public Calculator {
public:
    // Copies the options; loads the potential when potential_path is set (its errors propagate).
    explicit MtpCalculator(const MtpOptions& options);

    const MtpOptions& options() const { return options_; }
    const std::vector<std::int32_t>& species() const { return options_.species; }
    const std::shared_ptr<const OfficialMtpModel>& official_model() const { return model_; }

    // Columns of compute's result.
    std::int64_t feature_count() const;

    // Rows of every atom of the batch (n_atoms x feature_count()). Advances `completed` once per
    // structure without resetting the control. A closed calculator fails before waiting for the
    // mutex.
    ResultBuffer compute(const StructureBatch& batch, CallControl& call);

    // The same checks and rows, with their derivatives with respect to the positions (and the
    // strain when asked for).
    GradientResult compute_gradients(const StructureBatch& batch, CallControl& call, bool strain);

private:
    ResultShape plan(const StructureBatch& batch, std::vector<std::int32_t>& species_of_atom) const;
    void run(const StructureBatch& batch, const std::vector<std::int32_t>& species_of_atom, double* out,
             CallControl& call, GradientResult* grad) const;

    MtpOptions options_;
    std::shared_ptr<const OfficialMtpModel> model_;
};

// Built-in feature count n*(L/2 + 1) + n*(L + 1)*(n + 1)/2 with n = S*F*B channels, in 64-bit
// arithmetic (throws std::overflow_error if it does not fit).
std::int64_t builtin_mtp_feature_count(std::int64_t species, std::int64_t radial_funcs_count,
                                       std::int64_t radial_basis_size, std::int64_t max_rank);

// True when the built-in options pass the parameter check of compute.
bool builtin_mtp_parameters_valid(const MtpOptions& options);

}  // namespace veltrane::mtp
