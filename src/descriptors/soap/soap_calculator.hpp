// SOAP calculator: a private copy of the options, a mutex that serialises compute calls and a
// closed flag.
#pragma once

#include <cstdint>
#include <vector>

#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/soap/soap_options.hpp"

namespace veltrane::soap {

class SoapCalculator : public Calculator {
public:
    explicit SoapCalculator(SoapOptions options)
        : Calculator("SOAP calculator is closed", CloseCheck::under_lock), options_(std::move(options)) {}

    const SoapOptions& options() const { return options_; }
    std::int64_t feature_count() const { return soap_feature_count(options_); }
    const std::vector<std::int32_t>& species() const { return options_.species; }

    // One row per structure when either averaging argument is set, else one per atom; the
    // averaging itself follows the options (inner wins over outer). Arguments that ask for the
    // other kind of rows than the options fill are refused after the option checks.
    ResultBuffer compute(const StructureBatch& batch, CallControl& call, bool inner_average,
                         bool outer_average);

    // The same rows with their derivatives with respect to the positions (and to a homogeneous
    // strain when `strain` is set): same checks, messages, cancellation and progress.
    GradientResult compute_gradients(const StructureBatch& batch, CallControl& call, bool inner_average,
                                     bool outer_average, bool strain);

private:
    ResultShape plan(const StructureBatch& batch, bool inner_average, bool outer_average,
                     std::vector<std::int32_t>& channel_of_atom) const;
    template <bool Gradients>
    void run(const StructureBatch& batch, CallControl& call, const std::vector<std::int32_t>& channel_of_atom,
             double* out, GradientResult* grad) const;

    SoapOptions options_;
};

}  // namespace veltrane::soap
