#include "descriptors/mtp/mtp_calculator.hpp"

#include <stdexcept>

#include "descriptors/mtp/mtp_evaluation.hpp"

namespace veltrane {

MtpCalculator::MtpCalculator(const MtpOptions& options) : options_(options) {
    if (!options_.potential_path.empty()) {
        auto model = std::make_shared<OfficialMtpModel>();
        load_official_mtp_model(*model, options_.potential_path);
        model_ = std::move(model);
    }
}

std::int64_t MtpCalculator::feature_count() const {
    if (!model_) {
        return builtin_mtp_feature_count(static_cast<std::int64_t>(options_.species.size()),
                                         options_.radial_funcs_count, options_.radial_basis_size,
                                         options_.max_rank);
    }
    if (model_->mlip4) {
        return model_->native_model ? static_cast<std::int64_t>(model_->native_model->outputs.size()) : 0;
    }
    return static_cast<std::int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

std::int64_t MtpCalculator::result_columns() const {
    if (!model_ && !builtin_mtp_parameters_valid(options_)) return 0;
    return feature_count();
}

void MtpCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    if (closed()) throw std::runtime_error("MTP calculator is closed");
    std::lock_guard<std::mutex> guard(lock_);
    if (!model_) {
        compute_builtin_mtp_rows(options_, batch, out, control);
    } else if (model_->mlip4) {
        compute_mlip4_rows(*model_->native_model, options_, batch, out, control);
    } else {
        compute_mlip2_rows(*model_, options_, batch, out, control);
    }
}

}  // namespace veltrane
