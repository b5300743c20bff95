#include "descriptors/featomic/gto_radial_basis.hpp"

#include <cmath>
#include <stdexcept>

#include "descriptors/featomic/featomic_special_functions.hpp"
#include "numerics/overlap_inverse_sqrt.hpp"

namespace veltrane::featomic {

namespace {

double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!std::isfinite(g) || !(g > 0.0)) {
        throw std::invalid_argument("Featomic radial basis is numerically singular");
    }
    return g;
}

}  // namespace

GtoRadialBasis build_gto_radial_basis(std::int64_t n_functions, std::int32_t l, double radius) {
    GtoRadialBasis basis;
    basis.l = l;
    basis.radius = radius;
    const double n_total = static_cast<double>(n_functions);
    // Gamma values are checked function by function, so an absurd size fails on the first
    // overflowing Gamma before any N x N storage is requested.
    std::vector<double> gamma_norm;  // Gamma(n + 3/2)
    for (std::int64_t n = 0; n < n_functions; ++n) {
        const double dn = static_cast<double>(n);
        const double sigma = radius * std::max(1.0, std::sqrt(dn)) / n_total;
        basis.sigma.push_back(sigma);
        basis.b.push_back(1.0 / (2.0 * (sigma * sigma)));
        basis.gamma_h.push_back(checked_gamma((l + dn + 3.0) / 2.0));
        basis.power_factor.push_back(std::pow(2.0, dn / 2.0) * std::pow(sigma, dn + 3.0));
        gamma_norm.push_back(checked_gamma(dn + 1.5));
    }
    basis.gamma_beta = checked_gamma(l + 1.5);
    basis.size = static_cast<std::int32_t>(n_functions);
    const std::size_t n = static_cast<std::size_t>(n_functions);
    // Gamma((a + b + 3) / 2) for a + b = 0 .. 2N - 2.
    std::vector<double> gamma_pair;
    for (std::size_t k = 0; k + 1 < 2 * n; ++k) gamma_pair.push_back(checked_gamma((k + 3.0) / 2.0));

    // Overlap of the normalised raw functions:
    // int x^(a+b+2) e^-(b_a+b_b) x^2 dx = Gamma((a+b+3)/2) / (2 (b_a+b_b)^((a+b+3)/2)).
    SquareMatrix s;
    s.size = basis.size;
    s.values.assign(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t c = a; c < n; ++c) {
            const double sa = basis.sigma[a];
            const double sc = basis.sigma[c];
            const double h = (static_cast<double>(a + c) + 3.0) / 2.0;
            const double value =
                gamma_pair[a + c] * std::pow(basis.b[a] + basis.b[c], -h) /
                (std::pow(sa, static_cast<double>(a)) * std::pow(sc, static_cast<double>(c)) *
                 std::pow(sa * sc, 1.5) * std::sqrt(gamma_norm[a] * gamma_norm[c]));
            s.values[a * n + c] = value;
            s.values[c * n + a] = value;
        }
    }
    const SquareMatrix w = overlap_inverse_sqrt(s);
    basis.matrix.assign(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
        const double sa = basis.sigma[a];
        const double nu =
            std::sqrt(2.0 / (gamma_norm[a] * std::pow(sa, 2.0 * static_cast<double>(a) + 3.0)));
        for (std::size_t j = 0; j < n; ++j) basis.matrix[a * n + j] = nu * w.values[a * n + j];
    }
    return basis;
}

void gto_radial_integral(const GtoRadialBasis& basis, std::int32_t l, double r, double sigma,
                         double* out, double* raw) {
    const std::int32_t count = basis.size;
    const double dl = l;
    const double c = 1.0 / (2.0 * (sigma * sigma));
    const double amplitude = std::pow(3.141592653589793 / (sigma * sigma), 0.75);
    const double cr = c * r;
    const double e = std::exp(-(c * (r * r)));
    const double t = std::pow(cr, dl);  // 0^0 = 1
    const double beta = dl + 1.5;
    double lambda = 0.0;
    bool have_lambda = false;
    double gamma_beta = basis.gamma_beta;
    if (l != basis.l) gamma_beta = std::tgamma(beta);
    for (std::int32_t n = 0; n < count; ++n) {
        const double h = (static_cast<double>(n) + dl + 3.0) / 2.0;
        const double a = basis.b[n] + c;
        const double z = (cr * cr) / a;
        if (z > 30.0) {
            // Large argument: the asymptotic series of M, combined in logarithms so that the
            // huge e^z and the tiny e^(-c r^2) never meet as separate numbers.
            if (!have_lambda) {
                lambda = std::log(amplitude) - c * (r * r) + dl * std::log(cr);
                have_lambda = true;
            }
            double u = 1.0;
            double sum = 1.0;
            for (int k = 1; k <= 30; ++k) {
                const double dk = k;
                u = u * (dk - h) * (beta - h + dk - 1.0) / (dk * z);
                sum += u;
            }
            raw[n] = std::exp(lambda - h * std::log(a) + z + (h - beta) * std::log(z)) * sum;
        } else {
            double gamma_h;
            if (l == basis.l) {
                gamma_h = basis.gamma_h[n];
            } else {
                gamma_h = std::tgamma(h);
                if (!std::isfinite(gamma_h) || !(gamma_h > 0.0) || !std::isfinite(gamma_beta) ||
                    !(gamma_beta > 0.0)) {
                    throw std::invalid_argument("Featomic radial basis is numerically singular");
                }
            }
            raw[n] = std::pow(a, -h) * (gamma_h / gamma_beta) * hyp1f1(h, beta, z) * t * e *
                     amplitude;
        }
    }
    const double* m = basis.matrix.data();
    for (std::int32_t j = 0; j < count; ++j) out[j] = 0.0;
    for (std::int32_t a = 0; a < count; ++a) {
        const double pa = raw[a];
        const double* row = m + static_cast<std::size_t>(a) * count;
        for (std::int32_t j = 0; j < count; ++j) out[j] += pa * row[j];
    }
}

const std::vector<GtoRadialBasis>& BasisSlot::fetch(std::int32_t max_radial,
                                                    std::int32_t max_angular, double radius) {
    // A NaN radius never equals itself, so it always rebuilds (and the build then fails).
    if (valid_ && max_radial == max_radial_ && max_angular == max_angular_ && radius == radius_) {
        return bases_;
    }
    valid_ = false;
    std::vector<GtoRadialBasis> fresh;
    for (std::int32_t l = 0; l <= max_angular; ++l) {
        fresh.push_back(build_gto_radial_basis(std::int64_t{max_radial} + 1, l, radius));
    }
    bases_ = std::move(fresh);
    max_radial_ = max_radial;
    max_angular_ = max_angular;
    radius_ = radius;
    valid_ = true;
    ++builds_;
    return bases_;
}

FeatomicThreadCache& featomic_thread_cache() {
    thread_local FeatomicThreadCache cache;
    return cache;
}

}  // namespace veltrane::featomic
