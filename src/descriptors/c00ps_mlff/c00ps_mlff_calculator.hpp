// C00PS-MLFF calculator: options copied and the radial basis built once at construction, then
// applied to many batches.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/c00ps_mlff/c00ps_mlff_basis.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff_options.hpp"
#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::c00ps {

// How the angular block is summed. Both give the same numbers up to rounding:
//  - addition_theorem: P_l(u1.u2) = 4 pi/(2l+1) sum_m Y_lm(u1) Y_lm(u2) turns the double sum
//    over neighbour pairs into sums of products of per-channel coefficients, O(neighbours)
//    per entry (the default);
//  - pair_double_sum: the literal double sum over neighbour pairs, O(neighbours^2) per entry,
//    kept as the reference the fast path is measured against.
enum class AngularSum { addition_theorem, pair_double_sum };

// The closed flag is read under the mutex: a call already running finishes first.
class C00PSMlffCalculator : public Calculator {
public:
    // Validates the options (std::invalid_argument) and builds the radial basis
    // (std::runtime_error when the zero search fails).
    explicit C00PSMlffCalculator(const C00PSMlffOptions& options);

    const C00PSMlffOptions& options() const noexcept { return options_; }
    const std::vector<std::int32_t>& species() const noexcept { return options_.species; }
    const std::vector<std::int32_t>& radial_counts() const noexcept { return basis_.radial_counts; }
    const RadialBasis& basis() const noexcept { return basis_; }
    std::int64_t feature_count() const noexcept { return feature_count_; }

    // One row per batch atom, feature_count() wide. Runs without the interpreter lock; calls on
    // one calculator run one after another.
    ResultBuffer compute(const StructureBatch& batch, CallControl& call,
                         AngularSum method = AngularSum::addition_theorem);

    // The rows of compute() (same bits) and their derivatives with respect to the positions
    // (and to a homogeneous strain when asked for), through the block and super-vector
    // normalisations. The angular block is summed by the addition theorem.
    GradientResult compute_gradients(const StructureBatch& batch, CallControl& call, bool strain);

private:
    // With Gradients, `grad` receives the derivatives of the rows written to `out`.
    template <bool Gradients>
    void run(const StructureBatch& batch, CallControl& call, AngularSum method,
             const std::vector<std::int32_t>& channel, double* out, GradientResult* grad) const;

    const C00PSMlffOptions options_;
    RadialBasis basis_;
    std::int64_t feature_count_ = 0;
};

}  // namespace veltrane::c00ps
