// Mathematical constants shared by every family, written once so that every table and
// prefactor uses the same double (π rounded to nearest).
#pragma once

namespace veltrane {

inline constexpr double kPi = 3.141592653589793;

}  // namespace veltrane
