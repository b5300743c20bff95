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

private:
    const AcsfOptions options_;
};

}  // namespace veltrane::acsf
