// ACSF calculator: a private copy of the options, applied to many batches.
#pragma once

#include <cstdint>
#include <vector>

#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/acsf/acsf_options.hpp"

namespace veltrane::acsf {

class AcsfCalculator : public Calculator {
public:
    // The options are copied as they are; they are validated by every compute.
    explicit AcsfCalculator(const AcsfOptions& options)
        : Calculator("ACSF calculator is closed", CloseCheck::under_lock), options_(options) {}

    const AcsfOptions& options() const noexcept { return options_; }
    const std::vector<std::int32_t>& species() const noexcept { return options_.species; }
    std::int64_t feature_count() const { return acsf_feature_count(options_); }

    // n_atoms x feature_count rows, one per batch atom. Runs without the interpreter lock;
    // calls on one calculator run one after another (the closed check waits for the mutex).
    ResultBuffer compute(const StructureBatch& batch, CallControl& call);

    // The rows of compute (same bits, checks and cancellation) and their derivatives with
    // respect to the positions, and to a homogeneous strain when `strain` is set.
    GradientResult compute_gradients(const StructureBatch& batch, CallControl& call, bool strain);

private:
    // The checks of a call in order, then the shape of its rows; fills channel_of_atom.
    ResultShape plan(const StructureBatch& batch, std::vector<std::int32_t>& channel_of_atom) const;
    // The rows into out, and with Gradients their derivatives into grad.
    template <bool Gradients>
    void run(const StructureBatch& batch, CallControl& call, const std::vector<std::int32_t>& channel_of_atom,
             double* out, GradientResult* grad) const;

    const AcsfOptions options_;
};

}  // namespace veltrane::acsf
