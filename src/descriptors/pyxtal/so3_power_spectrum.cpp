#include "numerics/constants.hpp"
#include "descriptors/pyxtal/so3_power_spectrum.hpp"
#include "numerics/log_gamma.hpp"

#include <algorithm>
#include <cmath>

#include "descriptors/pyxtal/modified_spherical_bessel.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "frame/row_gradients.hpp"
#include "numerics/allocation_budget.hpp"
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
    : p_(p), n_max_(p.n_max), l_max_(p.l_max), poll_(poll) {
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
    // One order more than the values use: the derivative of i_0 is i_1 (read only for l_max = 0).
    node_scratch_.assign(static_cast<std::size_t>(lp) + 1, 0.0);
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

template <bool Gradients>
void So3Calculator::add_neighbor(double x, double y, double z, double r, double weight, double* e_out,
                                 double* de_out) {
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
    // The derivative of i_0 is i_1: with l_max = 0 the derivative pass asks for one order more
    // (the orders below come out the same: each is computed before the next).
    const int top = (Gradients && l_max_ == 0) ? 1 : l_max_;
    double prefactor;
    if (!scaled) {
        for (std::size_t q = 0; q < q_count; ++q) {
            const double zq = 2.0 * alpha * r * r_q_[q];
            modified_spherical_bessel(zq, top, node_scratch_.data());
            for (int l = 0; l < lp; ++l) bessel_[l * q_count + q] = node_scratch_[l];
            if constexpr (Gradients) first_order_[q] = node_scratch_[1];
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
                modified_spherical_bessel(zq, top, node_scratch_.data());
                const double factor = std::exp(-alpha * (r * r)) * std::exp(-alpha * (r_q_[q] * r_q_[q]));
                for (int l = 0; l < lp; ++l) bessel_[l * q_count + q] = factor * node_scratch_[l];
                if constexpr (Gradients) first_order_[q] = factor * node_scratch_[1];
            } else {
                scaled_modified_spherical_bessel(zq, top, node_scratch_.data());
                for (int l = 0; l < lp; ++l) bessel_[l * q_count + q] = gauss * node_scratch_[l];
                if constexpr (Gradients) first_order_[q] = gauss * node_scratch_[1];
            }
        }
        prefactor = fc * kFourPi * weight;
    }

    // Derivative pass: every node value b_l(r) = G_q(r)·i_l(z_q) carries the same Gaussian factor
    // G_q (1, or e^(−α r²)·e^(−α r_q²) in the scaled form), so with z_q = 2α r r_q
    //   d b_l / dr = 2α r_q·G_q·i_l'(z_q) [− 2α r·b_l in the scaled form, taken into P'],
    //   i_l' = i_{l−1} − (l+1)/z·i_l (l ≥ 1), i_0' = i_1,
    // and the radial prefactor P = f_c·e^(−α r²)·4π·w (or f_c·4π·w) has
    //   P' = (f_c' − 2α r·f_c)·e^(−α r²)·4π·w (or (f_c' − 2α r·f_c)·4π·w).
    double dprefactor = 0.0;
    if constexpr (Gradients) {
        const double dfc = -0.5 * (kPi / rc) * std::sin(kPi * r / rc);
        const double radial = (dfc - 2.0 * alpha * r * fc) * kFourPi * weight;
        dprefactor = scaled ? radial : radial * std::exp(-alpha * (r * r));
        for (std::size_t q = 0; q < q_count; ++q) {
            const double zq = 2.0 * alpha * r * r_q_[q];
            const double step = 2.0 * alpha * r_q_[q];
            dbessel_[q] = step * (l_max_ == 0 ? first_order_[q] : bessel_[q_count + q]);
            for (int l = 1; l < lp; ++l) {
                const double lower = bessel_[(l - 1) * q_count + q];
                dbessel_[l * q_count + q] = step * (lower - (l + 1.0) / zq * bessel_[l * q_count + q]);
            }
        }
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
            if constexpr (Gradients) {
                const double* dbes = &dbessel_[l * q_count];
                double dintegral = 0.0;
                for (std::size_t q = 0; q < q_count; ++q) dintegral += t[q] * dbes[q];
                e_out[a * lp + l] = e;
                de_out[a * lp + l] = l_factor_[l] * (dprefactor * integral + prefactor * dintegral);
            }
        }
    }
}

void So3Calculator::row(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out) {
    row_impl<false>(batch, list, i, out, nullptr, nullptr);
}

void So3Calculator::row_with_gradients(const StructureBatch& batch, const NeighborList& list, std::int64_t i,
                                       double* out, RowGradients& rows, GradientResult& result) {
    row_impl<true>(batch, list, i, out, &rows, &result);
}

template <bool Gradients>
void So3Calculator::row_impl(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out,
                             RowGradients* rows, GradientResult* result) {
    std::fill(coeff_.begin(), coeff_.end(), Complex{});
    const std::int32_t zi = batch.numbers[i];
    const int lp = l_max_ + 1;
    const std::size_t radial_count = static_cast<std::size_t>(n_max_) * lp;
    if constexpr (Gradients) {
        kept_.clear();
        kept_radial_.clear();
        if (first_order_.empty()) {
            first_order_.assign(static_cast<std::size_t>(nodes_), 0.0);
            dbessel_.assign(bessel_.size(), 0.0);
        }
    }
    for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
        // One neighbour is Q·(l_max + 1) Bessel values and n_max·(l_max + 1) Q-point integrals:
        // a centre with thousands of neighbours takes long enough to be polled between them.
        poll_();
        const double r = std::sqrt(std::max(list.distances_squared[e], 0.0));
        // r > 0 drops the centre's own home image; its periodic images count.
        if (!(r > 0.0 && r < p_.cutoff)) continue;
        const std::int32_t zj = batch.numbers[list.neighbors[e]];
        double weight = static_cast<double>(zj);
        if (p_.weight_on && zj != zi) weight = -weight;
        if constexpr (Gradients) {
            kept_.push_back({list.neighbors[e], e, r});
            // 2·n_max·(l_max + 1) doubles per pair: a centre with very many neighbour images
            // (a small cell, a long cutoff) makes this the largest scratch of the call.
            const std::size_t needed = kept_radial_.size() + 2 * radial_count;
            if (needed > kept_radial_.capacity()) {
                require_allocatable(16.0 * static_cast<double>(needed),
                                    "PyXtal SO3 gradient scratch does not fit in memory, lower the cutoff");
                kept_radial_.reserve(2 * needed);
            }
            kept_radial_.resize(needed);
            double* e_out = kept_radial_.data() + kept_radial_.size() - 2 * radial_count;
            add_neighbor<true>(list.vectors[3 * e], list.vectors[3 * e + 1], list.vectors[3 * e + 2], r, weight,
                               e_out, e_out + radial_count);
        } else {
            add_neighbor<false>(list.vectors[3 * e], list.vectors[3 * e + 1], list.vectors[3 * e + 2], r, weight,
                                nullptr, nullptr);
        }
    }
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
    if constexpr (Gradients) row_gradients(list, i, *rows, *result);
}

void So3Calculator::row_gradients(const NeighborList& list, std::int64_t i, RowGradients& rows,
                                  GradientResult& result) {
    // c[n][l][m] = Σ_pairs e_nl(r)·Y_l^m(u), so with A[n][l] = Σ_m Re(Y_l^m·conj c[n][l][m]) and
    // B_k[n][l] = Σ_m Re(∂_k Y_l^m·conj c[n][l][m]) a pair changes p(n1, n2, l) by
    //   ∂p/∂v_k = u_k·(e'[n1]·A[n2] + e'[n2]·A[n1]) + e[n1]·B_k[n2] + e[n2]·B_k[n1]   (at l).
    // Y_l^m(u) = (S_l,+m + i·S_l,−m)/√2 for m > 0 from the real harmonics S (Y_l^0 = S_l0), and
    // Y_l^−m = (−1)^m conj(Y_l^m); the harmonics depend on v through u = v/r only:
    //   ∂Y/∂v = (∇S(u) − l·S(u)·u)/r   (S homogeneous of degree l).
    const int lp = l_max_ + 1;
    const std::size_t harmonics = static_cast<std::size_t>(lp) * lp;
    const std::size_t radial_count = static_cast<std::size_t>(n_max_) * lp;
    const std::int64_t width = static_cast<std::int64_t>(n_max_) * (n_max_ + 1) / 2 * lp;
    if (solid_.l_max() != l_max_ || solid_values_.empty()) {
        solid_.set_degree(l_max_);
        solid_values_.assign(4 * harmonics, 0.0);
        projection_.assign(4 * radial_count, 0.0);
        pair_derivative_.assign(static_cast<std::size_t>(3 * width), 0.0);
    }
    double* s = solid_values_.data();
    double* gs[3] = {s + harmonics, s + 2 * harmonics, s + 3 * harmonics};
    rows.begin_row(result, i);
    rows.atom(i);
    for (const KeptPair& pair : kept_) rows.atom(pair.neighbor);
    constexpr double kInverseSqrt2 = 0.7071067811865476;
    for (std::size_t t = 0; t < kept_.size(); ++t) {
        poll_();
        const KeptPair& pair = kept_[t];
        const double* v = &list.vectors[3 * pair.entry];
        const double r = pair.r;
        const double u[3] = {v[0] / r, v[1] / r, v[2] / r};
        solid_.evaluate_with_gradient(u[0], u[1], u[2], s, gs[0], gs[1], gs[2]);
        // A (projection_[0..]) and B_k (projection_[(k+1)·radial_count..]).
        std::fill(projection_.begin(), projection_.end(), 0.0);
        for (int l = 0; l < lp; ++l) {
            const int centre = l * l + l;
            for (int m = 0; m <= l; ++m) {
                // Y_l^m and its three derivatives; the −m partner contributes the same real part
                // (both Y and c obey X^−m = (−1)^m conj(X^m)), so m > 0 counts twice.
                Complex y, dy[3];
                if (m == 0) {
                    y = {s[centre], 0.0};
                    for (int k = 0; k < 3; ++k) dy[k] = {(gs[k][centre] - l * s[centre] * u[k]) / r, 0.0};
                } else {
                    const int cos_slot = centre - m, sin_slot = centre + m;
                    y = {kInverseSqrt2 * s[cos_slot], kInverseSqrt2 * s[sin_slot]};
                    for (int k = 0; k < 3; ++k) {
                        dy[k] = {kInverseSqrt2 * (gs[k][cos_slot] - l * s[cos_slot] * u[k]) / r,
                                 kInverseSqrt2 * (gs[k][sin_slot] - l * s[sin_slot] * u[k]) / r};
                    }
                }
                const double twice = m == 0 ? 1.0 : 2.0;
                for (int n = 0; n < n_max_; ++n) {
                    const Complex c = coeff_[static_cast<std::size_t>(n) * harmonics + centre + m];
                    const std::size_t slot = static_cast<std::size_t>(n) * lp + l;
                    projection_[slot] += twice * real_of_product_with_conj(y, c);
                    for (int k = 0; k < 3; ++k) {
                        projection_[(k + 1) * radial_count + slot] += twice * real_of_product_with_conj(dy[k], c);
                    }
                }
            }
        }
        const double* e = kept_radial_.data() + t * 2 * radial_count;
        const double* de = e + radial_count;
        const double* a = projection_.data();
        std::size_t column = 0;
        for (int n1 = 0; n1 < n_max_; ++n1) {
            for (int n2 = 0; n2 <= n1; ++n2) {
                for (int l = 0; l < lp; ++l, ++column) {
                    const std::size_t s1 = static_cast<std::size_t>(n1) * lp + l;
                    const std::size_t s2 = static_cast<std::size_t>(n2) * lp + l;
                    const double radial = de[s1] * a[s2] + de[s2] * a[s1];
                    for (int k = 0; k < 3; ++k) {
                        const double* b = a + (k + 1) * radial_count;
                        pair_derivative_[k * width + column] = u[k] * radial + (e[s1] * b[s2] + e[s2] * b[s1]);
                    }
                }
            }
        }
        rows.add_pair(i, pair.neighbor, v, 0, width, pair_derivative_.data());
    }
    rows.finish_row(result, i);
}

}  // namespace veltrane::pyxtal
