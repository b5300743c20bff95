// SOAP calculator: a private copy of the options, a mutex that serialises compute calls and a
// closed flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "descriptors/soap/soap_options.hpp"
#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"

namespace veltrane {

class SoapCalculator {
public:
    explicit SoapCalculator(SoapOptions options) : options_(std::move(options)) {}

    const SoapOptions& options() const { return options_; }
    std::int64_t feature_count() const { return soap_feature_count(options_); }
    const std::vector<std::int32_t>& species() const { return options_.species; }
    void close() noexcept { closed_.store(true, std::memory_order_release); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Rows a compute call with these averaging arguments returns: one per structure when either
    // is set, else one per atom.
    static std::int64_t result_rows(const StructureBatch& batch, bool inner_average, bool outer_average) {
        return (inner_average || outer_average) ? batch.n_structures : batch.n_atoms;
    }

    // Writes the (rows x columns) zero-filled buffer `out`, averaged as the options say (inner
    // wins over outer). The arguments must ask for the same kind of rows as the options (per
    // structure when either flag is set, else per atom); otherwise the call is rejected before
    // anything is written.
    void compute(const StructureBatch& batch, double* out, std::int64_t rows, std::int64_t columns,
                 ComputeControl& control, bool inner_average, bool outer_average);

private:
    SoapOptions options_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace veltrane
