#include "numerics/constants.hpp"
#include "descriptors/pyxtal/so3_power_spectrum.hpp"
#include "numerics/log_gamma.hpp"

#include <algorithm>
#include <cmath>

#include "descriptors/pyxtal/modified_spherical_bessel.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/jacobi_eigen.hpp"

namespace veltrane::pyxtal {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt8Pi = 8.885765876316732;  // √8·π
constexpr double kY00 = 0.28209479177387814;    // 1/√(4π)
constexpr double kEpsilon = 2.220446049250313e-16;
// Above this argument e^z·z no longer fits comfortably in a double (overflow begins near 705):
// neighbours reaching it are integrated in the scaled form.
constexpr double kLargestDirectBesselArgument = 700.0;

}  // namespace

So3Calculator::So3Calculator(const PyxtalParameters& p, const std::function<void()>& poll)
    : p_(p), n_max_(p.n_max), l_max_(p.l_max) {
    const char* too_large = "PyXtal feature count is too large";
    const std::int64_t nodes =
        checked_mul<std::int64_t>(10, static_cast<std::int64_t>(p.l_max) + p.n_max + 1, too_large);
    if (nodes > std::int64_t{1} << 30) throw std::overflow_error(too_large);
    nodes_ = static_cast<int>(nodes);
    const std::size_t n = static_cast<std::size_t>(n_max_);
    const double rc = p.cutoff;

    // Overlap of the raw functions φ_a under ∫_0^{r_c} r² dr (a, b = 1..n_max).
    std::vector<double> overlap(checked_mul<std::size_t>(n, n, too_large));
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(i + 1);
        for (std::size_t j = 0; j < n; ++j) {
            const double b = static_cast<double>(j + 1);
            overlap[i * n + j] = std::sqrt((2 * a + 5) * (2 * a + 6) * (2 * a + 7) * (2 * b + 5) * (2 * b + 6) * (2 * b + 7)) /
                                 ((a + b + 5) * (a + b + 6) * (a + b + 7));
        }
    }
    // Rotate until the largest off-diagonal element is below 1e-15.
    const JacobiResult eig = jacobi_eigen(overlap, n, checked_mul<std::size_t>(100 * n, n, too_large),
                                          std::nextafter(1e-15, 0.0), poll);
    w_.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += eig.v[i * n + k] * eig.v[j * n + k] / std::sqrt(eig.a[k * n + k]);
            w_[i * n + j] = sum;
        }
    }

    std::vector<double> norm(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(i + 1);
        norm[i] = std::sqrt(2.0 * std::pow(rc, 2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)));
    }

    const std::size_t q_count = static_cast<std::size_t>(nodes_);
    r_q_.resize(q_count);
    table_.assign(checked_mul<std::size_t>(n, q_count, too_large), 0.0);
    table_bare_.assign(n * q_count, 0.0);
    std::vector<double> phi(n);
    for (std::size_t q = 0; q < q_count; ++q) {
        const double x = std::cos((2.0 * q + 1.0) * kPi / (2.0 * nodes_));
        const double r = (x + 1.0) * rc / 2.0;
        r_q_[q] = r;
        const double bare = std::sqrt(std::max(1.0 - x * x, 0.0)) * (r * r);
        const double weight = bare * std::exp(-p.alpha * (r * r)) * (kPi / nodes_) * (rc / 2.0);
        const double weight_bare = bare * (kPi / nodes_) * (rc / 2.0);
        for (std::size_t a = 0; a < n; ++a) phi[a] = std::pow(rc - r, static_cast<double>(a + 3)) / norm[a];
        for (std::size_t row = 0; row < n; ++row) {
            double g = 0.0;
            for (std::size_t a = 0; a < n; ++a) g += w_[row * n + a] * phi[a];
            table_[row * q_count + q] = weight * g;
            table_bare_[row * q_count + q] = weight_bare * g;
        }
    }

    const int lp = l_max_ + 1;
    l_factor_.resize(lp);
    for (int l = 0; l < lp; ++l) l_factor_[l] = std::sqrt(kSqrt8Pi / std::sqrt(2.0 * l + 1.0));
    ylm_norm_.assign(checked_mul<std::size_t>(lp, lp, too_large), 0.0);
    for (int l = 0; l < lp; ++l) {
        for (int m = 0; m <= l; ++m) {
            const double ratio = std::exp(log_gamma(l - m + 1.0) - log_gamma(l + m + 1.0));
            ylm_norm_[static_cast<std::size_t>(l) * lp + m] = std::sqrt((2.0 * l + 1.0) / kFourPi * ratio);
        }
    }
    const std::size_t harmonics = static_cast<std::size_t>(lp) * lp;
    coeff_.assign(checked_mul<std::size_t>(n, harmonics, too_large), {});
    ylm_.assign(harmonics, {});
    legendre_.assign(harmonics, 0.0);
    if (l_max_ > kLargestPlainDegree) normalized_.assign(harmonics, 0.0);
    bessel_.assign(checked_mul<std::size_t>(lp, q_count, too_large), 0.0);
    node_scratch_.assign(lp, 0.0);
    gauss_.assign(q_count, 0.0);
}

void So3Calculator::normalized_legendre(double ct, double st) {
    // Ā_l^m = √((2l+1)/(4π)·(l−m)!/(l+m)!)·P_l^m(cos θ), Condon–Shortley phase, by the
    // recurrences of the normalised functions, which stay of order √l at every degree:
    //   Ā_0^0 = 1/√(4π), Ā_m^m = −√((2m+1)/(2m))·sin θ·Ā_{m−1}^{m−1},
    //   Ā_{m+1}^m = √(2m+3)·cos θ·Ā_m^m,
    //   Ā_l^m = √((4l²−1)/(l²−m²))·(cos θ·Ā_{l−1}^m − √(((l−1)²−m²)/(4(l−1)²−1))·Ā_{l−2}^m).
    // (A tiny sin θ makes the high-m diagonal underflow to 0, as the true values do.)
    const int lp = l_max_ + 1;
    double* a = normalized_.data();
    double diagonal = kY00;
    for (int m = 0; m < lp; ++m) {
        if (m > 0) diagonal = -std::sqrt((2.0 * m + 1.0) / (2.0 * m)) * st * diagonal;
        a[static_cast<std::size_t>(m) * lp + m] = diagonal;
        if (m + 1 < lp) a[static_cast<std::size_t>(m + 1) * lp + m] = std::sqrt(2.0 * m + 3.0) * ct * diagonal;
        for (int l = m + 2; l < lp; ++l) {
            const double dl = l, dm = m;
            const double up = std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm));
            const double back = std::sqrt(((dl - 1.0) * (dl - 1.0) - dm * dm) / (4.0 * (dl - 1.0) * (dl - 1.0) - 1.0));
            a[static_cast<std::size_t>(l) * lp + m] =
                up * (ct * a[static_cast<std::size_t>(l - 1) * lp + m] - back * a[static_cast<std::size_t>(l - 2) * lp + m]);
        }
    }
}

void So3Calculator::add_neighbor(double x, double y, double z, double r, double weight) {
    const int lp = l_max_ + 1;
    const std::size_t q_count = static_cast<std::size_t>(nodes_);
    const double alpha = p_.alpha;
    const double rc = p_.cutoff;

    // Complex spherical harmonics Y_l^m(θ, φ), Condon–Shortley phase in P_l^m.
    std::fill(ylm_.begin(), ylm_.end(), Complex{});
    if (r <= kEpsilon) {
        ylm_[0] = {kY00, 0.0};
    } else {
        const double ct = z / r;
        const double st = std::sqrt(x * x + y * y) / r;
        const double phi = std::atan2(y, x);
        double* P = legendre_.data();  // P[l·lp + m]
        for (int m = 0; m < lp; ++m) {
            double pmm = 1.0;
            if (m > 0) pmm = -(2.0 * m - 1.0) * st * P[(m - 1) * lp + (m - 1)];
            P[m * lp + m] = pmm;
            if (m + 1 < lp) P[(m + 1) * lp + m] = (2.0 * m + 1.0) * ct * pmm;
            for (int l = m + 2; l < lp; ++l) {
                P[l * lp + m] = ((2.0 * l - 1.0) * ct * P[(l - 1) * lp + m] - (l + m - 1.0) * P[(l - 2) * lp + m]) / (l - m);
            }
        }
        // Above degree kLargestPlainDegree the plain P_l^m overflow and their normalisation
        // √((l−m)!/(l+m)!) underflows; those degrees take the normalised amplitudes instead.
        if (l_max_ > kLargestPlainDegree) normalized_legendre(ct, st);
        for (int m = 0; m < lp; ++m) {
            const double cm = std::cos(m * phi);
            const double sm = std::sin(m * phi);
            for (int l = m; l < lp; ++l) {
                const double amplitude = l > kLargestPlainDegree
                                             ? normalized_[static_cast<std::size_t>(l) * lp + m]
                                             : ylm_norm_[static_cast<std::size_t>(l) * lp + m] * P[l * lp + m];
                const Complex y_pos{amplitude * cm, amplitude * sm};
                ylm_[l * l + l + m] = y_pos;
                if (m > 0) {
                    // Y_l^{−m} = (−1)^m conj(Y_l^m)
                    ylm_[l * l + l - m] = (m % 2 == 0) ? Complex{y_pos.re, -y_pos.im} : Complex{-y_pos.re, y_pos.im};
                }
            }
        }
    }

    // Radial projection of the Gaussian at r onto every g_n, for every l, by quadrature:
    // ∫ r'² g_n(r') e^(−α r'²) e^(−α r²) i_l(2α r r') dr'. When 2α r r' is large, sinh
    // overflows although the product is e^(−α (r − r')²)·e^(−z) i_l(z); such neighbours take
    // the Gaussian factors into the scaled Bessel values instead of the node table.
    const double fc = (std::cos(kPi * r / rc) + 1.0) / 2.0;
    const double z_largest = 2.0 * alpha * r * r_q_[0];  // r_q decreases with q
    const bool scaled = z_largest > kLargestDirectBesselArgument;
    const double* table = scaled ? table_bare_.data() : table_.data();
    double prefactor;
    if (!scaled) {
        for (std::size_t q = 0; q < q_count; ++q) {
            const double zq = 2.0 * alpha * r * r_q_[q];
            modified_spherical_bessel(zq, l_max_, node_scratch_.data());
            for (int l = 0; l < lp; ++l) bessel_[l * q_count + q] = node_scratch_[l];
        }
        prefactor = fc * std::exp(-alpha * (r * r)) * kFourPi * weight;
    } else {
        for (std::size_t q = 0; q < q_count; ++q) {
            const double zq = 2.0 * alpha * r * r_q_[q];
            const double gap = r - r_q_[q];
            const double gauss = std::exp(-alpha * (gap * gap));
            if (zq < 1.0) {
                // Small arguments at the far end of the grid: the unscaled series with both
                // Gaussian factors applied directly (neither can overflow here).
                modified_spherical_bessel(zq, l_max_, node_scratch_.data());
                const double factor = std::exp(-alpha * (r * r)) * std::exp(-alpha * (r_q_[q] * r_q_[q]));
                for (int l = 0; l < lp; ++l) bessel_[l * q_count + q] = factor * node_scratch_[l];
            } else {
                scaled_modified_spherical_bessel(zq, l_max_, node_scratch_.data());
                for (int l = 0; l < lp; ++l) bessel_[l * q_count + q] = gauss * node_scratch_[l];
            }
        }
        prefactor = fc * kFourPi * weight;
    }

    for (int a = 0; a < n_max_; ++a) {
        const double* t = table + static_cast<std::size_t>(a) * q_count;
        Complex* c = &coeff_[static_cast<std::size_t>(a) * lp * lp];
        for (int l = 0; l < lp; ++l) {
            const double* bes = &bessel_[l * q_count];
            double integral = 0.0;
            for (std::size_t q = 0; q < q_count; ++q) integral += t[q] * bes[q];
            const double e = prefactor * l_factor_[l] * integral;
            for (int m = -l; m <= l; ++m) c[l * l + l + m] += e * ylm_[l * l + l + m];
        }
    }
}

void So3Calculator::row(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out) {
    std::fill(coeff_.begin(), coeff_.end(), Complex{});
    const std::int32_t zi = batch.numbers[i];
    for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
        const double r = std::sqrt(std::max(list.distances_squared[e], 0.0));
        // r > 0 drops the centre's own home image; its periodic images count.
        if (!(r > 0.0 && r < p_.cutoff)) continue;
        const std::int32_t zj = batch.numbers[list.neighbors[e]];
        double weight = static_cast<double>(zj);
        if (p_.weight_on && zj != zi) weight = -weight;
        add_neighbor(list.vectors[3 * e], list.vectors[3 * e + 1], list.vectors[3 * e + 2], r, weight);
    }
    const int lp = l_max_ + 1;
    const std::size_t block = static_cast<std::size_t>(lp) * lp;
    std::size_t column = 0;
    for (int n1 = 0; n1 < n_max_; ++n1) {
        for (int n2 = 0; n2 <= n1; ++n2) {
            const Complex* c1 = &coeff_[n1 * block];
            const Complex* c2 = &coeff_[n2 * block];
            for (int l = 0; l < lp; ++l) {
                double value = 0.0;
                for (int m = -l; m <= l; ++m) value += real_of_product_with_conj(c1[l * l + l + m], c2[l * l + l + m]);
                out[column++] = value;
            }
        }
    }
}

}  // namespace veltrane::pyxtal
