/*
 * Chooses one of three row modes: the built-in moment tensors when no potential was loaded, the
 * native outputs of an MLIP-4 model, or the basis functions of an MLIP-2 model. compute and
 * compute_gradients both pass a planning step, which checks the batch and fills each atom's
 * species position, then a run step that fills a buffer of the planned shape. The species vector
 * lives in the caller and is shared by both lambdas, so plan must run before run.
 */
#include "descriptors/mtp/mtp_calculator.hpp"

#include <stdexcept>

#include "core/atomic_species_index.hpp"
#include "descriptors/mtp/mtp_evaluation.hpp"

namespace veltrane::mtp {

MtpCalculator::MtpCalculator(const MtpOptions& options)
    : Calculator("MTP calculator is closed", CloseCheck::before_lock), options_(options) {
    // An empty path leaves model_ null, which selects the built-in basis in every later call.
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
        // An MLIP-4 model without a native model reports zero columns.
        return model_->native_model ? static_cast<std::int64_t>(model_->native_model->outputs.size()) : 0;
    }
    return static_cast<std::int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

// The checks of a call, in order; the shape of the rows.
ResultShape MtpCalculator::plan(const StructureBatch& batch, std::vector<std::int32_t>& species_of_atom) const {
    if (model_ && model_->mlip4) {
        // The calculator's species check is not applied: the model matches species by
        // position and refuses an unlisted atom when its row is reached.
        validate_calculator_batch(batch);
        check_mlip4_species(*model_->native_model, options_);
    } else {
        // Species are resolved before the parameter check, so an unlisted atom is reported before
        // invalid built-in parameters.
        species_of_atom = calculator_batch_species(batch, options_.species);
        if (!model_ && !builtin_mtp_parameters_valid(options_)) {
            throw std::invalid_argument("invalid MTP parameters");
        }
        // An MLIP-2 potential must list exactly as many species as the options do.
        if (model_ && static_cast<std::size_t>(model_->species_count) != options_.species.size()) {
            throw std::invalid_argument("MLIP-2 potential species_count does not match calculator species");
        }
    }
    // The column count comes from feature_count, the same mode choice run uses, so row widths
    // agree.
    return ResultShape{batch.n_atoms, feature_count()};
}

// The rows of the mode (with a gradient result, their derivatives too).
void MtpCalculator::run(const StructureBatch& batch, const std::vector<std::int32_t>& species_of_atom, double* out,
                        CallControl& call, GradientResult* grad) const {
    // A batch without atoms leaves the control as it is.
    if (batch.n_atoms == 0) return;
    if (!model_) {
        compute_builtin_mtp_rows(options_, batch, species_of_atom, out, call, grad);
    } else if (model_->mlip4) {
        compute_mlip4_rows(*model_->native_model, options_, batch, out, call, grad);
    } else {
        compute_mlip2_rows(*model_, options_, batch, species_of_atom, out, call, grad);
    }
}

ResultBuffer MtpCalculator::compute(const StructureBatch& batch, CallControl& call) {
    // Filled by plan and read by run; it stays empty in MLIP-4 mode.
    std::vector<std::int32_t> species_of_atom;
    return locked_plan_then_run([&] { return plan(batch, species_of_atom); },
                                [&](double* out) { run(batch, species_of_atom, out, call, nullptr); });
}

GradientResult MtpCalculator::compute_gradients(const StructureBatch& batch, CallControl& call, bool strain) {
    std::vector<std::int32_t> species_of_atom;
    return locked_plan_then_run_gradients(strain, [&] { return plan(batch, species_of_atom); },
                                          [&](GradientResult& out) {
                                              // Rows go into the result's own value buffer, and
                                              // its derivatives are filled through the same
                                              // object.
                                              run(batch, species_of_atom, out.values().data(), call, &out);
                                          });
}

}  // namespace veltrane::mtp
