#include "descriptors/soap_turbo/soap_turbo_basis.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/dual_number.hpp"

namespace veltrane::soap_turbo {

namespace {

constexpr double kSqrtHalfPi = 1.2533141373155001;   // sqrt(pi / 2)
constexpr double kPiQuarter = 1.3313353638003897;    // pi^(1/4)
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtHalf = 0.7071067811865475;
constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoSqrtPi = 3.5449077018110318;    // 2 sqrt(pi)
constexpr double kSqrtTwoOverPi = 0.7978845608028654;  // sqrt(2 / pi)
constexpr int kMaxFunctions = 11;

// n_k = sqrt(2k + 7) for k = -3 .. kMaxFunctions-1, stored at k + 3: the norms of
// (1 - x)^(k+3) on [0, 1]. sqrt is correctly rounded, so n_-3 = 1, n_-2 = sqrt 3, n_-1 = sqrt 5.
struct Norms {
    double n[kMaxFunctions + 3];
    Norms() {
        for (int k = -3; k < kMaxFunctions; ++k) n[k + 3] = std::sqrt(2.0 * k + 7.0);
    }
};
const Norms kNorms;

// Moments J_k = n_k * integral_a^b (1 - x)^(k+3) exp(-(x - mu)^2 / (2h)) dx, k = 0 .. count-1,
// with v = mu - 1 and J_-3 the plain Gaussian integral over [a, b]. Integrating
// (1 - x)^(k+2) h dG/dx by parts gives
//   J_k = n_k [T_k + (k+2) h J_{k-2} / n_{k-2} - v J_{k-1} / n_{k-1} - U_k]
// with the boundary terms T_k = h (1-b)^(k+2) G(b) and U_k = h (1-a)^(k+2) G(a). The upward
// direction is stable while the Gaussian is narrow against the interval (h small); it is
// what limits alpha_max.
//
// T is double, or Dual for the derivative of the moments with respect to the neighbour's
// distance (through mu, h and the boundary terms): differentiating the recurrence term by term
// gives the derivatives' own recurrence, run alongside with the same operations on the values.
template <class T, class TFn, class UFn>
void moment_recurrence(int count, T h, T v, T j_minus3, TFn&& t_of, UFn&& u_of, T* out) {
    T j[kMaxFunctions + 3];
    j[0] = j_minus3;
    for (int k = -2; k < count; ++k) {
        const int i = k + 3;
        T bracket = t_of(k);
        if (k > -2) bracket = bracket + ((k + 2) * h * j[i - 2]) / kNorms.n[i - 2];
        bracket = bracket - (v * j[i - 1]) / kNorms.n[i - 1];
        bracket = bracket - u_of(k);
        j[i] = kNorms.n[i] * bracket;
    }
    for (int k = 0; k < count; ++k) out[k] = j[k + 3];
}

// Overlaps gamma_k = <phi_k|phi_G> of the polynomials with the Gaussian function on [0, 1].
// The boundary term at x = 1 survives only for k = -2 ((1 - x)^0 there).
void gaussian_overlaps(int polynomials, double sigma_g, double* out) {
    const double h = sigma_g * sigma_g;
    const double at_one = h * std::exp(-1.0 / (2.0 * h));
    const double j0 = kSqrtHalfPi * sigma_g * std::erf(1.0 / (kSqrt2 * sigma_g));
    moment_recurrence<double>(
        polynomials, h, -1.0, j0, [&](int k) { return k == -2 ? at_one : 0.0; }, [&](int) { return h; }, out);
    const double scale = kSqrt2 / (std::sqrt(sigma_g) * kPiQuarter);
    for (int k = 0; k < polynomials; ++k) out[k] = out[k] * scale;
}

// Smearing factors E_l = exp(-beta) i_l(beta), beta = x^2, l = 0 .. lmax: closed forms for
// l = 0, 1, the upward recurrence i_l = i_{l-2} - (2l - 1)/beta i_{l-1} above, and the leading
// series term beta^l/(2l+1)!! where the recurrence would cancel catastrophically (small beta,
// high l). `closed` is scratch of lmax + 1 values. T is double, or Dual for d/dr.
template <class T>
void smearing_factors(int lmax, const T& x, T* closed, T* smearing) {
    using std::exp;
    using std::fabs;
    const T beta = x * x;
    T g0 = 1.0, g1 = 0.0;
    if (value(x) > 0.0) {
        const T e2 = exp(-2.0 * beta);
        g0 = fabs((1.0 - e2) / (2.0 * beta));
        g1 = fabs(((beta + 1.0) * e2 + beta - 1.0) / (2.0 * beta * beta));
    }
    closed[0] = g0;
    smearing[0] = value(x) < 1e-7 ? 1.0 - beta : g0;
    if (lmax >= 1) {
        closed[1] = g1;
        smearing[1] = value(beta) / 1000.0 < 1e-7 ? (beta - beta * beta) / 3.0 : g1;
    }
    T beta_l = beta;
    double double_factorial = 3.0;
    for (int l = 2; l <= lmax; ++l) {
        beta_l = beta_l * beta;
        double_factorial = double_factorial * (2.0 * l + 1.0);
        const T series = beta_l / double_factorial;
        if (value(series) * l < 1e-7) {
            smearing[l] = series;
        } else {
            smearing[l] = fabs(closed[l - 2] - closed[l - 1] * (2.0 * l - 1.0) / beta);
        }
        closed[l] = smearing[l];
    }
}

}  // namespace

SoapTurboBasis build_soap_turbo_basis(std::int32_t alpha_max, bool gaussian, double sigma_g) {
    SoapTurboBasis b;
    b.alpha_max = alpha_max;
    b.gaussian = gaussian;
    b.sigma_g = sigma_g;
    const int a = alpha_max;
    const int p = gaussian ? a - 1 : a;
    SquareMatrix s;
    s.size = a;
    s.values.assign(static_cast<std::size_t>(a) * a, 0.0);
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) {
            s.values[i * a + j] = i == j ? 1.0 : std::sqrt((2.0 * i + 7.0) * (2.0 * j + 7.0)) / (i + j + 7.0);
        }
    }
    if (gaussian) {
        b.gamma.assign(a, 1.0);
        gaussian_overlaps(p, sigma_g, b.gamma.data());
        s.values[(a - 1) * a + (a - 1)] = 1.0;
        for (int k = 0; k < p; ++k) {
            s.values[k * a + (a - 1)] = b.gamma[k];
            s.values[(a - 1) * a + k] = b.gamma[k];
        }
    }
    b.w = overlap_inverse_sqrt(s);
    return b;
}

SoapTurboExpansion::SoapTurboExpansion(const SoapTurboOptions& o)
    : l_max_(o.l_max), r_h_(o.rcut_hard), d_(o.rcut_soft / o.rcut_hard), nf_(o.nf),
      enhancement_(o.radial_enhancement) {
    species_.resize(o.species.size());
    for (std::size_t s = 0; s < o.species.size(); ++s) {
        Species& sp = species_[s];
        sp.first = total_;
        total_ += o.alpha_max[s];
        sp.sigma_r = o.atom_sigma_r[s];
        sp.sigma_r_scaling = o.atom_sigma_r_scaling[s];
        sp.sigma_t = o.atom_sigma_t[s];
        sp.sigma_t_scaling = o.atom_sigma_t_scaling[s];
        sp.amplitude_scaling = o.amplitude_scaling[s];
        sp.central_weight = o.central_weight[s];
        sp.basis = build_soap_turbo_basis(o.alpha_max[s], o.basis == 1, o.atom_sigma_r[s] / o.rcut_hard);
    }
    const int lw = l_max_ + 1;
    norm_lm_.assign(static_cast<std::size_t>(lw) * (lw + 1) / 2, 0.0);
    for (int l = 0; l <= l_max_; ++l) {
        for (int m = 0; m <= l; ++m) {
            // (l-m)!/(l+m)! as the reciprocal of the product (l-m+1) ... (l+m): below 41! for
            // every degree in use, so exact to rounding.
            double product = 1.0;
            for (int k = l - m + 1; k <= l + m; ++k) product *= k;
            norm_lm_[l * (l + 1) / 2 + m] = std::sqrt((2.0 * l + 1.0) / kFourPi / product);
        }
    }
    radial_.assign(kMaxFunctions, 0.0);
    for (const Species& sp : species_) widest_ = std::max(widest_, static_cast<std::int64_t>(sp.basis.alpha_max));
    legendre_.assign(norm_lm_.size(), 0.0);
    smearing_.assign(lw, 0.0);
    closed_.assign(lw, 0.0);
    cos_m_.assign(lw, 0.0);
    sin_m_.assign(lw, 0.0);
    angular_re_.assign(norm_lm_.size(), 0.0);
    angular_im_.assign(norm_lm_.size(), 0.0);
}

void SoapTurboExpansion::prepare_derivatives() {
    const int lw = l_max_ + 1;
    ylm_.set_degree(l_max_);
    solid_.assign(static_cast<std::size_t>(4 * lw * lw), 0.0);
    dual_closed_.assign(static_cast<std::size_t>(lw), Dual{});
    dual_smearing_.assign(static_cast<std::size_t>(lw), Dual{});
}

Coefficients SoapTurboExpansion::make_coefficients() const {
    Coefficients c;
    c.lm_count = static_cast<std::int64_t>(norm_lm_.size());
    c.re.assign(static_cast<std::size_t>(total_ * c.lm_count), 0.0);
    c.im.assign(c.re.size(), 0.0);
    return c;
}

template <class T>
bool SoapTurboExpansion::radial(const Species& sp, T r, bool centre, T* out) const {
    using std::erf;
    using std::exp;
    using std::pow;
    using std::sqrt;
    const SoapTurboBasis& b = sp.basis;
    if (centre && b.gaussian) return false;  // the central Gaussian term stands for it
    const T rt = r / r_h_;
    const T sigma = sp.sigma_r_scaling * rt + sp.sigma_r / r_h_;
    T g = 1.0 / sigma;
    if (sp.amplitude_scaling != 0.0) {
        // Smooth decay 1 - 3x^2 + 2x^3 (value 1 and slope 0 at the centre, 0 with slope 0 at
        // r_h), raised to the species' exponent.
        const T decay = (1.0 - 3.0 * (rt * rt)) + 2.0 * (rt * rt * rt);
        if (value(decay) <= 1e-10) return false;
        g = g * pow(decay, sp.amplitude_scaling);
    }
    if (centre) g = g * sp.central_weight;
    if (enhancement_ == 1) {
        g = g * (kSqrtTwoOverPi * sigma + rt);
    } else if (enhancement_ == 2) {
        g = g * ((2.0 * kSqrtTwoOverPi * sigma * rt + rt * rt) + sigma * sigma);
    }
    if (value(g) == 0.0) return false;

    const int a = b.alpha_max;
    const int p = b.gaussian ? a - 1 : a;
    const double d = d_;
    const double o = 1.0 - d;
    const T h = sigma * sigma;
    const T root2_sigma = kSqrt2 * sigma;
    T moments[kMaxFunctions], soft[kMaxFunctions], q[kMaxFunctions];

    // Hard region [0, d]: the Gaussian itself.
    {
        const T u = h * exp(-(rt * rt) / (2.0 * h));
        // Boundary term at x = d. With d = 1 only k = -2 keeps one ((1 - x)^0 = 1 there); the
        // h/o form below would be 0/0.
        const T at_d = exp(-((d - rt) * (d - rt)) / (2.0 * h));
        const T t = d != 1.0 ? (h / o) * at_d : T(0.0);
        const T t_minus2 = d != 1.0 ? t * o : h * at_d;
        const T j0 = kSqrtHalfPi * sigma * (erf((d - rt) / root2_sigma) - erf(-rt / root2_sigma));
        double o_power = o;  // o^(k+3), starting at k = -2
        moment_recurrence<T>(
            p, h, rt - 1.0, j0,
            [&](int k) -> T {
                if (k == -2) return t_minus2;
                o_power = o_power * o;
                return t * o_power;
            },
            [&](int) { return u; }, moments);
    }

    // Soft region [d, 1]: Gaussian times the filter exp(-(x - d)^2 / (2 (o/nf)^2)), itself a
    // Gaussian of centre C and width B with weight w_s. Neglected when the atom lies more than
    // four widths inside the soft radius.
    T w_s = 0.0;
    if (d != 1.0 && value(d - rt) < value(4.0 * sigma)) {
        const double filter2 = (o * o) / (nf_ * nf_);
        const T big_r = h + filter2;
        w_s = exp(-((d - rt) * (d - rt)) / (2.0 * big_r));
        if (value(w_s) != 0.0 && p >= 1) {
            const T c = (h * d + filter2 * rt) / big_r;
            const T width = o * sigma / (nf_ * sqrt(big_r));
            const T b2 = width * width;
            const T e = b2 * exp(-((d - c) * (d - c)) / (2.0 * b2));
            // Boundary term at x = 1, present for k = -2 only.
            const T at_one = b2 * exp(-((1.0 - c) * (1.0 - c)) / (2.0 * b2));
            const T root2_b = kSqrt2 * width;
            const T j0 = kSqrtHalfPi * width * (erf((1.0 - c) / root2_b) - erf((d - c) / root2_b));
            double o_power = 1.0;  // o^(k+2), starting at k = -2
            moment_recurrence<T>(
                p, b2, c - 1.0, j0, [&](int k) -> T { return k == -2 ? at_one : T(0.0); },
                [&](int k) -> T {
                    if (k > -2) o_power = o_power * o;
                    return e * o_power;
                },
                soft);
        } else {
            w_s = 0.0;
        }
    }
    for (int k = 0; k < p; ++k) q[k] = (moments[k] + (value(w_s) != 0.0 ? w_s * soft[k] : T(0.0))) * g;

    if (b.gaussian) {
        // <phi_G|Gaussian of width sigma at rt> over [0, inf): a Gaussian of width
        // sigma sigma_g / h_g centred at rt sigma_g^2 / h_g^2, times exp(-rt^2 / (2 h_g^2)).
        const double sg = b.sigma_g;
        const T hg = sqrt(sg * sg + sigma * sigma);
        q[a - 1] = g * std::sqrt(2.0 / sg) * kSqrtHalfPi * sigma * sg / hg * exp(-(rt * rt) / (2.0 * hg * hg)) *
                   (erf(rt * sg / (sigma * hg * kSqrt2)) + 1.0) / kPiQuarter;
    }
    const double root_rh = std::sqrt(r_h_);
    const double* w = b.w.values.data();
    for (int i = 0; i < a; ++i) {
        T sum = 0.0;
        for (int k = 0; k < a; ++k) sum = sum + w[i * a + k] * q[k];
        out[i] = root_rh * sum;
    }
    return true;
}

void SoapTurboExpansion::angular(const Species& sp, const double* v, double r) {
    const int lmax = l_max_;
    const double sigma_t = sp.sigma_t_scaling * r + sp.sigma_t;
    const double x = r / sigma_t;

    // Direction: cos(theta) from z; e^(i m phi) by repeated multiplication with
    // e^(i phi) = (v_x + i v_y) / rho.
    double cos_t = 1.0;
    double cos_p = 1.0, sin_p = 0.0;
    if (!(r < 1e-14)) {
        cos_t = std::clamp(v[2] / r, -1.0, 1.0);
        const double rho = std::hypot(v[0], v[1]);
        if (rho > 0.0) {
            cos_p = v[0] / rho;
            sin_p = v[1] / rho;
        }
    }
    const double sin_t = std::sqrt(std::max(0.0, 1.0 - cos_t * cos_t));
    cos_m_[0] = 1.0;
    sin_m_[0] = 0.0;
    for (int m = 1; m <= lmax; ++m) {
        cos_m_[m] = cos_m_[m - 1] * cos_p - sin_m_[m - 1] * sin_p;
        sin_m_[m] = sin_m_[m - 1] * cos_p + cos_m_[m - 1] * sin_p;
    }

    smearing_factors<double>(lmax, x, closed_.data(), smearing_.data());

    // Associated Legendre functions with the Condon-Shortley phase, upward in l per order m.
    double pmm = 1.0;
    for (int m = 0; m <= lmax; ++m) {
        if (m > 0) pmm = -pmm * (2.0 * m - 1.0) * sin_t;
        legendre_[m * (m + 1) / 2 + m] = pmm;
        if (m + 1 <= lmax) legendre_[(m + 1) * (m + 2) / 2 + m] = (2.0 * m + 1.0) * cos_t * pmm;
        for (int l = m + 2; l <= lmax; ++l) {
            legendre_[l * (l + 1) / 2 + m] = ((2.0 * l - 1.0) * cos_t * legendre_[(l - 1) * l / 2 + m] -
                                              (l + m - 1.0) * legendre_[(l - 2) * (l - 1) / 2 + m]) /
                                             (l - m);
        }
    }

    const double k_factor = (r_h_ * r_h_) / (sigma_t * sigma_t);
    for (int l = 0; l <= lmax; ++l) {
        for (int m = 0; m <= l; ++m) {
            const int lm = l * (l + 1) / 2 + m;
            const double common = norm_lm_[lm] * k_factor * legendre_[lm] * smearing_[l];
            angular_re_[lm] = common * cos_m_[m];
            angular_im_[lm] = -(common * sin_m_[m]);
        }
    }
}

void SoapTurboExpansion::angular_derivative(const Species& sp, const double* v, double r, double* record) {
    const int lmax = l_max_;
    const std::int64_t lmc = static_cast<std::int64_t>(norm_lm_.size());
    double* re = record + 2 * widest_;
    double* im = re + lmc;
    double* d_re = im + lmc;
    double* d_im = d_re + 3 * lmc;
    std::copy(angular_re_.begin(), angular_re_.end(), re);
    std::copy(angular_im_.begin(), angular_im_.end(), im);
    if (r < 1e-14) {
        // An atom on top of the centre has no direction; its contribution is flat there.
        std::fill(d_re, d_re + 6 * lmc, 0.0);
        return;
    }
    // A_lm = F_l(r) N_lm P_l^m(cos t) e^(-i m phi) with F_l = K E_l: the radial factor by
    // forward differentiation of its own formulas, the direction through the real solid
    // harmonics S (N P cos(m phi) = S_l,+m / sqrt 2, N P sin(m phi) = S_l,-m / sqrt 2, S_l0 at
    // m = 0), whose derivative along v at the unit vector u is (grad S(u) - l S(u) u) / r.
    const Dual rd(r, 1.0);
    const Dual sigma_t = sp.sigma_t_scaling * rd + sp.sigma_t;
    const Dual x = rd / sigma_t;
    smearing_factors<Dual>(lmax, x, dual_closed_.data(), dual_smearing_.data());
    const Dual k_factor = (r_h_ * r_h_) / (sigma_t * sigma_t);
    const double u[3] = {v[0] / r, v[1] / r, v[2] / r};
    const std::int64_t stride = static_cast<std::int64_t>(lmax + 1) * (lmax + 1);
    double* sh = solid_.data();
    ylm_.evaluate_with_gradient(u[0], u[1], u[2], sh, sh + stride, sh + 2 * stride, sh + 3 * stride);
    for (int l = 0; l <= lmax; ++l) {
        const Dual f = k_factor * dual_smearing_[l];
        const int centre_slot = l * l + l;
        for (int m = 0; m <= l; ++m) {
            const int lm = l * (l + 1) / 2 + m;
            const double scale = m == 0 ? 1.0 : kSqrtHalf;
            const int slot_c = centre_slot - m, slot_s = centre_slot + m;
            const double yc = scale * sh[slot_c];
            const double ys = m == 0 ? 0.0 : scale * sh[slot_s];
            for (int dir = 0; dir < 3; ++dir) {
                const double* grad = sh + (dir + 1) * stride;
                const double dyc = scale * (grad[slot_c] - l * sh[slot_c] * u[dir]) / r;
                const double dys = m == 0 ? 0.0 : scale * (grad[slot_s] - l * sh[slot_s] * u[dir]) / r;
                d_re[dir * lmc + lm] = f.d * u[dir] * yc + f.v * dyc;
                d_im[dir * lmc + lm] = -(f.d * u[dir] * ys + f.v * dys);
            }
        }
    }
}

bool SoapTurboExpansion::radial_with_derivative(std::size_t s, double r, double* values, double* derivatives) const {
    const Species& sp = species_[s];
    Dual out[kMaxFunctions];
    if (r >= r_h_ || !radial<Dual>(sp, Dual(r, 1.0), false, out)) return false;
    for (int i = 0; i < sp.basis.alpha_max; ++i) {
        values[i] = out[i].v;
        derivatives[i] = out[i].d;
    }
    return true;
}

bool SoapTurboExpansion::add_neighbor(Coefficients& c, std::size_t s, const double* v, bool centre, double r,
                                      double* record) {
    if (r >= r_h_) return false;
    const Species& sp = species_[s];
    if (record == nullptr) {
        if (!radial<double>(sp, r, centre, radial_.data())) return false;  // a vanishing radial part adds exact zeros
        angular(sp, v, r);
    } else {
        // Same values (the value half of every Dual operation is the double operation), and
        // dR_i/dr into the record.
        Dual values[kMaxFunctions];
        if (!radial<Dual>(sp, Dual(r, 1.0), centre, values)) return false;
        for (int i = 0; i < sp.basis.alpha_max; ++i) {
            radial_[i] = values[i].v;
            record[i] = values[i].v;
            record[widest_ + i] = values[i].d;
        }
        angular(sp, v, r);
        angular_derivative(sp, v, r, record);
    }
    const std::int64_t lmc = c.lm_count;
    for (int i = 0; i < sp.basis.alpha_max; ++i) {
        const double f = kFourPi * radial_[i];
        double* re = c.re.data() + (sp.first + i) * lmc;
        double* im = c.im.data() + (sp.first + i) * lmc;
        for (std::int64_t lm = 0; lm < lmc; ++lm) {
            re[lm] += f * angular_re_[lm];
            im[lm] += f * angular_im_[lm];
        }
    }
    return true;
}

void SoapTurboExpansion::add_central_gaussian(Coefficients& c, std::size_t s) const {
    const Species& sp = species_[s];
    const SoapTurboBasis& b = sp.basis;
    if (!b.gaussian || sp.central_weight == 0.0) return;
    // Amplitude of a centred Gaussian of width sigma_r projected on phi_G (radial enhancement
    // evaluated at r = 0), times the l = 0 angular factor sqrt(4 pi) r_h^2 / sigma_t^2; its
    // projections on the polynomials are those on phi_G times gamma_k.
    double enhancement = 1.0;
    if (enhancement_ == 1) enhancement = sp.sigma_r * kSqrtTwoOverPi / r_h_;
    if (enhancement_ == 2) enhancement = sp.sigma_r * sp.sigma_r / (r_h_ * r_h_);
    const double dd = enhancement * sp.central_weight * kTwoSqrtPi * kPiQuarter;
    const double amplitude = r_h_ * r_h_ * r_h_ * std::sqrt(sp.sigma_r / 2.0) * dd / (sp.sigma_r * (sp.sigma_t * sp.sigma_t));
    const int a = b.alpha_max;
    for (int i = 0; i < a; ++i) {
        double sum = 0.0;
        for (int k = 0; k < a; ++k) sum += b.w.values[i * a + k] * b.gamma[k];
        c.re[(sp.first + i) * c.lm_count] += amplitude * sum;
    }
}

}  // namespace veltrane::soap_turbo
