#include "numerics/spherical_bessel.hpp"
#include "numerics/log_gamma.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace veltrane {

namespace {

// Upward-recurrence amplification allowed before an order is recomputed downward.
constexpr double kMaxAmplification = 64.0;
constexpr int kThresholdCount = 512;

// stable_from[k]: smallest |x| at which the upward value of order k is kept, the root of
// (2k-1)!! (2k+1)!! / x^(2k+1) = kMaxAmplification. j_0 = sin x / x is accurate everywhere.
// Orders beyond the table always go downward.
const std::array<double, kThresholdCount>& stable_from() {
    static const std::array<double, kThresholdCount> table = [] {
        std::array<double, kThresholdCount> t{};
        t[0] = 0.0;
        const double log2 = std::log(2.0);
        for (int k = 1; k < kThresholdCount; ++k) {
            // log (2k-1)!! = log (2k)! - k log 2 - log k!, log (2k+1)!! = that + log(2k+1)
            const double odd_lower = log_gamma(2.0 * k + 1.0) - k * log2 - log_gamma(k + 1.0);
            const double odd_upper = odd_lower + std::log(2.0 * k + 1.0);
            t[k] = std::exp((odd_lower + odd_upper - std::log(kMaxAmplification)) / (2.0 * k + 1.0));
        }
        return t;
    }();
    return table;
}

}  // namespace

void spherical_bessel_j(double x, int l_max, double* out) {
    if (l_max < 0) return;
    const double ax = std::fabs(x);
    if (ax < 1e-4) {
        const double x2 = x * x;
        out[0] = 1.0 - x2 / 6.0 + x2 * x2 / 120.0;
        double power = 1.0;        // x^l
        double double_fact = 1.0;  // (2l+1)!!
        for (int l = 1; l <= l_max; ++l) {
            power *= x;
            double_fact *= 2.0 * l + 1.0;
            out[l] = power / double_fact * (1.0 - x2 / (4.0 * l + 6.0));
        }
        return;
    }
    const double s = std::sin(x);
    out[0] = s / x;
    if (l_max == 0) return;
    // Highest order the upward recurrence delivers accurately at this x.
    const auto& thresholds = stable_from();
    int good = 0;
    while (good < l_max && good + 1 < kThresholdCount && ax >= thresholds[good + 1]) ++good;
    if (good >= 1) out[1] = s / (x * x) - std::cos(x) / x;
    for (int k = 1; k < good; ++k) out[k + 1] = (2.0 * k + 1.0) / x * out[k] - out[k - 1];
    if (good == l_max) return;

    // Miller: run the recurrence downward from far above l_max (where j is negligible relative
    // to j_(l_max), since each step down multiplies by roughly (2k+1)/|x| > 2 here), keeping the
    // orders good+1 ... l_max and the two that overlap the upward values.
    const int start = l_max + 30 + static_cast<int>(std::ceil(ax));
    double above = 0.0, f = 1.0;          // f_(k+1), f_k (arbitrary scale)
    double f_good = 0.0, f_below = 0.0;   // f at orders good and good-1
    for (int k = start;; --k) {
        if (k <= l_max && k > good) out[k] = f;
        if (k == good) f_good = f;
        if (k == good - 1) f_below = f;
        if (k == std::max(good - 1, 0)) break;
        const double below = (2.0 * k + 1.0) / x * f - above;  // f_(k-1)
        above = f;
        f = below;
        if (std::fabs(f) > 1e150) {
            // Rescale what is kept so far; the ratios are all that matter.
            f *= 1e-150;
            above *= 1e-150;
            f_good *= 1e-150;
            for (int j = std::max(k, good + 1); j <= l_max; ++j) out[j] *= 1e-150;
        }
    }
    // Scale by least squares over the two overlapping orders (two consecutive orders never
    // vanish together); with only j_0 accurate, by j_0 alone.
    double scale;
    if (good >= 1) {
        const double size = std::max(std::fabs(f_good), std::fabs(f_below));
        const double a = f_good / size, b = f_below / size;
        scale = (out[good] * a + out[good - 1] * b) / (a * a + b * b) / size;
    } else {
        scale = out[0] / f_good;
    }
    for (int k = good + 1; k <= l_max; ++k) out[k] *= scale;
}

}  // namespace veltrane
