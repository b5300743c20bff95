/*
 * Finds the positive zeros of the spherical Bessel functions j_l by a sign-change scan refined by
 * bisection, then builds a radial basis from them. build_radial_basis first gets n_radial zeros
 * for every degree 0..l_max. It then takes the smallest, over all degrees, of each degree's
 * largest zero as a common limit and keeps only the zeros at or below it. A normaliser is computed
 * by quadrature for each kept zero.
 */
#include "numerics/constants.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "numerics/gauss_legendre.hpp"
#include "numerics/spherical_bessel.hpp"

namespace veltrane::c00ps {

namespace {

// Scan step pi/8 and first scan point pi/8 + 1e-4 (written out so that every build scans the
// same points): j_l has no two zeros closer than pi, so a step of pi/8 never straddles two.
constexpr double kScanStep = 0.39269908169872414;
constexpr double kScanStart = 0.39279908169872413;
constexpr int kQuadraturePoints = 240;

// scratch needs at least l + 1 entries; element l is returned.
double bessel(int l, double x, std::vector<double>& scratch) {
    spherical_bessel_j(x, l, scratch.data());
    return scratch[l];
}

}  // namespace

std::vector<double> spherical_bessel_zeros(int l, std::int64_t count) {
    std::vector<double> scratch(static_cast<std::size_t>(l) + 1);
    std::vector<double> zeros;
    zeros.reserve(static_cast<std::size_t>(count));
    double previous = bessel(l, 1e-4, scratch);
    // Scan bound example: l = 0, count = 3 gives 11 pi, well past j_0's third zero at 3 pi.
    const double end = static_cast<double>(count + l + 8) * kPi;
    for (double x = kScanStart; x < end && static_cast<std::int64_t>(zeros.size()) < count; x += kScanStep) {
        const double f = bessel(l, x, scratch);
        // When the previous point was an exact zero, fa is 0, so every bisection step keeps the
        // left half and converges onto that point.
        if (previous == 0.0 || previous * f < 0.0) {
            // Keep the half whose ends differ in sign (a zero end counts as a sign change).
            double a = x - kScanStep, b = x;
            double fa = bessel(l, a, scratch);
            for (int it = 0; it < 64; ++it) {
                const double m = 0.5 * (a + b);
                const double fm = bessel(l, m, scratch);
                if (fa * fm <= 0.0) {
                    b = m;
                } else {
                    a = m;
                    fa = fm;
                }
            }
            // 64 halvings shrink pi/8 below double resolution, so the midpoint is the zero to full
            // precision.
            zeros.push_back(0.5 * (a + b));
        }
        previous = f;
    }
    if (static_cast<std::int64_t>(zeros.size()) < count) {
        throw std::runtime_error("could not construct C00PS-MLFF radial basis zeros");
    }
    return zeros;
}

RadialBasis build_radial_basis(std::int64_t n_radial, std::int64_t l_max, double r_cut) {
    RadialBasis basis;
    const int degrees = static_cast<int>(l_max) + 1;
    basis.zeros.resize(degrees);
    for (int l = 0; l < degrees; ++l) basis.zeros[l] = spherical_bessel_zeros(l, n_radial);

    // Example: l_max = 1, n_radial = 2 gives j_0 zeros pi and 2pi and j_1 zeros 4.49 and 7.73, so
    // the limit is 2pi and the counts are 2 and 1.
    double limit = basis.zeros[0].back();
    for (int l = 1; l < degrees; ++l) limit = std::min(limit, basis.zeros[l].back());
    basis.radial_counts.resize(degrees);
    for (int l = 0; l < degrees; ++l) {
        const auto below = std::count_if(basis.zeros[l].begin(), basis.zeros[l].end(),
                                         [limit](double z) { return z <= limit; });
        // With n_radial = 1 and l_max = 1 the limit is pi, which is below j_1's first zero; the
        // max still keeps one function.
        basis.radial_counts[l] = static_cast<std::int32_t>(std::max<std::ptrdiff_t>(1, below));
    }

    const QuadratureRule rule = gauss_legendre_rule(kQuadraturePoints);
    std::vector<double> scratch(static_cast<std::size_t>(degrees));
    basis.normalisers.resize(degrees);
    for (int l = 0; l < degrees; ++l) {
        for (int k = 0; k < basis.radial_counts[l]; ++k) {
            const double z = basis.zeros[l][k];
            double sum = 0.0;
            for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
                // This maps nodes from [-1, 1] to [0, r_cut]; the r_cut / 2 below is the Jacobian.
                const double rho = (rule.nodes[i] + 1.0) * r_cut / 2.0;
                const double j = bessel(l, z * rho / r_cut, scratch);
                sum += rule.weights[i] * (r_cut / 2.0) * (rho * rho) * (j * j);
            }
            basis.normalisers[l].push_back(std::sqrt(sum));
        }
    }
    return basis;
}

}  // namespace veltrane::c00ps
