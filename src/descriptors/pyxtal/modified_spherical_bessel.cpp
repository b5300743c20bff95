#include "descriptors/pyxtal/modified_spherical_bessel.hpp"
#include "numerics/log_gamma.hpp"

#include <algorithm>
#include <cmath>

namespace veltrane::pyxtal {

namespace {

constexpr double kLnSqrtPi = 0.5723649429247001;
constexpr double kMinusLn2 = -0.6931471805599453;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kEpsilon = 2.220446049250313e-16;
// Largest tolerated relative error of the top order in the upward recurrence.
constexpr double kUpwardTolerance = 1e-8;
constexpr double kLargestMillerStart = 2.0e9;

// i_l(z) for z < 1 by its power series; the series converges in a handful of terms.
double series(double z, int l) {
    const double ln_s0 =
        l * std::log(std::max(z, kSmallestNormal)) + kLnSqrtPi + (l + 1) * kMinusLn2 - log_gamma(l + 1.5);
    const double s0 = std::exp(ln_s0);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 0; k < 80; ++k) {
        term = term * (z * z) / (4.0 * (k + 1) * (l + k + 1.5));
        sum += term;
        if (std::fabs(term) <= 1e-16 * std::fabs(sum)) break;
    }
    return s0 * sum;
}

// Upward recurrence from out[0], out[1] (already set). Returns false when the result cannot be
// trusted: a non-finite or non-positive order, or an estimated relative error of the top order
// above the tolerance. The estimate follows the second solution k_l through its own (stable)
// upward recurrence k_{l+1} = k_{l−1} + (2l+1)/z·k_l, normalised to k_0 = 1.
bool upward(double z, int l_max, double* out) {
    double k_prev = 1.0;
    double k_cur = 1.0 + 1.0 / z;
    for (int l = 1; l < l_max; ++l) {
        out[l + 1] = out[l - 1] - (2 * l + 1) / z * out[l];
        const double k_next = k_prev + (2 * l + 1) / z * k_cur;
        k_prev = k_cur;
        k_cur = k_next;
    }
    for (int l = 0; l <= l_max; ++l) {
        if (!(out[l] > 0.0) || !std::isfinite(out[l])) return false;
    }
    if (l_max <= 1) return true;
    const double amplification = out[0] / out[l_max] * k_cur;
    return std::isfinite(amplification) && kEpsilon * amplification <= kUpwardTolerance;
}

// Miller's algorithm: the downward recurrence i_{l−1} = i_{l+1} + (2l+1)/z·i_l is stable;
// started far enough above both L and z from (0, 1) it reproduces the ratios i_l/i_0, and
// i0 fixes the scale. Rescaled on the way down so that nothing overflows.
void miller(double z, int l_max, double i0, double* out) {
    const double top = std::max(static_cast<double>(l_max), z);
    // Far beyond any order in use the upward branch always serves (for z >> l_max its error is
    // amplified by about 1); the clamp only keeps the conversion to int defined.
    const double reach = top + 20.0 + std::sqrt(40.0 * (top + 1.0));
    const int start = reach < kLargestMillerStart ? static_cast<int>(reach) : static_cast<int>(kLargestMillerStart);
    double above = 0.0;
    double current = 1e-300;
    for (int l = start; l >= 1; --l) {
        const double below = above + (2 * l + 1) / z * current;
        above = current;
        current = below;
        if (l - 1 <= l_max) out[l - 1] = current;
        if (l <= l_max) out[l] = above;
        if (std::fabs(current) > 1e250) {
            above *= 1e-250;
            current *= 1e-250;
            for (int k = l - 1; k <= l_max; ++k) out[k] *= 1e-250;
        }
    }
    const double scale = i0 / out[0];
    for (int l = 0; l <= l_max; ++l) out[l] *= scale;
}

}  // namespace

void modified_spherical_bessel(double z, int l_max, double* out) {
    if (z < 1.0) {
        for (int l = 0; l <= l_max; ++l) out[l] = series(z, l);
        return;
    }
    const double sh = std::sinh(z);
    out[0] = sh / z;
    if (l_max == 0) return;
    out[1] = (z * std::cosh(z) - sh) / (z * z);
    if (!upward(z, l_max, out)) miller(z, l_max, sh / z, out);
}

void scaled_modified_spherical_bessel(double z, int l_max, double* out) {
    // Where z² overflows (z > 1.34e154, or z infinite when 2·alpha·r·r' overflows),
    // e^(−z) i_l(z) = 1/(2z)·(1 − l(l+1)/(2z) + …) equals 1/(2z) to far below rounding for every
    // order; the closed forms below would divide inf by inf.
    if (!std::isfinite(z * z)) {
        for (int l = 0; l <= l_max; ++l) out[l] = 0.5 / z;
        return;
    }
    // e^(−z) sinh z = (1 − e^(−2z))/2 and e^(−z) cosh z = (1 + e^(−2z))/2.
    const double decay = std::exp(-2.0 * z);
    const double sh = 0.5 * (1.0 - decay);
    const double ch = 0.5 * (1.0 + decay);
    out[0] = sh / z;
    if (l_max == 0) return;
    out[1] = (z * ch - sh) / (z * z);
    if (!upward(z, l_max, out)) miller(z, l_max, sh / z, out);
}

}  // namespace veltrane::pyxtal
