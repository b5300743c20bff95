#include "numerics/constants.hpp"
#include "descriptors/featomic/featomic_special_functions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "numerics/log_gamma.hpp"

namespace veltrane::featomic {

namespace {


[[noreturn]] void overflow() { throw std::invalid_argument("Featomic radial integral overflow"); }
[[noreturn]] void not_converged() {
    throw std::invalid_argument("Featomic radial integral did not converge");
}

bool finite(double x) { return std::isfinite(x); }

double power_series(double a, double b, double z) {
    double out;
    hyp1f1_series_lanes(1, &a, &b, &z, &out);
    return out;
}

// e^-x M(g, b, x) for x > 0 by the series of M, at most 500 terms. Returns false when the series
// has not met its tolerance by then (or overflowed), leaving `value` untouched.
bool kummer_series(double g, double b, double x, double& value) {
    double t = 1.0;
    double sum = 1.0;
    for (int i = 1; i <= 500; ++i) {
        const double di = i;
        t = t * x * (g + di - 1.0) / (di * (b + di - 1.0));
        sum += t;
        if (!finite(sum)) return false;
        if (sum != 0.0 && std::abs(t / sum) < 1e-15) {
            value = std::exp(-x) * sum;
            return true;
        }
    }
    return false;
}

// Gamma(b) / Gamma(g) with the sign of Gamma(g) (g may be a negative half-integer); 0 when g is
// a pole (0, -1, ...).
double gamma_ratio(double b, double g) {
    if (g <= 0.0 && g == std::floor(g)) return 0.0;
    const double magnitude = std::exp(log_gamma(b) - log_gamma(g));
    return std::tgamma(g) < 0.0 ? -magnitude : magnitude;
}

// e^-x M(g, b, x) by the large-x asymptotic expansion with 30 correction terms in each of its
// two series. Returns false when the last correction term is not negligible (x too small for the
// expansion to reach double precision), leaving `value` untouched.
bool kummer_asymptotic(double g, double b, double x, double& value) {
    double u = 1.0;
    double s0 = 1.0;
    double w = 1.0;
    double s1 = 1.0;
    for (int r = 1; r <= 30; ++r) {
        const double dr = r;
        u = -u * (g + dr - 1.0) * (g - b + dr) / (x * dr);
        s0 += u;
        w = w * (b - g + dr - 1.0) * (dr - g) / (x * dr);
        s1 += w;
    }
    const double first = gamma_ratio(b, g) * std::pow(x, g - b) * s1;
    const double second = std::exp(log_gamma(b) - log_gamma(b - g)) * std::exp(-x) *
                          std::pow(x, -g) * std::cos(kPi * g) * s0;
    const double result = first + second;
    // Truncation error of each series is about its last term.
    const double error = std::abs(first) * std::abs(w / s1) + std::abs(second) * std::abs(u / s0);
    if (!finite(result) || !(error <= 1e-14 * std::abs(result))) return false;
    value = result;
    return true;
}

// e^-x M(g, b, x) by the series of M for any x > 0, rescaling the partial sums so that terms
// near e^x neither overflow nor lose the final factor e^-x to underflow. Costs about x terms;
// used only where the asymptotic expansion has not converged.
double kummer_scaled_series(double g, double b, double x) {
    constexpr double big = 1e280;
    constexpr double log_big = 644.7238260383328;  // ln(1e280)
    double t = 1.0;
    double sum = 1.0;
    double log_scale = 0.0;
    for (long i = 1; i <= 10000000; ++i) {
        const double di = static_cast<double>(i);
        t = t * x * (g + di - 1.0) / (di * (b + di - 1.0));
        sum += t;
        if (!finite(sum)) overflow();
        if (sum != 0.0 && std::abs(t / sum) < 1e-16) {
            return std::exp(log_scale - x + std::log(std::abs(sum))) * (sum < 0.0 ? -1.0 : 1.0);
        }
        if (std::abs(sum) > big) {
            sum /= big;
            t /= big;
            log_scale += log_big;
        }
    }
    not_converged();
}

// e^-x M(g, b, x), x > 8.
double kummer_e(double g, double b, double x) {
    double value = 0.0;
    if (x <= std::abs(b) + 30.0) {
        if (kummer_series(g, b, x, value)) return value;
        // A positive series this short cannot fail for the parameters in use; never return an
        // unconverged sum.
        if (g >= 0.0) return kummer_scaled_series(g, b, x);
    } else if (g < 0.0) {
        // The series stays exact for negative g as long as it converges within its term limit.
        if (kummer_series(g, b, x, value)) return value;
    }
    if (kummer_asymptotic(g, b, x, value)) return value;
    return kummer_scaled_series(g, b, x);
}

}  // namespace

// sum_i (a)_i z^i / ((b)_i i!) per lane, stopping a lane after the first term with
// |u| <= 2e-15 |sum|; at most 9999 terms.
void hyp1f1_series_lanes(int count, const double* a, const double* b, const double* z, double* out) {
    constexpr int chunk = 64;
    for (int start = 0; start < count; start += chunk) {
        const int lanes = std::min(chunk, count - start);
        double u[chunk], sum[chunk];
        int active[chunk];
        int n_active = lanes;
        for (int k = 0; k < lanes; ++k) {
            u[k] = 1.0;
            sum[k] = 1.0;
            active[k] = start + k;
        }
        for (int i = 1; i <= 9999 && n_active > 0; ++i) {
            const double di = i;
            int kept = 0;
            for (int q = 0; q < n_active; ++q) {
                const int lane = active[q];
                const int k = lane - start;
                u[k] = u[k] * (a[lane] + di - 1.0) * z[lane] / ((b[lane] + di - 1.0) * di);
                sum[k] += u[k];
                if (!finite(sum[k])) overflow();
                if (std::abs(u[k]) <= 2e-15 * std::abs(sum[k])) {
                    out[lane] = sum[k];
                } else {
                    active[kept++] = lane;
                }
            }
            n_active = kept;
        }
        if (n_active > 0) not_converged();
    }
}

double hyp1f1(double a, double b, double z) {
    if (!(z < 0.0)) return power_series(a, b, z);  // also lets a NaN z reach the overflow check
    const double x = -z;
    const double d = b - a;
    if (d <= 0.0 && std::abs(d - std::round(d)) <= 1e-12) {
        // M(a, b, z) = e^z M(-f, b, x): a polynomial of degree f.
        const double f = -std::round(d);
        double t = 1.0;
        double sum = 1.0;
        for (double k = 1.0; k <= f; k += 1.0) {
            t = t * x * (k - 1.0 - f) / (k * (b + k - 1.0));
            sum += t;
        }
        if (!finite(sum)) overflow();
        return std::exp(z) * sum;
    }
    if (z < -8.0) {
        // Kummer's transformation: M(a, b, z) = e^z M(d, b, x) = E(d).
        if (d >= 2.0) {
            // Forward recurrence in the first parameter, stable for x > 0:
            //   E(a+1) = ((2a - b + x) E(a) + (b - a) E(a-1)) / a,
            // from g = frac(d) and g + 1 up to d.
            const double g = d - std::trunc(d);
            double previous = kummer_e(g, b, x);
            double current = kummer_e(g + 1.0, b, x);
            const long steps = static_cast<long>(std::trunc(d)) - 1;
            double aa = g + 1.0;
            for (long s = 0; s < steps; ++s) {
                const double next = ((2.0 * aa - b + x) * current + (b - aa) * previous) / aa;
                previous = current;
                current = next;
                aa += 1.0;
            }
            if (!finite(current)) overflow();
            return current;
        }
        return kummer_e(d, b, x);
    }
    return power_series(a, b, z);
}

double exponential_integral_e1(double x) {
    if (std::isnan(x)) return x;
    if (x <= 0.0) return std::numeric_limits<double>::infinity();
    if (x < 1.0) {
        // E1(x) = -gamma - ln x - sum_k (-x)^k / (k k!)
        double power = 1.0;  // (-x)^k / k!
        double sum = 0.0;
        for (int k = 1; k <= 199; ++k) {
            power *= -x / k;
            const double term = power / k;
            sum += term;
            if (std::max(std::abs(sum), 1.0) * 2e-16 > std::abs(term)) break;
        }
        return -0.5772156649015329 - std::log(x) - sum;
    }
    // e^x E1(x) = 1/(x + 1 - 1/(x + 3 - 4/(x + 5 - ...))), modified Lentz evaluation; converges
    // in a few dozen steps at x = 1 and faster beyond.
    constexpr double tiny = 1e-300;
    double bk = x + 1.0;
    double c = 1.0 / tiny;
    double d = 1.0 / bk;
    double h = d;
    for (int i = 1; i <= 10000; ++i) {
        const double an = -static_cast<double>(i) * i;
        bk += 2.0;
        d = 1.0 / (an * d + bk);
        c = bk + an / c;
        const double delta = c * d;
        h *= delta;
        if (std::abs(delta - 1.0) <= 2.220446049250313e-16) break;
    }
    return h * std::exp(-x);
}

}  // namespace veltrane::featomic
