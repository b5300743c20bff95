#include "descriptors/featomic/gto_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "descriptors/featomic/featomic_special_functions.hpp"
#include "descriptors/featomic/gto_radial_table.hpp"
#include "numerics/function_clones.hpp"
#include "numerics/overlap_inverse_sqrt.hpp"

namespace veltrane::featomic {

namespace {

// Above this c r² (2^24) the exponent −c r² + z of the asymptotic form, summed as it stands,
// carries an absolute rounding error beyond 1e-9 (relative error of the value); it is then
// formed without the cancellation.
constexpr double kLargestCancellingExponent = 16777216.0;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr std::int64_t kLargestRadialCount = 19;
constexpr const char* kNarrowDensity = "Featomic radial integral overflow: density_width too small for the cutoff";

double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!std::isfinite(g) || !(g > 0.0)) {
        throw std::invalid_argument("Featomic radial basis is numerically singular");
    }
    return g;
}

// dst[j] = sum_a raw[a] M[a][j], a ascending (the j lanes are independent: the same bits in
// every instruction set).
VELTRANE_AVX2_CLONES
void basis_matrix_product(const double* __restrict raw, const double* __restrict m, std::size_t count,
                          double* __restrict dst) {
    for (std::size_t j = 0; j < count; ++j) dst[j] = 0.0;
    for (std::size_t a = 0; a < count; ++a) {
        const double pa = raw[a];
        const double* row = m + a * count;
        for (std::size_t j = 0; j < count; ++j) dst[j] += pa * row[j];
    }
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
    // The overlap depends on N alone (the widths scale with the radius), and so does the
    // rounding its S^-1/2 amplifies: measured against 50-digit arithmetic, expansion
    // coefficients stay within 4e-7 up to 19 functions and reach 1.5e-5 at 20, 1e-3 to 0.9 from
    // 21 on. Bases beyond 19 functions count as numerically singular.
    if (n_functions > kLargestRadialCount) {
        throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
    }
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
    // The overlap is scale free, but its factors are powers of the widths: for a radius far
    // below 1 at many functions, σ^(2a+3) and (b_a + b_c)^(−h) leave the normal range (NaN or
    // digits lost in subnormals) long before the basis itself is ill-defined.
    for (std::size_t a = 0; a < n; ++a) {
        const double sa = basis.sigma[a];
        const double width_power = std::pow(sa, 2.0 * static_cast<double>(a) + 3.0);
        const double decay = std::pow(basis.b[a] + basis.b[a], -(static_cast<double>(a) + 1.5));
        if (!(width_power >= kSmallestNormal) || !std::isfinite(width_power) || !(decay >= kSmallestNormal) ||
            !std::isfinite(decay)) {
            throw std::invalid_argument(
                "Featomic radial basis underflows: raise cutoff or radial_radius, or lower max_radial");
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

GtoRadialIntegrator::GtoRadialIntegrator(const std::vector<const GtoRadialBasis*>& bases,
                                         const std::vector<std::int32_t>& orders, double sigma)
    : GtoRadialIntegrator(bases, orders, sigma, 0) {}

GtoRadialIntegrator::GtoRadialIntegrator(const std::vector<const GtoRadialBasis*>& bases,
                                         const std::vector<std::int32_t>& orders, double sigma, int shift)
    : bases_(bases), orders_(orders), sigma_(sigma) {
    c_ = 1.0 / (2.0 * (sigma * sigma));
    amplitude_ = std::pow(3.141592653589793 / (sigma * sigma), 0.75);
    log_amplitude_ = std::log(amplitude_);
    // A width so small that 1/(2σ²) or the Gaussian's amplitude is not a finite double
    // (σ below ~1e-154) cannot be integrated at all.
    if (!std::isfinite(c_) || !std::isfinite(amplitude_)) throw std::invalid_argument(kNarrowDensity);
    offsets_.push_back(0);
    for (std::size_t k = 0; k < bases.size(); ++k) {
        Channel ch;
        ch.basis = bases[k];
        ch.l = orders[k];
        const double dl = ch.l;
        ch.beta = dl + 1.5;
        double gamma_beta = ch.basis->gamma_beta;
        const bool own_order = ch.l == ch.basis->l;
        if (!own_order) gamma_beta = checked_gamma(ch.beta);
        for (std::int32_t n = 0; n < ch.basis->size; ++n) {
            const double h = (static_cast<double>(n) + dl + 3.0) / 2.0;
            const double a = ch.basis->b[n] + c_;
            ch.a.push_back(a);
            ch.log_a.push_back(std::log(a));
            const double gamma_h = own_order ? ch.basis->gamma_h[n] : checked_gamma(h);
            if (shift == 0) {
                ch.h.push_back(h);
                ch.pow_a.push_back(std::pow(a, -h));
                ch.gamma_ratio.push_back(gamma_h / gamma_beta);
            } else {
                // Gamma(h + 1) / Gamma(beta + 1) = (h / beta) Gamma(h) / Gamma(beta).
                ch.h.push_back(h + 1.0);
                ch.pow_a.push_back(std::pow(a, -(h + 1.0)));
                ch.gamma_ratio.push_back((gamma_h / gamma_beta) * (h / ch.beta));
            }
        }
        if (shift != 0) ch.beta += 1.0;
        ch.z_source = static_cast<int>(k);
        for (std::size_t q = 0; q < k; ++q) {
            if (channels_[q].a == ch.a) {
                ch.z_source = channels_[q].z_source;
                break;
            }
        }
        offsets_.push_back(offsets_.back() + static_cast<std::size_t>(ch.basis->size));
        channels_.push_back(std::move(ch));
    }
    z_.resize(offsets_.back());
    log_z_.resize(offsets_.back());
    raw_.resize(offsets_.back());
    lane_a_.resize(offsets_.back());
    lane_b_.resize(offsets_.back());
    lane_z_.resize(offsets_.back());
    lane_m_.resize(offsets_.back());
    lane_slot_.resize(offsets_.back());
    for (auto* v : {&far_u_, &far_sum_, &far_h_, &far_beta_, &far_z_, &far_lambda_}) v->resize(offsets_.back());
    for (auto* v : {&far_slot_, &far_channel_, &far_active_}) v->resize(offsets_.back());
}

namespace {

std::vector<const GtoRadialBasis*> first_bases(const std::vector<GtoRadialBasis>& bases, std::int32_t count) {
    std::vector<const GtoRadialBasis*> out;
    for (std::int32_t l = 0; l < count; ++l) out.push_back(&bases[l]);
    return out;
}

std::vector<std::int32_t> first_orders(std::int32_t count) {
    std::vector<std::int32_t> out;
    for (std::int32_t l = 0; l < count; ++l) out.push_back(l);
    return out;
}

}  // namespace

GtoRadialIntegrator::GtoRadialIntegrator(const std::vector<GtoRadialBasis>& bases, std::int32_t count,
                                         double sigma)
    : GtoRadialIntegrator(first_bases(bases, count), first_orders(count), sigma) {}

void GtoRadialIntegrator::evaluate(double r, double* out) {
    evaluate_raw(r);
    apply_matrix(raw_.data(), out);
}

void GtoRadialIntegrator::evaluate_with_derivative(double r, double* out, double* dout) {
    evaluate_raw(r);
    apply_matrix(raw_.data(), out);
    if (r == 0.0) {
        std::fill(dout, dout + width(), 0.0);
        return;
    }
    raw_derivative(r);
    apply_matrix(raw_derivative_.data(), dout);
}

void GtoRadialIntegrator::evaluate_raw(double r, double* raw, double* draw) {
    evaluate_raw(r);
    std::copy(raw_.begin(), raw_.end(), raw);
    if (r == 0.0) {
        std::fill(draw, draw + width(), 0.0);
        return;
    }
    raw_derivative(r);
    std::copy(raw_derivative_.begin(), raw_derivative_.end(), draw);
}

void GtoRadialIntegrator::raw_derivative(double r) {
    if (!shifted_) shifted_.reset(new GtoRadialIntegrator(bases_, orders_, sigma_, 1));
    shifted_->evaluate_raw(r);
    raw_derivative_.resize(raw_.size());
    const double two_c2_r = 2.0 * (c_ * c_) * r;
    const double gaussian = 2.0 * c_ * r;
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const double over_r = static_cast<double>(channels_[k].l) / r;
        for (std::size_t slot = offsets_[k]; slot < offsets_[k + 1]; ++slot) {
            raw_derivative_[slot] = raw_[slot] * (over_r - gaussian) + two_c2_r * shifted_->raw_[slot];
        }
    }
}

void GtoRadialIntegrator::apply_matrix(const double* raw_all, double* out) const {
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const Channel& ch = channels_[k];
        basis_matrix_product(raw_all + offsets_[k], ch.basis->matrix.data(), ch.a.size(), out + offsets_[k]);
    }
}

void GtoRadialIntegrator::evaluate_raw(double r) {
    const double cr = c_ * r;
    const double cr2 = cr * cr;
    const double c_r2 = c_ * (r * r);
    // (c r)² overflows only for a density width near 1e-77 Å (times √r) or below.
    if (!std::isfinite(cr2)) throw std::invalid_argument(kNarrowDensity);
    const double e = std::exp(-c_r2);
    std::size_t lanes = 0;
    // z = (c r)^2 / (b_n + c), and ln z where the asymptotic form needs it.
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const Channel& ch = channels_[k];
        const std::size_t base = offsets_[k];
        if (ch.z_source != static_cast<int>(k)) {
            const std::size_t from = offsets_[ch.z_source];
            std::copy(z_.begin() + from, z_.begin() + from + ch.a.size(), z_.begin() + base);
            std::copy(log_z_.begin() + from, log_z_.begin() + from + ch.a.size(), log_z_.begin() + base);
            continue;
        }
        for (std::size_t n = 0; n < ch.a.size(); ++n) {
            const double z = cr2 / ch.a[n];
            z_[base + n] = z;
            if (z > 30.0) log_z_[base + n] = std::log(z);
        }
    }
    // Split the (channel, n) slots into the asymptotic form (z > 30) and the series.
    std::size_t far = 0;
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const Channel& ch = channels_[k];
        const std::size_t base = offsets_[k];
        for (std::size_t n = 0; n < ch.a.size(); ++n) {
            const double z = z_[base + n];
            if (z > 30.0) {
                far_slot_[far++] = base + n;
            } else {
                lane_a_[lanes] = ch.h[n];
                lane_b_[lanes] = ch.beta;
                lane_z_[lanes] = z;
                lane_slot_[lanes] = base + n;
                ++lanes;
            }
        }
    }
    if (far > 0) {
        // Large argument: the asymptotic series of M, combined in logarithms so that the huge e^z
        // and the tiny e^(-c r^2) never meet as separate numbers. All slots advance together
        // (their dependent multiply-divide chains overlap); a slot stops at its first zero term
        // (h or h - beta a small integer), after which every term would be zero.
        const double log_cr = std::log(cr);
        std::size_t k = 0;
        for (std::size_t q = 0; q < far; ++q) {
            const std::size_t slot = far_slot_[q];
            while (slot >= offsets_[k + 1]) ++k;
            const Channel& ch = channels_[k];
            const std::size_t n = slot - offsets_[k];
            far_channel_[q] = k;
            far_u_[q] = 1.0;
            far_sum_[q] = 1.0;
            far_h_[q] = ch.h[n];
            far_beta_[q] = ch.beta;
            far_z_[q] = z_[slot];
            far_active_[q] = q;
            far_lambda_[q] = log_amplitude_ - c_r2 + static_cast<double>(ch.l) * log_cr;
        }
        std::size_t active = far;
        for (int step = 1; step <= 30 && active > 0; ++step) {
            const double ds = step;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < active; ++i) {
                const std::size_t q = far_active_[i];
                const double h = far_h_[q];
                const double u = far_u_[q] * (ds - h) * (far_beta_[q] - h + ds - 1.0) / (ds * far_z_[q]);
                if (u == 0.0) continue;
                far_u_[q] = u;
                far_sum_[q] += u;
                far_active_[kept++] = q;
            }
            active = kept;
        }
        for (std::size_t q = 0; q < far; ++q) {
            const std::size_t slot = far_slot_[q];
            const Channel& ch = channels_[far_channel_[q]];
            const std::size_t n = slot - offsets_[far_channel_[q]];
            const double h = far_h_[q];
            if (c_r2 > kLargestCancellingExponent) {
                // The Gaussian is far narrower than the distance: −c r² and z nearly cancel, and
                // their difference, formed from two numbers of size c r², would lose all its
                // digits. Exactly, z − c r² = −c r²·b_n/(b_n + c), formed without cancellation.
                const double gap = -c_r2 * (ch.basis->b[n] / ch.a[n]);
                raw_[slot] = std::exp(((log_amplitude_ + static_cast<double>(ch.l) * log_cr) - h * ch.log_a[n]) +
                                      (h - far_beta_[q]) * log_z_[slot] + gap) *
                             far_sum_[q];
                continue;
            }
            raw_[slot] = std::exp(far_lambda_[q] - h * ch.log_a[n] + far_z_[q] + (h - far_beta_[q]) * log_z_[slot]) *
                         far_sum_[q];
        }
    }
    if (lanes > 0) {
        hyp1f1_series_lanes(static_cast<int>(lanes), lane_a_.data(), lane_b_.data(), lane_z_.data(),
                            lane_m_.data());
        // Channel of each lane, to apply its (c r)^l.
        std::size_t k = 0;
        double t = std::pow(cr, static_cast<double>(channels_[0].l));  // 0^0 = 1
        for (std::size_t q = 0; q < lanes; ++q) {
            const std::size_t slot = lane_slot_[q];
            if (slot >= offsets_[k + 1]) {
                while (slot >= offsets_[k + 1]) ++k;
                t = std::pow(cr, static_cast<double>(channels_[k].l));
            }
            const std::size_t n = slot - offsets_[k];
            const Channel& ch = channels_[k];
            raw_[slot] = ch.pow_a[n] * ch.gamma_ratio[n] * lane_m_[q] * t * e * amplitude_;
        }
    }
}

void gto_radial_integral(const GtoRadialBasis& basis, std::int32_t l, double r, double sigma, double* out) {
    GtoRadialIntegrator integrator({&basis}, {l}, sigma);
    integrator.evaluate(r, out);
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

FeatomicThreadCache::FeatomicThreadCache() : expansion_table(std::make_unique<GtoRadialTable>()) {}
FeatomicThreadCache::~FeatomicThreadCache() = default;

FeatomicThreadCache& featomic_thread_cache() {
    thread_local FeatomicThreadCache cache;
    return cache;
}

}  // namespace veltrane::featomic
