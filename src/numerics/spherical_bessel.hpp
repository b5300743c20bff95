// Spherical Bessel functions of the first kind j_0 ... j_L at one point.
#pragma once

namespace veltrane {

// Writes j_0(x) ... j_(l_max)(x) to out (nothing when l_max < 0).
//
// |x| < 1e-4: the leading terms of the ascending series, j_0 = 1 - x^2/6 + x^4/120 and
// j_l = x^l / (2l+1)!! (1 - x^2/(4l+6)).
// Otherwise j_0 = sin x / x, j_1 = sin x / x^2 - cos x / x and the upward recurrence
// j_(k+1) = (2k+1)/x j_k - j_(k-1).
//
// The upward recurrence is exact in exact arithmetic but amplifies rounding by about
// (2k-1)!! (2k+1)!! / |x|^(2k+1) once the order k exceeds |x| (the irregular solution y_k grows
// while j_k decays): at x = 1e-3 the j_5 it returns is pure noise. Orders whose amplification
// would exceed 64 (six bits) are therefore taken from Miller's downward recurrence instead,
// scaled to the highest orders the upward recurrence still gives accurately. Where every
// requested order is in the stable range, the result is exactly that of the formulas above.
void spherical_bessel_j(double x, int l_max, double* out);

}  // namespace veltrane
