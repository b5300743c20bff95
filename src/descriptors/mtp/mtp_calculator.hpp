// Moment-tensor (MTP) descriptors: built-in moment tensors of a Chebyshev radial basis, or the
// scalar basis functions of a trained MLIP-2 potential.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "descriptors/mtp/mtp_options.hpp"
#include "descriptors/mtp/official_mtp_model.hpp"
#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"

namespace veltrane {

class MtpCalculator {
public:
    // Copies the options; loads the potential when potential_path is set (its errors propagate).
    explicit MtpCalculator(const MtpOptions& options);

    const MtpOptions& options() const { return options_; }
    const std::vector<std::int32_t>& species() const { return options_.species; }
    const std::shared_ptr<const OfficialMtpModel>& official_model() const { return model_; }

    // Columns of compute's result.
    std::int64_t feature_count() const;
    // Columns to allocate for a compute call: feature_count(), except 0 for built-in options
    // that compute will reject anyway (their formula can give negative widths).
    std::int64_t result_columns() const;

    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Rows of every atom of the batch into out (n_atoms x feature_count(), zero-filled).
    // Advances `completed` once per structure without resetting the control.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    MtpOptions options_;
    std::shared_ptr<const OfficialMtpModel> model_;
    std::mutex lock_;
    std::atomic<bool> closed_{false};
};

// Built-in feature count n*(L/2 + 1) + n*(L + 1)*(n + 1)/2 with n = S*F*B channels, in 64-bit
// arithmetic (throws std::overflow_error if it does not fit).
std::int64_t builtin_mtp_feature_count(std::int64_t species, std::int64_t radial_funcs_count,
                                       std::int64_t radial_basis_size, std::int64_t max_rank);

// True when the built-in options pass the parameter check of compute.
bool builtin_mtp_parameters_valid(const MtpOptions& options);

}  // namespace veltrane
