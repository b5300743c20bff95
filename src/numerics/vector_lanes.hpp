// Four doubles handled together: one 256-bit register in an AVX2 clone (see function_clones.hpp),
// two 128-bit halves in the baseline build. Every operation acts lane by lane with IEEE
// rounding and there is no fused multiply-add, so lane b of an expression is exactly the scalar
// expression evaluated on lane b's inputs: kernels that put one neighbour (or one coefficient)
// in each lane give the same bits as the one-at-a-time loops they replace.
//
// These helpers are always inlined: called from an AVX2 clone they compile to AVX2 code, and no
// 32-byte vector ever crosses a function boundary (whose calling convention would differ
// between the clones).
#pragma once

#include <cstddef>

// The helpers return 32-byte vectors, which GCC notes as an ABI difference between the clones;
// being always inlined, they never pass one through a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace veltrane {

typedef double Lanes4 __attribute__((vector_size(32)));
// The same vector at 8-byte alignment, for loads and stores at any double address.
typedef double Lanes4Unaligned __attribute__((vector_size(32), aligned(8), may_alias));

constexpr int lane_count = 4;

// n rounded up to a whole number of lanes.
constexpr std::size_t round_up_to_lanes(std::size_t n) { return (n + lane_count - 1) / lane_count * lane_count; }

[[gnu::always_inline]] inline Lanes4 load_lanes(const double* p) { return *reinterpret_cast<const Lanes4Unaligned*>(p); }

[[gnu::always_inline]] inline void store_lanes(double* p, const Lanes4& v) { *reinterpret_cast<Lanes4Unaligned*>(p) = v; }

[[gnu::always_inline]] inline Lanes4 splat_lanes(double x) { return Lanes4{x, x, x, x}; }

// A value of type V (double or Lanes4) with every lane equal to x.
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
    if constexpr (sizeof(V) == sizeof(double)) {
        return x;
    } else {
        return splat_lanes(x);
    }
}

}  // namespace veltrane

#pragma GCC diagnostic pop
