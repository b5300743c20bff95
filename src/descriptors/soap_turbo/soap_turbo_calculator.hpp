// SOAPTurbo calculator: a private copy of the options, applied to many batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "descriptors/soap_turbo/soap_turbo_options.hpp"
#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"

namespace veltrane::soap_turbo {

class SoapTurboCalculator {
public:
    // The options are copied as they are; every compute validates them.
    explicit SoapTurboCalculator(const SoapTurboOptions& options) : options_(options) {}

    const SoapTurboOptions& options() const noexcept { return options_; }
    const std::vector<std::int32_t>& species() const noexcept { return options_.species; }
    std::int64_t feature_count() const { return soap_turbo_feature_count(options_); }

    // Width of the result array compute fills: the feature count of valid options, 0 for
    // options compute will reject (so that the closed, option and batch checks report them in
    // their order instead of an allocation failing on a negative or absurd count).
    std::int64_t result_columns() const;

    void close() noexcept { closed_.store(true, std::memory_order_release); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Fills out[n_atoms x result_columns()] (zero-filled by the caller), one row per batch
    // atom; rows of atoms whose species is not central stay zero. Runs without the
    // interpreter lock; calls on one calculator run one after another.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    const SoapTurboOptions options_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace veltrane::soap_turbo
