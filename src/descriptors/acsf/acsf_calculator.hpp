// ACSF calculator: a private copy of the options, applied to many batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "descriptors/acsf/acsf_options.hpp"
#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"

namespace veltrane {

class AcsfCalculator {
public:
    // The options are copied as they are; they are validated by every compute.
    explicit AcsfCalculator(const AcsfOptions& options) : options_(options) {}

    const AcsfOptions& options() const noexcept { return options_; }
    const std::vector<std::int32_t>& species() const noexcept { return options_.species; }
    std::int64_t feature_count() const { return acsf_feature_count(options_); }

    // Width of the result array compute fills: the feature count, or 0 when the function
    // counts contradict the parameter lists (such options always fail validation in compute,
    // so the placeholder never reaches a caller, and a negative count is never allocated).
    std::int64_t result_columns() const {
        return acsf_counts_consistent(options_) ? feature_count() : 0;
    }

    void close() noexcept { closed_.store(true, std::memory_order_release); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Fills out[n_atoms x feature_count] (zero-filled by the caller), one row per batch atom.
    // Runs without the interpreter lock; calls on one calculator run one after another.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    const AcsfOptions options_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace veltrane
