// SOAPTurbo calculator: a private copy of the options, applied to many batches.
#pragma once

#include <cstdint>
#include <vector>

#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/soap_turbo/soap_turbo_options.hpp"

namespace veltrane::soap_turbo {

// The closed flag is read before the mutex is taken: a closed calculator fails at once, even
// while another call is running.
class SoapTurboCalculator : public Calculator {
public:
    // The options are copied as they are; every compute validates them.
    explicit SoapTurboCalculator(const SoapTurboOptions& options)
        : Calculator("SOAPTurbo calculator is closed", CloseCheck::before_lock), options_(options) {}

    const SoapTurboOptions& options() const noexcept { return options_; }
    const std::vector<std::int32_t>& species() const noexcept { return options_.species; }
    std::int64_t feature_count() const { return soap_turbo_feature_count(options_); }

    // One row per batch atom, feature_count() wide; rows of atoms whose species is not central
    // stay zero. Runs without the interpreter lock; calls on one calculator run one after another.
    ResultBuffer compute(const StructureBatch& batch, CallControl& call);

    // The rows of compute() (same bits) and their derivatives with respect to the positions (and
    // to a homogeneous strain when asked for), through the compression and the unit-length
    // scaling of each row.
    GradientResult compute_gradients(const StructureBatch& batch, CallControl& call, bool strain);

private:
    // The checks in their documented order, then the shape; fills each atom's species position.
    ResultShape plan(const StructureBatch& batch, std::vector<std::int32_t>& species_of) const;
    // With Gradients, `grad` receives the derivatives of the rows written to `out`.
    template <bool Gradients>
    void run(const StructureBatch& batch, CallControl& call, const std::vector<std::int32_t>& species_of,
             double* out, GradientResult* grad) const;

    const SoapTurboOptions options_;
};

}  // namespace veltrane::soap_turbo
