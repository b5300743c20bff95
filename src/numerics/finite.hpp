// Finiteness by the IEEE-754 bit pattern, independent of the floating-point environment and
// of -ffast-math style assumptions.
#pragma once

#include <bit>
#include <cstdint>

namespace veltrane {

// A double is finite when its exponent bits are not all ones (neither infinite nor NaN).
inline bool is_finite(double x) {
    constexpr std::uint64_t exponent_mask = 0x7ff0000000000000ULL;
    return (std::bit_cast<std::uint64_t>(x) & exponent_mask) != exponent_mask;
}

}  // namespace veltrane
