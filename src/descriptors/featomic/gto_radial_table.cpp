#include "descriptors/featomic/gto_radial_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "numerics/function_clones.hpp"

namespace veltrane::featomic {

namespace {

constexpr double kPi = 3.141592653589793;

// Chebyshev points of the first kind on [-1, 1], t_j = cos(pi (j + 1/2) / (d + 1)).
double node(int j) {
    return std::cos(kPi * (j + 0.5) / (ChebyshevTable::kDegree + 1));
}

// Check points strictly between nodes: the two extrema of T_(d+1) nearest the middle and the
// quarter (where the interpolation error of a smooth function peaks).
constexpr double kCheckPoints[2] = {-0.5, 0.3};

// sum_k c_k T_k(t) for every function, Clenshaw's recurrence (b_k = 2t b_(k+1) - b_(k+2) + c_k).
VELTRANE_AVX2_CLONES
void clenshaw(const double* c, std::size_t width, double t, double* b1, double* b2, double* out) {
    const int d = ChebyshevTable::kDegree;
    const double two_t = 2.0 * t;
    for (std::size_t f = 0; f < width; ++f) {
        b1[f] = 0.0;
        b2[f] = 0.0;
    }
    for (int k = d; k >= 1; --k) {
        const double* ck = c + static_cast<std::size_t>(k) * width;
        for (std::size_t f = 0; f < width; ++f) {
            const double b0 = (two_t * b1[f] - b2[f]) + ck[f];
            b2[f] = b1[f];
            b1[f] = b0;
        }
    }
    for (std::size_t f = 0; f < width; ++f) out[f] = (t * b1[f] - b2[f]) + c[f];
}

}  // namespace

template <class F>
bool ChebyshevTable::build(std::size_t width, double cutoff, double initial_step, bool check_origin,
                           double tolerance, F&& f) {
    clear();
    width_ = width;
    const int d = kDegree;
    // The interval count as a double first: a tiny step against a large cutoff (a narrow density
    // far out) asks for more intervals than a size holds, and such a table is not built at all.
    const double wanted = std::ceil(cutoff / initial_step);
    if (!(wanted <= static_cast<double>(kMaxIntervals))) {
        clear();
        return false;
    }
    std::size_t intervals = wanted >= 1.0 ? static_cast<std::size_t>(wanted) : 1;
    std::vector<double> nodes, checks, ends;
    std::vector<double> row(width);
    for (int halvings = 0;; ++halvings) {
        const std::size_t doubles = intervals * (d + 1) * width;
        if (halvings > kMaxHalvings || doubles > kMaxDoubles || intervals > kMaxIntervals) {
            clear();
            return false;
        }
        const double h = cutoff / static_cast<double>(intervals);
        nodes.assign(intervals * (d + 1) * width, 0.0);
        checks.assign(intervals * 2 * width, 0.0);
        ends.assign((intervals + 1) * width, 0.0);
        for (std::size_t i = 0; i < intervals; ++i) {
            const double a = h * static_cast<double>(i);
            for (int j = 0; j <= d; ++j) f(a + 0.5 * h * (1.0 + node(j)), nodes.data() + (i * (d + 1) + j) * width);
            for (int q = 0; q < 2; ++q) f(a + 0.5 * h * (1.0 + kCheckPoints[q]), checks.data() + (i * 2 + q) * width);
        }
        for (std::size_t i = 0; i <= intervals; ++i) {
            f(i == intervals ? cutoff : h * static_cast<double>(i), ends.data() + i * width);
        }
        if (fit(intervals, width, cutoff, nodes, checks, ends, check_origin, tolerance)) return true;
        intervals *= 2;
    }
}

bool ChebyshevTable::fit(std::size_t intervals, std::size_t width, double cutoff, const std::vector<double>& nodes,
                         const std::vector<double>& checks, const std::vector<double>& ends, bool check_origin,
                         double tolerance) {
    const int d = kDegree;
    intervals_ = intervals;
    step_ = cutoff / static_cast<double>(intervals);
    inverse_step_ = static_cast<double>(intervals) / cutoff;
    coefficients_.assign(intervals * (d + 1) * width, 0.0);
    // c_k = (2 / (d + 1)) sum_j f(t_j) cos(pi k (j + 1/2) / (d + 1)), c_0 halved.
    for (std::size_t i = 0; i < intervals; ++i) {
        for (int k = 0; k <= d; ++k) {
            double* c = coefficients_.data() + (i * (d + 1) + k) * width;
            for (int j = 0; j <= d; ++j) {
                const double w = std::cos(kPi * k * (j + 0.5) / (d + 1)) * (2.0 / (d + 1)) * (k == 0 ? 0.5 : 1.0);
                const double* v = nodes.data() + (i * (d + 1) + j) * width;
                for (std::size_t fn = 0; fn < width; ++fn) c[fn] += w * v[fn];
            }
        }
    }
    // Each function's largest magnitude over all evaluated points sets its error scale.
    std::vector<double> scale(width, 0.0);
    for (const std::vector<double>* set : {&nodes, &checks}) {
        for (std::size_t p = 0; p < set->size(); ++p) scale[p % width] = std::max(scale[p % width], std::abs((*set)[p]));
    }
    std::vector<double> got(width);
    auto close = [&](const double* want) {
        for (std::size_t fn = 0; fn < width; ++fn) {
            if (!(std::abs(got[fn] - want[fn]) <= tolerance * scale[fn])) return false;
        }
        return true;
    };
    const double h = step_;
    for (std::size_t i = 0; i < intervals; ++i) {
        const double a = h * static_cast<double>(i);
        for (int q = 0; q < 2; ++q) {
            evaluate(a + 0.5 * h * (1.0 + kCheckPoints[q]), got.data());
            if (!close(checks.data() + (i * 2 + q) * width)) return false;
        }
    }
    for (std::size_t i = check_origin ? 0 : 1; i <= intervals; ++i) {
        evaluate(i == intervals ? cutoff : h * static_cast<double>(i), got.data());
        if (!close(ends.data() + i * width)) return false;
    }
    return true;
}

void ChebyshevTable::evaluate(double r, double* out) const {
    const int d = kDegree;
    std::size_t i = static_cast<std::size_t>(std::max(0.0, r * inverse_step_));
    if (i >= intervals_) i = intervals_ - 1;
    const double a = step_ * static_cast<double>(i);
    const double t = 2.0 * (r - a) * inverse_step_ - 1.0;
    b1_.resize(width_);
    b2_.resize(width_);
    clenshaw(coefficients_.data() + i * (d + 1) * width_, width_, t, b1_.data(), b2_.data(), out);
}

bool GtoRadialTable::Key::operator==(const Key& o) const {
    return size == o.size && channels == o.channels && std::memcmp(&cutoff, &o.cutoff, sizeof cutoff) == 0 &&
           std::memcmp(&sigma, &o.sigma, sizeof sigma) == 0;
}

void GtoRadialTable::prepare(GtoRadialIntegrator& integrator, std::int32_t size, std::int32_t channels,
                             double cutoff, double sigma, bool derivative) {
    const Key key{size, channels, cutoff, sigma};
    // Intervals start at the density width (the narrowest feature of the functions).
    const double initial_step = std::min(sigma, cutoff);
    const std::size_t width = integrator.width();
    std::vector<double> scratch(width);
    // A direct evaluation that fails somewhere in [0, cutoff] (an overflowing integral of a
    // very narrow density) leaves the table empty: the call then evaluates the distances it
    // meets directly and reports an error only if one of them fails.
    if (!(key == value_key_)) {
        value_key_ = Key{};
        derivative_key_ = Key{};
        values_.clear();
        derivatives_.clear();
        try {
            values_.build(width, cutoff, initial_step, true, ChebyshevTable::kTolerance,
                          [&](double r, double* out) { integrator.evaluate_raw(r, out, scratch.data()); });
        } catch (const std::exception&) {
            values_.clear();
        }
        value_key_ = key;
        ++builds_;
    }
    if (derivative && !(key == derivative_key_)) {
        // The derivative's direct form is not evaluated at r = 0 (written as 0 there).
        try {
            derivatives_.build(width, cutoff, initial_step, false, ChebyshevTable::kDerivativeTolerance,
                               [&](double r, double* out) { integrator.evaluate_raw(r, scratch.data(), out); });
        } catch (const std::exception&) {
            derivatives_.clear();
        }
        derivative_key_ = key;
        ++builds_;
    }
}

}  // namespace veltrane::featomic
