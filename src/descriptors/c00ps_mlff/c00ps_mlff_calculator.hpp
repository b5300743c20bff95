// C00PS-MLFF calculator: options copied and the radial basis built once at construction, then
// applied to many batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "descriptors/c00ps_mlff/c00ps_mlff_basis.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff_options.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::c00ps {

// How the angular block is summed. Both give the same numbers up to rounding:
//  - addition_theorem: P_l(u1.u2) = 4 pi/(2l+1) sum_m Y_lm(u1) Y_lm(u2) turns the double sum
//    over neighbour pairs into sums of products of per-channel coefficients, O(neighbours)
//    per entry (the default);
//  - pair_double_sum: the literal double sum over neighbour pairs, O(neighbours^2) per entry,
//    kept as the reference the fast path is measured against.
enum class AngularSum { addition_theorem, pair_double_sum };

class C00PSMlffCalculator {
public:
    // Validates the options (std::invalid_argument) and builds the radial basis
    // (std::runtime_error when the zero search fails).
    explicit C00PSMlffCalculator(const C00PSMlffOptions& options);

    const C00PSMlffOptions& options() const noexcept { return options_; }
    const std::vector<std::int32_t>& species() const noexcept { return options_.species; }
    const std::vector<std::int32_t>& radial_counts() const noexcept { return basis_.radial_counts; }
    const RadialBasis& basis() const noexcept { return basis_; }
    std::int64_t feature_count() const noexcept { return feature_count_; }

    void close() noexcept { closed_.store(true, std::memory_order_release); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Fills out[n_atoms x feature_count] (zero-filled by the caller), one row per batch atom.
    // Runs without the interpreter lock; calls on one calculator run one after another.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control,
                 AngularSum method = AngularSum::addition_theorem);

private:
    const C00PSMlffOptions options_;
    RadialBasis basis_;
    std::int64_t feature_count_ = 0;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace veltrane::c00ps
