#include "descriptors/soap/soap_expansion.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"
#include "numerics/vector_lanes.hpp"
#include "numerics/vector_math.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Lane vectors (32 bytes) pass only between always-inlined helpers of this file; GCC's note
// that such values change the calling convention without AVX does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace veltrane::soap {

namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The expansion kernels and the power spectrum are built twice on x86-64 with GCC, for the
// baseline instruction set and for AVX2 (function_clones.hpp): the same IEEE operations in the
// same order, so the same bits; AVX2 processes four doubles per instruction instead of two.

std::atomic<bool> scalar_kernel{false};

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

SoapTables build_soap_tables(const SoapOptions& o) {
    SoapTables t;
    const int n = o.n_max;
    const int lmax = o.l_max;
    t.n_species = static_cast<int>(o.species.size());
    t.n_max = n;
    t.l_max = lmax;
    t.lm_count = (lmax + 1) * (lmax + 1);
    t.channels = o.compression == 1 ? 1 : t.n_species;
    t.kappa = 1.0 / (2.0 * (o.sigma * o.sigma));
    t.power_prefactor.resize(lmax + 1);
    for (int l = 0; l <= lmax; ++l) {
        t.power_prefactor[l] = 3.141592653589793 * std::sqrt(8.0 / (2.0 * l + 1.0));
    }
    t.harmonics.set_degree(lmax);
    t.n_lanes = static_cast<int>(round_up_to_lanes(static_cast<std::size_t>(n)));
    const double kappa = t.kappa;
    if (o.radial_basis == 0) {
        // Projection of a Gaussian of width sigma at distance r on r^l exp(-alpha r^2) Y_lm:
        // the angular part leaves kappa^l r^l (kappa + alpha)^-(l + 3/2) exp(-B r^2) up to the
        // constant pi sqrt(pi), with B = alpha kappa / (kappa + alpha).
        t.gto_a.resize(static_cast<std::size_t>(lmax + 1) * n);
        t.gto_b.resize(t.gto_a.size());
        double kappa_l = 1.0;
        for (int l = 0; l <= lmax; ++l) {
            for (int k = 0; k < n; ++k) {
                const double alpha = o.alphas[static_cast<std::size_t>(l) * n + k];
                t.gto_a[l * n + k] = kappa_l * std::pow(kappa + alpha, -(l + 1.5));
                t.gto_b[l * n + k] = alpha * kappa / (kappa + alpha);
            }
            kappa_l *= kappa;
        }
        // Distinct exponents B, compared bit for bit, and the slot of each entry.
        std::unordered_map<std::uint64_t, int> seen;
        t.gto_b_slot.resize(t.gto_b.size());
        for (std::size_t i = 0; i < t.gto_b.size(); ++i) {
            auto [it, inserted] = seen.emplace(bits_of(t.gto_b[i]), static_cast<int>(t.gto_b_unique.size()));
            if (inserted) t.gto_b_unique.push_back(t.gto_b[i]);
            t.gto_b_slot[i] = it->second;
        }
        t.gto_shared_exponents = t.gto_b_unique.size() == static_cast<std::size_t>(n);
        t.gto_a_lanes.assign(static_cast<std::size_t>(lmax + 1) * t.n_lanes, 0.0);
        for (int l = 0; l <= lmax; ++l) {
            for (int k = 0; k < n; ++k) {
                t.gto_shared_exponents = t.gto_shared_exponents && t.gto_b_slot[l * n + k] == k;
                t.gto_a_lanes[static_cast<std::size_t>(l) * t.n_lanes + k] = t.gto_a[l * n + k];
            }
        }
        t.scaled_betas_t.assign(static_cast<std::size_t>(lmax + 1) * n * t.n_lanes, 0.0);
        for (int l = 0; l <= lmax; ++l) {
            for (int k = 0; k < n; ++k) {
                for (int kp = 0; kp < n; ++kp) {
                    const std::size_t from = (static_cast<std::size_t>(l) * n + k) * n + kp;
                    const std::size_t to = (static_cast<std::size_t>(l) * n + kp) * t.n_lanes + k;
                    t.scaled_betas_t[to] = SoapTables::pi_sqrt_pi * o.betas[from];
                }
            }
        }
        t.identity = {0.0, o.sigma, double(lmax), double(n)};
        t.identity.insert(t.identity.end(), o.alphas.begin(), o.alphas.end());
    } else {
        const int g = static_cast<int>(o.radial_grid.size());
        t.grid_size = g;
        t.grid_lanes = static_cast<int>(round_up_to_lanes(static_cast<std::size_t>(g)));
        t.grid = o.radial_grid;
        t.weights_r2.resize(g);
        t.quadrature.assign(static_cast<std::size_t>(g) * t.n_lanes, 0.0);
        for (int k = 0; k < g; ++k) {
            const double r = o.radial_grid[k];
            t.weights_r2[k] = o.radial_weights[k] * (r * r);
            for (int i = 0; i < n; ++i) {
                t.quadrature[static_cast<std::size_t>(k) * t.n_lanes + i] =
                    t.weights_r2[k] * o.radial_values[static_cast<std::size_t>(i) * g + k];
            }
        }
        t.identity = {1.0, o.sigma, double(lmax), double(g)};
        t.identity.insert(t.identity.end(), o.radial_grid.begin(), o.radial_grid.end());
    }
    t.feature_count = soap_feature_count(o);
    return t;
}

SoapWorkspace& soap_thread_workspace() {
    thread_local SoapWorkspace workspace;
    return workspace;
}

SoapWorkspace& soap_one_structure_workspace() {
    thread_local SoapWorkspace workspace;
    workspace.gto_memo.forget();
    workspace.grid_memo.forget();
    return workspace;
}

namespace {

// x[i] <- exp(x[i]) for i < count: the exponentials of the radial functions, all in one place,
// four at a time. The vector exponential is within one ulp of the exact value over the whole
// double range (subnormal and zero results included) and gives every value the same bits
// whether it is computed in a lane or alone, so the results do not depend on where a value
// falls among the lanes.
[[gnu::always_inline]] inline void exp_each(double* x, int count) {
    int i = 0;
    for (; i + lane_count <= count; i += lane_count) store_lanes(x + i, vector_math::exp(load_lanes(x + i)));
    for (; i < count; ++i) x[i] = vector_math::exp(x[i]);
}

// Radial factors A_ln exp(-B_ln r^2) of the Gaussian-type basis, (L+1) rows of n_lanes values
// (index l*n_lanes + n, the lanes past N zero). Equal exponents (bases usually share alpha_n
// across l) are evaluated once: exp is deterministic, so the values are the same bits as one
// exp per entry. `scratch` holds the distinct exponents' values, padded to whole lanes.
VELTRANE_AVX2_CLONES
void gto_radial(const SoapTables& t, double r2, double* out, double* scratch) {
    const std::size_t unique = t.gto_b_unique.size();
    for (std::size_t u = 0; u < unique; ++u) scratch[u] = -t.gto_b_unique[u] * r2;
    exp_each(scratch, static_cast<int>(unique));
    const int n = t.n_max;
    const int nl = t.n_lanes;
    if (t.gto_shared_exponents) {
        // exp(-B_n r^2) is the n-th distinct value: each row is one product per lane, A_ln times
        // it (the zero lanes of A and of the padded scratch give +0, as below).
        for (int k = n; k < nl; ++k) scratch[k] = 0.0;
        const double* a = t.gto_a_lanes.data();
        for (int l = 0; l <= t.l_max; ++l) {
            for (int k = 0; k < nl; k += lane_count) {
                store_lanes(out + l * nl + k, load_lanes(a + l * nl + k) * load_lanes(scratch + k));
            }
        }
        return;
    }
    for (int l = 0; l <= t.l_max; ++l) {
        for (int k = 0; k < n; ++k) out[l * nl + k] = t.gto_a[l * n + k] * scratch[t.gto_b_slot[l * n + k]];
        for (int k = n; k < nl; ++k) out[l * nl + k] = 0.0;
    }
}

// I_l(r_k, r) = exp(-(r_k^2 + r^2) kappa) i_l(2 r_k r kappa) on every grid radius, lmax+1 rows of
// grid_lanes values (index l*grid_lanes + k, the lanes past G zero): the angular integral of a
// Gaussian at distance r against Y_lm on the sphere of radius r_k, by the upward recurrence of
// the modified spherical Bessel functions (clamped at zero, where cancellation would make a
// tiny value negative). `scratch` holds 3 grid_lanes values.
//
// Every step runs across the grid, radius by radius independently, four radii at a time; each
// value is formed by the same operations as a point-by-point evaluation.
VELTRANE_AVX2_CLONES
void grid_radial(const SoapTables& t, double r, double* out, double* scratch, int lmax) {
    const int g = t.grid_size;
    const int gl = t.grid_lanes;
    const double kappa = t.kappa;
    const double* grid = t.grid.data();
    for (int l = 0; l <= lmax; ++l) {
        for (int k = g; k < gl; ++k) out[l * gl + k] = 0.0;
    }
    if (r <= 1e-14) {
        // Neighbour at the centre: only the isotropic part survives.
        for (int k = 0; k < g; ++k) {
            const double rk = grid[k];
            out[k] = -(rk * rk) * kappa;
            for (int l = 1; l <= lmax; ++l) out[l * gl + k] = 0.0;
        }
        exp_each(out, g);
        return;
    }
    double* f = scratch;           // 0.25 / (r_k r kappa)
    double* em = scratch + gl;     // exp(-(r_k - r)^2 kappa)
    double* ep = scratch + 2 * gl;  // exp(-(r_k + r)^2 kappa)
    for (int k = 0; k < g; ++k) {
        const double rk = grid[k];
        const double dm = rk - r;
        const double dp = rk + r;
        em[k] = -(dm * dm) * kappa;
        ep[k] = -(dp * dp) * kappa;
        f[k] = 0.25 / (rk * r * kappa);
    }
    exp_each(em, g);
    exp_each(ep, g);
    // I_0 and I_1 four radii at a time, I_1 written to its row when the basis has one (else into
    // ep's place, unused); the lanes past G see zeros and give zeros. A grid radius +-0 (or a product
    // that underflows) makes the factor infinite (fk - fk is then NaN, not 0): there the limit
    // of vanishing Bessel argument, i_0 -> 1 and i_l -> 0, replaces 0 * infinity. The point
    // carries the quadrature weight r_k^2 = 0, so it contributes nothing either way.
    for (int k = g; k < gl; ++k) f[k] = em[k] = ep[k] = 0.0;
    const Lanes4 zero = splat_lanes(0.0);
    auto finite_lanes = zero == zero;  // all true
    double* first = lmax >= 1 ? out + gl : ep;
    for (int k = 0; k < gl; k += lane_count) {
        const Lanes4 fk = load_lanes(f + k);
        const Lanes4 e_minus = load_lanes(em + k), e_plus = load_lanes(ep + k);
        const auto finite = fk - fk == zero;
        const Lanes4 i0 = (e_minus - e_plus) * fk;
        const Lanes4 i1 = ((e_minus + e_plus) - 2.0 * i0) * fk;
        store_lanes(out + k, finite ? i0 : e_minus);
        store_lanes(first + k, finite ? i1 : zero);
        store_lanes(f + k, finite ? fk : zero);
        finite_lanes &= finite;
    }
    const bool limit_points = !(finite_lanes[0] && finite_lanes[1] && finite_lanes[2] && finite_lanes[3]);
    // Degree by degree, four radii at a time (the lanes past G stay zero).
    for (int l = 2; l <= lmax; ++l) {
        const double c = 4.0 * l - 2.0;
        const double* i2 = out + (l - 2) * gl;
        const double* i1 = out + (l - 1) * gl;
        double* il = out + l * gl;
        for (int k = 0; k < gl; k += lane_count) {
            const Lanes4 v = load_lanes(i2 + k) - c * load_lanes(f + k) * load_lanes(i1 + k);
            store_lanes(il + k, v > zero ? v : zero);
        }
    }
    if (limit_points) {
        for (int k = 0; k < g; ++k) {
            if (f[k] != 0.0) continue;
            for (int l = 1; l <= lmax; ++l) out[l * gl + k] = 0.0;
        }
    }
}

double neighbour_weight(const SoapOptions& o, double r, bool self, int species) {
    double g = 1.0;
    if (o.weighting_has_function) {
        const double u = r / o.weighting_r0;
        switch (o.weighting_function) {
            case 1:
                // Smooth polynomial switch from 1 at the centre to 0 at r0.
                g = r <= o.weighting_r0
                        ? o.weighting_c * std::pow(1.0 + 2.0 * (u * u * u) - 3.0 * (u * u), o.weighting_m)
                        : 0.0;
                break;
            case 2:
                g = o.weighting_c / (o.weighting_d + std::pow(u, o.weighting_m));
                break;
            case 3:
                g = o.weighting_c / (o.weighting_d + std::exp(-u));
                break;
            default:
                throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    if (self && o.weighting_has_w0) g = o.weighting_w0;
    if (!o.species_weights.empty()) g *= o.species_weights[species];
    return g;
}

// d g / d r of a neighbour at distance r > 0 that is not the centre's own entry (the weight w0
// of that entry is a constant): the derivative of the radial weighting, times the species weight.
double neighbour_weight_derivative(const SoapOptions& o, double r, int species) {
    double dg = 0.0;
    if (o.weighting_has_function) {
        const double r0 = o.weighting_r0;
        const double u = r / r0;
        switch (o.weighting_function) {
            case 1: {
                // c s^m with s = 1 + 2u^3 - 3u^2: ds/du = 6u(u - 1), zero at both ends.
                if (r > r0) break;
                const double base = 1.0 + 2.0 * (u * u * u) - 3.0 * (u * u);
                const double ds = 6.0 * u * (u - 1.0);
                dg = ds == 0.0 ? 0.0 : o.weighting_c * o.weighting_m * std::pow(base, o.weighting_m - 1.0) * ds / r0;
                break;
            }
            case 2: {
                // c / (d + u^m)
                const double q = o.weighting_d + std::pow(u, o.weighting_m);
                dg = -o.weighting_c * o.weighting_m * std::pow(u, o.weighting_m - 1.0) / (q * q) / r0;
                break;
            }
            case 3: {
                // c / (d + exp(-u))
                const double e = std::exp(-u);
                const double q = o.weighting_d + e;
                dg = o.weighting_c * e / (q * q) / r0;
                break;
            }
            default:
                throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    if (!o.species_weights.empty()) dg *= o.species_weights[species];
    return dg;
}

// One neighbour adds rho_ln(r) S_lm(v) to the coefficients c_lmn of its channel, S_lm the solid
// harmonics (r^l Y_lm) and rho_ln the radial factor after the basis transform:
//   Gaussian-type:  rho_ln = sum_n' pi sqrt(pi) beta[l][n][n'] g A_ln' exp(-B_ln' r^2)
//   polynomial:     rho_ln = 4 pi g r^-l sum_k T[k][n] I_l(r_k, r)
// so  d c_lmn / d v = rho'_ln(r) (v / r) S_lm(v) + rho_ln(r) grad S_lm(v).
// Here rho (first (L+1) x N values of `rho`) and rho' (the next) are formed.
//
// Gaussian-type: d/dr [g A exp(-B r^2)] = (g' - 2 B r g) A exp(-B r^2); `radial` is the row
// A_ln exp(-B_ln r^2) (index l*n_lanes + n) the value path read.
[[gnu::always_inline]] inline void gto_rho(const SoapTables& t, double r, double g, double dg, const double* radial, double* rho) {
    const int n = t.n_max;
    const int nl = t.n_lanes;
    double* drho = rho + static_cast<std::size_t>(t.l_max + 1) * n;
    for (int l = 0; l <= t.l_max; ++l) {
        double* rl = rho + l * n;
        double* dl = drho + l * n;
        std::fill(rl, rl + n, 0.0);
        std::fill(dl, dl + n, 0.0);
        for (int kp = 0; kp < n; ++kp) {
            const double value = radial[l * nl + kp];
            const double gr = g * value;
            const double dgr = (dg - 2.0 * t.gto_b[l * n + kp] * r * g) * value;
            const double* beta = &t.scaled_betas_t[(static_cast<std::size_t>(l) * n + kp) * nl];
            for (int k = 0; k < n; ++k) {
                rl[k] += beta[k] * gr;
                dl[k] += beta[k] * dgr;
            }
        }
    }
}

// Polynomial: with i_l'(x) = i_(l+1)(x) + (l/x) i_l(x) the r^-l of the amplitude cancels the
// l/r of the Bessel derivative:  d/dr [r^-l I_l(r_k, r)] = 2 kappa r^-l (r_k I_(l+1) - r I_l),
// the derivative of the Gaussian's angular projection on each sphere of the quadrature grid
// (the grid itself does not move). I_l up to degree L + 1 are formed here for this neighbour.
VELTRANE_AVX2_CLONES
void grid_rho(const SoapTables& t, double r, double g, double dg, SoapWorkspace& ws, double* rho) {
    const int n = t.n_max;
    const int nl = t.n_lanes;
    const int g_size = t.grid_size;
    const int gl = t.grid_lanes;
    const int lmax = t.l_max;
    grid_radial(t, r, ws.pair_radial.data(), ws.grid_factor.data(), lmax + 1);
    const double* radial = ws.pair_radial.data();
    double* drho = rho + static_cast<std::size_t>(lmax + 1) * n;
    const double inv_r = 1.0 / r;
    double inv_r_l = 1.0;
    const double two_kappa = 2.0 * t.kappa;
    for (int l = 0; l <= lmax; ++l) {
        if (l > 0) inv_r_l *= inv_r;
        const double* il = radial + static_cast<std::size_t>(l) * gl;
        const double* il1 = il + gl;
        double* rl = rho + l * n;
        double* dl = drho + l * n;
        double s0[64], s1[64];
        for (int k0 = 0; k0 < n; k0 += 64) {
            const int width = std::min(64, n - k0);
            std::fill(s0, s0 + width, 0.0);
            std::fill(s1, s1 + width, 0.0);
            for (int q = 0; q < g_size; ++q) {
                const double* tq = &t.quadrature[static_cast<std::size_t>(q) * nl + k0];
                const double a = il[q];
                const double b = t.grid[q] * il1[q];
                for (int k = 0; k < width; ++k) {
                    s0[k] += tq[k] * a;
                    s1[k] += tq[k] * b;
                }
            }
            const double pre = SoapTables::four_pi * inv_r_l;
            for (int k = 0; k < width; ++k) {
                rl[k0 + k] = pre * g * s0[k];
                dl[k0 + k] = pre * (dg * s0[k] + g * two_kappa * (s1[k] - r * s0[k]));
            }
        }
    }
}

// The harmonic factors of a pair's factors (after rho and rho'): S_lm(v) and its gradient.
[[gnu::always_inline]] inline void pair_harmonics(const SoapTables& t, const double* v, double* factors) {
    const int lm_count = t.lm_count;
    double* s = factors + static_cast<std::size_t>(2 * (t.l_max + 1)) * t.n_max;
    t.harmonics.evaluate_with_gradient(v[0], v[1], v[2], s, s + lm_count, s + 2 * lm_count, s + 3 * lm_count);
}

// ws.pair_gradient[d][lm][n] = d c_lmn / d v_d of one neighbour at v, |v| = r > 0, from its
// factors (rho, rho', S, grad S).
[[gnu::always_inline]] inline void pair_coefficient_gradient(const SoapTables& t, const double* v, double r,
                                                             const double* factors, SoapWorkspace& ws) {
    const int n = t.n_max;
    const int lm_count = t.lm_count;
    const double* rho = factors;
    const double* drho = rho + static_cast<std::size_t>(t.l_max + 1) * n;
    const double* s = drho + static_cast<std::size_t>(t.l_max + 1) * n;
    const std::size_t size = static_cast<std::size_t>(lm_count) * n;
    const double inv_r = 1.0 / r;
    for (int d = 0; d < 3; ++d) {
        const double unit = v[d] * inv_r;
        const double* grad = s + (d + 1) * lm_count;
        double* out = ws.pair_gradient.data() + d * size;
        for (int l = 0; l <= t.l_max; ++l) {
            const double* rl = rho + l * n;
            const double* dl = drho + l * n;
            for (int lm = l * l; lm < (l + 1) * (l + 1); ++lm) {
                const double radial_part = unit * s[lm];
                const double angular_part = grad[lm];
                double* o = out + static_cast<std::size_t>(lm) * n;
                for (int k = 0; k < n; ++k) o[k] = dl[k] * radial_part + rl[k] * angular_part;
            }
        }
    }
}

// The weight of a neighbour without a radial weighting function (the usual case), inline: 1, or
// w0 for the centre's own entry, times the species weight -- the same operations as
// neighbour_weight. `self` is only asked for when w0 is in use.
template <class Self>
[[gnu::always_inline]] inline double neighbour_weight_of(const SoapOptions& o, double r, Self&& self, int species) {
    if (o.weighting_has_function) return neighbour_weight(o, r, o.weighting_has_w0 && self(), species);
    double g = 1.0;
    if (o.weighting_has_w0 && self()) g = o.weighting_w0;
    if (!o.species_weights.empty()) g *= o.species_weights[species];
    return g;
}

// acc[i][v] += sum over terms b (ascending) of rows[b][offset + v] * y[i * y_stride + b], for
// i < LM rows of the table and v < 4 NV columns. The LM x NV tile of lane vectors stays in
// registers while the terms stream through; each entry still adds its terms one after another
// in term order, exactly as the one-term-at-a-time loop does. Each tile shape is a clone pair
// of its own (a vector built inside an AVX2 function becomes one broadcast load; built in an
// inlined baseline helper it would take two instructions).
template <int NV, int LM>
VELTRANE_AVX2_CLONES void accumulate_tile(double* acc, std::size_t acc_stride, const double* const* rows,
                                                   std::size_t offset, const double* y, std::size_t y_stride,
                                                   int count, bool from_zero) {
    Lanes4 sum[LM][NV];
#pragma GCC unroll 16
    for (int i = 0; i < LM; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) {
            sum[i][j] = from_zero ? Lanes4{0.0, 0.0, 0.0, 0.0} : load_lanes(acc + i * acc_stride + lane_count * j);
        }
    }
    for (int b = 0; b < count; ++b) {
        const double* row = rows[b] + offset;
        Lanes4 r[NV];
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) r[j] = load_lanes(row + lane_count * j);
#pragma GCC unroll 16
        for (int i = 0; i < LM; ++i) {
            const double factor = y[i * y_stride + b];
            const Lanes4 yb = Lanes4{factor, factor, factor, factor};
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) sum[i][j] = sum[i][j] + r[j] * yb;
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < LM; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) store_lanes(acc + i * acc_stride + lane_count * j, sum[i][j]);
    }
}

// The tiles of NV vectors by LM = 1 .. sizeof...(I) rows, index LM - 1, chosen at run time.
using TileKernel = void (*)(double*, std::size_t, const double* const*, std::size_t, const double*, std::size_t, int,
                            bool);

template <int NV, int... I>
constexpr std::array<TileKernel, sizeof...(I)> tile_kernels(std::integer_sequence<int, I...>) {
    return {&accumulate_tile<NV, I + 1>...};
}

const std::array<TileKernel, 12> tiles_of_one = tile_kernels<1>(std::make_integer_sequence<int, 12>{});
const std::array<TileKernel, 6> tiles_of_two = tile_kernels<2>(std::make_integer_sequence<int, 6>{});
const std::array<TileKernel, 3> tiles_of_three = tile_kernels<3>(std::make_integer_sequence<int, 3>{});
const TileKernel* const tiles_of[3] = {tiles_of_one.data(), tiles_of_two.data(), tiles_of_three.data()};

// Rows a tile of NV lane vectors (NV = 1, 2, 3) may hold. With AVX2 the 16 registers take the
// tile, the term's row (NV vectors), the broadcast factor and one product in flight: 12 rows of
// one vector, 6 of two, 3 of three. In the baseline build a vector of four doubles takes two of
// the sixteen 128-bit registers, so half as many.
constexpr int max_tile_vectors = 3;
constexpr int tile_rows_avx2[max_tile_vectors] = {12, 6, 3};
constexpr int tile_rows_baseline[max_tile_vectors] = {6, 3, 2};

const int* tile_rows() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VELTRANE_NO_FUNCTION_CLONES)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? tile_rows_avx2 : tile_rows_baseline;
#else
    return tile_rows_baseline;
#endif
}

// acc[i][v] += sum_b rows[b][offset + v] * y[i * y_stride + b] for i < lm_rows and
// v < 4 * vectors, cut into register tiles of balanced sizes (a split of `total` into `parts`
// gives the first total % parts parts one more). With `from_zero` the sums start from +0.0
// instead of acc's contents (exactly what zero-filling acc first would give).
void accumulate_lanes(double* acc, std::size_t acc_stride, int lm_rows, const double* const* rows, std::size_t offset,
                      const double* y, std::size_t y_stride, int count, int vectors, bool from_zero) {
    if (lm_rows <= 0 || vectors <= 0) return;
    const int* rows_per_tile = tile_rows();
    const int v_tiles = (vectors + max_tile_vectors - 1) / max_tile_vectors;
    const int v_base = vectors / v_tiles, v_extra = vectors % v_tiles;
    struct RowSplit {
        int tiles, base, extra;
    };
    auto row_split = [&](int nv) {
        const int lm_max = rows_per_tile[nv - 1];
        const int tiles = (lm_rows + lm_max - 1) / lm_max;
        return RowSplit{tiles, lm_rows / tiles, lm_rows % tiles};
    };
    const RowSplit narrow = row_split(v_base);
    const RowSplit wide = v_extra > 0 ? row_split(v_base + 1) : narrow;
    int v0 = 0;
    for (int t = 0; t < v_tiles; ++t) {
        const int nv = v_base + (t < v_extra ? 1 : 0);
        const RowSplit& split = t < v_extra ? wide : narrow;
        int i0 = 0;
        for (int u = 0; u < split.tiles; ++u) {
            const int lm = split.base + (u < split.extra ? 1 : 0);
            double* a = acc + i0 * acc_stride + lane_count * v0;
            const std::size_t off = offset + lane_count * v0;
            const double* yi = y + i0 * y_stride;
            tiles_of[nv - 1][lm - 1](a, acc_stride, rows, off, yi, y_stride, count, from_zero);
            i0 += lm;
        }
        v0 += nv;
    }
}

// The same sums one term at a time, entries in storage order: the reference the tiles must
// reproduce bit for bit (the scalar path of the test hook).
void accumulate_one_by_one(double* acc, std::size_t acc_stride, int lm_rows, const double* const* rows,
                           std::size_t offset, const double* y, std::size_t y_stride, int count, int vectors,
                           bool from_zero) {
    const int width = lane_count * vectors;
    if (from_zero) {
        for (int i = 0; i < lm_rows; ++i) std::fill(acc + i * acc_stride, acc + i * acc_stride + width, 0.0);
    }
    for (int b = 0; b < count; ++b) {
        const double* row = rows[b] + offset;
        for (int i = 0; i < lm_rows; ++i) {
            const double yb = y[i * y_stride + b];
            double* a = acc + i * acc_stride;
            for (int k = 0; k < width; ++k) a[k] += row[k] * yb;
        }
    }
}

// Solid harmonics of the first `count` displacements (x, y, z padded with zeros to whole
// lanes), written to out[lm * stride + b]: four neighbours at once, one per lane, or (scalar)
// one after another.
[[gnu::always_inline]] inline void block_harmonics(const RealSolidHarmonics& h, const double* x, const double* y,
                                                   const double* z, int count, double* out, std::size_t stride,
                                                   bool scalar) {
    if (scalar) {
        for (int b = 0; b < count; ++b) {
            h.evaluate_each(x[b], y[b], z[b], [&](int lm, double value) { out[lm * stride + b] = value; });
        }
        return;
    }
    for (int b = 0; b < count; b += lane_count) {
        h.evaluate_each(load_lanes(x + b), load_lanes(y + b), load_lanes(z + b),
                        [&](int lm, const Lanes4& value) { store_lanes(out + lm * stride + b, value); });
    }
}

// The lane path of block_amplitudes for the degree L = h.l_max(), fixed at compile time (Fixed
// is std::integral_constant<int, L>) or, with Fixed = -1, read at run time.
template <class Fixed>
[[gnu::always_inline]] inline void block_amplitudes_lanes(Fixed, const RealSolidHarmonics& h, const double* x,
                                                          const double* y, const double* z, const double* distance,
                                                          const double* weight, int count, double* out,
                                                          std::size_t stride) {
    constexpr int fixed = Fixed::value;
    const int lmax = fixed >= 0 ? fixed : h.l_max();
    Lanes4 pre[soap_max_degree + 1];
    const Lanes4 zero = splat_lanes(0.0);
    for (int b = 0; b < count; b += lane_count) {
        const Lanes4 r = load_lanes(distance + b);
        const Lanes4 inv_r = r <= 1e-14 ? zero : 1.0 / r;
        const Lanes4 four_pi_g = SoapTables::four_pi * load_lanes(weight + b);
        Lanes4 inv_r_l = splat_lanes(1.0);
        for (int l = 0; l <= lmax; ++l) {
            if (l > 0) inv_r_l *= inv_r;
            pre[l] = four_pi_g * inv_r_l;
        }
        auto store = [&](int l, int lm, const Lanes4& value) __attribute__((always_inline)) { store_lanes(out + lm * stride + b, pre[l] * value); };
        if constexpr (fixed >= 0) {
            h.evaluate_each_fixed<fixed>(load_lanes(x + b), load_lanes(y + b), load_lanes(z + b), store);
        } else {
            h.evaluate_each(load_lanes(x + b), load_lanes(y + b), load_lanes(z + b), store);
        }
    }
}

// Degrees L below this bound (L <= 10, the range in common use) get a fully unrolled lane path;
// larger ones take the run-time loop (same operations, same bits). Address-sanitizer builds unroll
// only L = 0 and loop otherwise: instrumenting eleven unrolled copies takes the compiler tens of
// minutes.
#if defined(__SANITIZE_ADDRESS__)
constexpr int unrolled_degrees = 1;
#else
constexpr int unrolled_degrees = 11;
#endif

template <int... L>
[[gnu::always_inline]] inline bool block_amplitudes_fixed(const RealSolidHarmonics& h, const double* x,
                                                          const double* y, const double* z, const double* distance,
                                                          const double* weight, int count, double* out,
                                                          std::size_t stride, std::integer_sequence<int, L...>) {
    const int lmax = h.l_max();
    return ((lmax == L && (block_amplitudes_lanes(std::integral_constant<int, L>{}, h, x, y, z, distance, weight,
                                                  count, out, stride),
                           true)) ||
            ...);
}

// Polynomial basis: the amplitudes 4 pi g r^-l Y~_lm(v) of the first `count` neighbours of a block,
// written to out[lm * stride + b], with r^-l formed by repeated multiplication with 1/r (0 at
// the centre, where only l = 0 survives). The factor 4 pi g r^-l of each degree multiplies the
// harmonic as it is produced: four neighbours at once, one per lane (distances and weights
// padded to whole lanes), or (scalar) one after another -- the same products either way.
[[gnu::always_inline]] inline void block_amplitudes(const RealSolidHarmonics& h, const double* x,
                                                    const double* y, const double* z, const double* distance,
                                                    const double* weight, int count, double* out, std::size_t stride,
                                                    bool scalar) {
    const int lmax = h.l_max();
    if (scalar) {
        double pre[soap_max_degree + 1];
        for (int b = 0; b < count; ++b) {
            const double r = distance[b];
            const double inv_r = r <= 1e-14 ? 0.0 : 1.0 / r;
            const double four_pi_g = SoapTables::four_pi * weight[b];
            double inv_r_l = 1.0;
            for (int l = 0; l <= lmax; ++l) {
                if (l > 0) inv_r_l *= inv_r;
                pre[l] = four_pi_g * inv_r_l;
            }
            h.evaluate_each(x[b], y[b], z[b],
                            [&](int l, int lm, double value) { out[lm * stride + b] = pre[l] * value; });
        }
        return;
    }
    if (!block_amplitudes_fixed(h, x, y, z, distance, weight, count, out, stride,
                                std::make_integer_sequence<int, unrolled_degrees>{})) {
        block_amplitudes_lanes(std::integral_constant<int, -1>{}, h, x, y, z, distance, weight, count, out, stride);
    }
}

}  // namespace

bool set_soap_scalar_kernel(bool scalar) { return scalar_kernel.exchange(scalar); }

namespace {

// The expansion of one centre. With Gradients, the same pass over the neighbours also forms, for
// every neighbour entry p at distance r > 0 (the centre's own entry moves with it and has none),
// the factors of its contribution (rho, rho', S, grad S) in the room sink.pair(p, channel) gives; it
// asks sink.stop() before each block of neighbours and returns early (coefficients incomplete)
// once a stop is requested, so that a centre with very many neighbours stops too.
template <bool Gradients, class Sink>
[[gnu::always_inline]] inline void expand_atom(const SoapContext& ctx, std::int64_t atom, SoapWorkspace& ws,
                                               Sink&& sink) {
    const SoapOptions& o = ctx.options;
    const SoapTables& t = ctx.tables;
    const NeighborList& list = ctx.list;
    const bool scalar = scalar_kernel.load(std::memory_order_relaxed);
    auto accumulate = scalar ? accumulate_one_by_one : accumulate_lanes;
    const int n = t.n_max;
    const int nl = t.n_lanes;
    const int lmax = t.l_max;
    const int lm_count = t.lm_count;
    const std::int64_t row = atom - ctx.list_first;
    const std::int64_t begin = list.offsets[row];
    const std::int64_t count = list.offsets[row + 1] - begin;

    // Species of each entry, and the gathered order: grouped by channel (stable counting sort)
    // when every species has its own channel, list order otherwise.
    grow(ws.order, static_cast<std::size_t>(count));
    grow(ws.entry_species, static_cast<std::size_t>(count));
    const int s_count = t.n_species;
    ws.channel_start.assign(static_cast<std::size_t>(t.channels) + 1, 0);
    for (std::int64_t e = 0; e < count; ++e) {
        ws.entry_species[e] = ctx.channels[list.neighbors[begin + e]];
    }
    const bool grouped = !(o.compression == 1 || s_count == 1);
    if (grouped) {
        for (std::int64_t e = 0; e < count; ++e) ++ws.channel_start[ws.entry_species[e] + 1];
        for (int c = 0; c < t.channels; ++c) ws.channel_start[c + 1] += ws.channel_start[c];
        ws.channel_cursor.assign(ws.channel_start.begin(), ws.channel_start.end() - 1);
        for (std::int64_t e = 0; e < count; ++e) ws.order[ws.channel_cursor[ws.entry_species[e]]++] = e;
    } else {
        for (std::int64_t e = 0; e < count; ++e) ws.order[e] = e;
        ws.channel_start[1] = count;
    }

    // Self entry: the centre atom itself, unshifted.
    auto is_self = [&](std::int64_t p) {
        const std::int32_t* sh = &list.shifts[3 * p];
        return list.neighbors[p] == atom && sh[0] == 0 && sh[1] == 0 && sh[2] == 0;
    };
    constexpr int block = SoapWorkspace::block;
    grow(ws.vx, block);
    grow(ws.vy, block);
    grow(ws.vz, block);
    grow(ws.weight, block);
    grow(ws.distance, block);
    grow(ws.rows, block);
    grow(ws.harmonics, static_cast<std::size_t>(lm_count) * block);
    const std::size_t coeff_size = static_cast<std::size_t>(t.channels) * lm_count * n;
    grow(ws.coefficients, coeff_size);
    std::fill(ws.coefficients.begin(), ws.coefficients.begin() + coeff_size, 0.0);
    double* y = ws.harmonics.data();
    if constexpr (Gradients) {
        if (o.radial_basis != 0) {
            grow(ws.pair_radial, static_cast<std::size_t>(lmax + 2) * t.grid_lanes);
            grow(ws.grid_factor, static_cast<std::size_t>(3 * t.grid_lanes));
        }
    }

    // Displacement of neighbour b of the block (gathered position idx + b); the lanes past the
    // block's end are zero (their harmonics are computed and never read).
    auto gather_displacement = [&](int b, std::int64_t p) {
        const double* v = &list.vectors[3 * p];
        ws.vx[b] = v[0];
        ws.vy[b] = v[1];
        ws.vz[b] = v[2];
    };
    auto pad_displacements = [&](int m) {
        for (int b = m; b < static_cast<int>(round_up_to_lanes(m)); ++b) ws.vx[b] = ws.vy[b] = ws.vz[b] = 0.0;
    };
    // The table the coefficients of channel c are formed in (every entry written): the
    // channel's own rows when N is whole lanes, else a padded table copied out afterwards.
    // Channels without neighbours keep the zeros filled above.
    auto coefficient_table = [&](int c, std::size_t& stride) {
        if (n == nl) {
            stride = static_cast<std::size_t>(n);
            return ws.coefficients.data() + static_cast<std::size_t>(c) * lm_count * n;
        }
        grow(ws.padded, static_cast<std::size_t>(lm_count) * nl);
        stride = static_cast<std::size_t>(nl);
        return ws.padded.data();
    };
    auto copy_out_padded = [&](int c) {
        if (n == nl) return;
        double* cc = ws.coefficients.data() + static_cast<std::size_t>(c) * lm_count * n;
        for (int lm = 0; lm < lm_count; ++lm) {
            std::copy(ws.padded.data() + static_cast<std::size_t>(lm) * nl,
                      ws.padded.data() + static_cast<std::size_t>(lm) * nl + n, cc + static_cast<std::size_t>(lm) * n);
        }
    };

    if (o.radial_basis == 0) {
        // Radial rows and the weighted rows the kernel reads have the same padded layout.
        const std::size_t width = static_cast<std::size_t>(lmax + 1) * nl;
        grow(ws.radial, block * width);
        grow(ws.exp_scratch, round_up_to_lanes(t.gto_b_unique.size()));
        grow(ws.scaled, block * width);
        grow(ws.projection, static_cast<std::size_t>(lm_count) * nl);
        grow(ws.transform_rows, static_cast<std::size_t>(n));
        RadialMemo& memo = ws.gto_memo;
        memo.retag(0, t.identity, width);
        const std::int64_t limit = static_cast<std::int64_t>(std::min<std::size_t>(block, memo.row_limit()));
        double* q = ws.projection.data();
        for (int c = 0; c < t.channels; ++c) {
            const std::int64_t lo = ws.channel_start[c], hi = ws.channel_start[c + 1];
            if (lo == hi) continue;
            for (std::int64_t idx = lo; idx < hi; idx += limit) {
                if constexpr (Gradients) {
                    if (sink.stop()) return;
                }
                const int m = static_cast<int>(std::min<std::int64_t>(limit, hi - idx));
                if (memo.active()) memo.prepare(static_cast<std::size_t>(m));
                for (int b = 0; b < m; ++b) {
                    const std::int64_t e = ws.order[idx + b];
                    const std::int64_t p = begin + e;
                    const double r2 = list.distances_squared[p];
                    const double g = neighbour_weight_of(o, std::sqrt(r2), [&] { return is_self(p); }, ws.entry_species[e]);
                    const double* radial = memo.lookup(bits_of(r2), ws.radial.data() + b * width,
                                                       [&](double* out) { gto_radial(t, r2, out, ws.exp_scratch.data()); });
                    if (g == 1.0) {
                        // g R is R itself, bit for bit: read the radial row in place.
                        ws.rows[b] = radial;
                    } else {
                        // g_j A_ln exp(-B_ln r^2) (the zero lanes stay zero).
                        double* sb = ws.scaled.data() + b * width;
                        for (std::size_t k = 0; k < width; ++k) sb[k] = g * radial[k];
                        ws.rows[b] = sb;
                    }
                    gather_displacement(b, p);
                    if constexpr (Gradients) {
                        const double r = std::sqrt(r2);
                        if (r > 1e-14) {
                            const double dg = neighbour_weight_derivative(o, r, ws.entry_species[e]);
                            double* factors = sink.pair(p, c);
                            gto_rho(t, r, g, dg, radial, factors);
                            pair_harmonics(t, &list.vectors[3 * p], factors);
                        }
                    }
                }
                pad_displacements(m);
                block_harmonics(t.harmonics, ws.vx.data(), ws.vy.data(), ws.vz.data(), m, y, block, scalar);
                // Q[lm][n'] += g R_ln'(r) Y_lm, neighbours in gathered order.
                for (int l = 0; l <= lmax; ++l) {
                    accumulate(q + static_cast<std::size_t>(l * l) * nl, nl, 2 * l + 1, ws.rows.data(),
                               static_cast<std::size_t>(l) * nl, y + static_cast<std::size_t>(l * l) * block, block, m,
                               nl / lane_count, idx == lo);
                }
            }
            // c[lm][n] = sum_n' pi sqrt(pi) beta[l][n][n'] Q[lm][n'], n' ascending.
            std::size_t stride = 0;
            double* cc = coefficient_table(c, stride);
            for (int l = 0; l <= lmax; ++l) {
                for (int kp = 0; kp < n; ++kp) {
                    ws.transform_rows[kp] = &t.scaled_betas_t[(static_cast<std::size_t>(l) * n + kp) * nl];
                }
                accumulate(cc + static_cast<std::size_t>(l * l) * stride, stride, 2 * l + 1, ws.transform_rows.data(), 0,
                           q + static_cast<std::size_t>(l * l) * nl, nl, n, nl / lane_count, true);
            }
            copy_out_padded(c);
        }
    } else {
        const int g_size = t.grid_size;
        const int gl = t.grid_lanes;
        const std::size_t memo_width = static_cast<std::size_t>(lmax + 1) * gl;
        grow(ws.radial, block * memo_width);
        grow(ws.amplitude, static_cast<std::size_t>(lm_count) * block);
        grow(ws.projection, static_cast<std::size_t>(lm_count) * gl);
        grow(ws.grid_factor, static_cast<std::size_t>(3 * gl));
        grow(ws.transform_rows, static_cast<std::size_t>(g_size));
        RadialMemo& memo = ws.grid_memo;
        memo.retag(1, t.identity, memo_width);
        const std::int64_t limit = static_cast<std::int64_t>(std::min<std::size_t>(block, memo.row_limit()));
        double* h = ws.projection.data();
        double* amplitude = ws.amplitude.data();
        for (int k = 0; k < g_size; ++k) ws.transform_rows[k] = &t.quadrature[static_cast<std::size_t>(k) * nl];
        for (int c = 0; c < t.channels; ++c) {
            const std::int64_t lo = ws.channel_start[c], hi = ws.channel_start[c + 1];
            if (lo == hi) continue;
            for (std::int64_t idx = lo; idx < hi; idx += limit) {
                if constexpr (Gradients) {
                    if (sink.stop()) return;
                }
                const int m = static_cast<int>(std::min<std::int64_t>(limit, hi - idx));
                if (memo.active()) memo.prepare(static_cast<std::size_t>(m));
                for (int b = 0; b < m; ++b) {
                    const std::int64_t e = ws.order[idx + b];
                    const std::int64_t p = begin + e;
                    const double r = std::sqrt(list.distances_squared[p]);
                    ws.weight[b] = neighbour_weight_of(o, r, [&] { return is_self(p); }, ws.entry_species[e]);
                    ws.distance[b] = r;
                    // I_l(r_k, r) read in place from the memo (rows stay put for the block).
                    ws.rows[b] = memo.lookup(bits_of(r), ws.radial.data() + b * memo_width,
                                             [&](double* out) { grid_radial(t, r, out, ws.grid_factor.data(), lmax); });
                    gather_displacement(b, p);
                    if constexpr (Gradients) {
                        if (r > 1e-14) {
                            const double dg = neighbour_weight_derivative(o, r, ws.entry_species[e]);
                            double* factors = sink.pair(p, c);
                            grid_rho(t, r, ws.weight[b], dg, ws, factors);
                            pair_harmonics(t, &list.vectors[3 * p], factors);
                        }
                    }
                }
                pad_displacements(m);
                for (int b = m; b < static_cast<int>(round_up_to_lanes(m)); ++b) ws.distance[b] = ws.weight[b] = 0.0;
                // amplitude 4 pi g r^-l Y_lm, index lm*block + b
                block_amplitudes(t.harmonics, ws.vx.data(), ws.vy.data(), ws.vz.data(),
                                 ws.distance.data(), ws.weight.data(), m, amplitude, block, scalar);
                // H[lm][k] += 4 pi g r^-l Y_lm I_l(r_k, r), neighbours in gathered order.
                for (int l = 0; l <= lmax; ++l) {
                    accumulate(h + static_cast<std::size_t>(l * l) * gl, gl, 2 * l + 1, ws.rows.data(),
                               static_cast<std::size_t>(l) * gl, amplitude + static_cast<std::size_t>(l * l) * block,
                               block, m, gl / lane_count, idx == lo);
                }
            }
            // c[lm][n] = sum_k T[k][n] H[lm][k], k ascending.
            std::size_t stride = 0;
            double* cc = coefficient_table(c, stride);
            accumulate(cc, stride, lm_count, ws.transform_rows.data(), 0, h, gl, g_size, nl / lane_count, true);
            copy_out_padded(c);
        }
    }
}

struct NoPairGradients {
    double* pair(std::int64_t, int) const { return nullptr; }
    bool stop() const { return false; }
};

VELTRANE_AVX2_CLONES
void expand_atom_with_gradients(const SoapContext& ctx, std::int64_t atom, SoapWorkspace& ws,
                                PairGradientSink& sink) {
    expand_atom<true>(ctx, atom, ws, sink);
}

}  // namespace

VELTRANE_AVX2_CLONES
void soap_expand_atom(const SoapContext& ctx, std::int64_t atom, SoapWorkspace& ws) {
    expand_atom<false>(ctx, atom, ws, NoPairGradients{});
}

namespace {

// The power spectrum's operands laid out from one set of coefficients (C channels x (L+1)^2 x N):
// the channels and, with compression 2, their sum C_bar (channels in order) as operand
// `channels`. Each is read twice: as rows over n' padded to whole lanes (the kernel's rows) and,
// per degree, transposed to [n][m] (the kernel's factors). With N a whole number of lanes the
// rows are the operand itself, read in place.
struct SpectrumOperands {
    const double* coefficients;
    const double* summed;
    const double* padded;
    const double* factors;
    int channels;
    std::size_t block, padded_size;
    bool in_place;
    const double* operand(int x) const {
        return x < channels ? coefficients + static_cast<std::size_t>(x) * block : summed;
    }
    const double* rows(int x) const { return in_place ? operand(x) : padded + x * padded_size; }
    const double* factors_of(int x) const { return factors + x * block; }
};

[[gnu::always_inline]] inline SpectrumOperands lay_out_operands(const SoapTables& t, int compression,
                                                                const double* coefficients,
                                                                std::vector<double>& summed,
                                                                std::vector<double>& padded_rows,
                                                                std::vector<double>& factors) {
    const int n = t.n_max;
    const int nl = t.n_lanes;
    const int lmax = t.l_max;
    const int lm_count = t.lm_count;
    const int channels = t.channels;
    const std::size_t block = static_cast<std::size_t>(lm_count) * n;
    const int operands = compression == 2 ? channels + 1 : channels;
    if (compression == 2) {
        grow(summed, block);
        double* sum = summed.data();
        std::fill(sum, sum + block, 0.0);
        for (int c = 0; c < channels; ++c) {
            const double* cz = coefficients + static_cast<std::size_t>(c) * block;
            for (std::size_t i = 0; i < block; ++i) sum[i] += cz[i];
        }
    }
    const std::size_t padded_size = static_cast<std::size_t>(lm_count) * nl;
    const bool in_place = n == nl;
    if (!in_place) grow(padded_rows, operands * padded_size);
    grow(factors, operands * block);
    const SpectrumOperands ops{coefficients, summed.data(), padded_rows.data(), factors.data(), channels, block,
                               padded_size, in_place};
    for (int x = 0; x < operands; ++x) {
        const double* c = ops.operand(x);
        double* transposed = factors.data() + x * block;
        if (!in_place) {
            double* padded = padded_rows.data() + x * padded_size;
            for (int lm = 0; lm < lm_count; ++lm) {
                for (int k = 0; k < n; ++k) padded[lm * nl + k] = c[lm * n + k];
                for (int k = n; k < nl; ++k) padded[lm * nl + k] = 0.0;
            }
        }
        for (int l = 0; l <= lmax; ++l) {
            const int orders = 2 * l + 1;
            double* tl = transposed + static_cast<std::size_t>(l * l) * n;
            for (int k = 0; k < n; ++k) {
                for (int m = 0; m < orders; ++m) tl[k * orders + m] = c[(l * l + m) * n + k];
            }
        }
    }
    return ops;
}

// The feature blocks in row order: f(x1, x2, l, triangle) for operands (x1, x2) and degree l;
// triangle blocks keep n' >= n (same channel), the others every n'.
template <class Block>
[[gnu::always_inline]] inline void for_each_spectrum_block(int compression, int channels, int lmax, Block&& f) {
    switch (compression) {
        case 1:
            for (int l = 0; l <= lmax; ++l) f(0, 0, l, true);
            break;
        case 2:
            for (int z = 0; z < channels; ++z) {
                for (int l = 0; l <= lmax; ++l) f(z, channels, l, false);
            }
            break;
        case 3:
            for (int z = 0; z < channels; ++z) {
                for (int l = 0; l <= lmax; ++l) f(z, z, l, true);
            }
            break;
        default:
            for (int z1 = 0; z1 < channels; ++z1) {
                for (int z2 = z1; z2 < channels; ++z2) {
                    for (int l = 0; l <= lmax; ++l) f(z1, z2, l, z1 == z2);
                }
            }
            break;
    }
}

// Writes prefactor * dot[n][n'] of one block (the wanted n') to out; returns the count written.
[[gnu::always_inline]] inline std::int64_t write_spectrum_block(const double* dot, int n, int nl, double prefactor,
                                                               bool triangle, double* out) {
    double* o = out;
    for (int k = 0; k < n; ++k) {
        const int first = triangle ? k : 0;
        const double* dk = dot + static_cast<std::size_t>(k) * nl + first;
        const int length = n - first;
        for (int j = 0; j < length; ++j) o[j] = prefactor * dk[j];
        o += length;
    }
    return o - out;
}

}  // namespace

VELTRANE_AVX2_CLONES
void soap_power_spectrum(const SoapContext& ctx, const double* coefficients, double* row,
                         SoapWorkspace& ws) {
    const SoapTables& t = ctx.tables;
    const int n = t.n_max;
    const int nl = t.n_lanes;
    const int lmax = t.l_max;
    const bool scalar = scalar_kernel.load(std::memory_order_relaxed);
    auto accumulate = scalar ? accumulate_one_by_one : accumulate_lanes;
    const SpectrumOperands ops =
        lay_out_operands(t, ctx.options.compression, coefficients, ws.summed, ws.spectrum_rows, ws.spectrum_factors);
    grow(ws.dot, static_cast<std::size_t>(n) * nl);
    grow(ws.rows, static_cast<std::size_t>(2 * lmax + 1));
    double* dot = ws.dot.data();
    double* out = row;
    // Features of degree l for operands (x1, x2): Pi_l sum_m c1[lm][n] c2[lm][n'] for every n and
    // n' >= n (same channel) or every n' (else). The N x N sums are formed together, each from
    // zero over m in stored order, and the wanted ones written.
    for_each_spectrum_block(ctx.options.compression, t.channels, lmax, [&](int x1, int x2, int l, bool triangle) {
        const int orders = 2 * l + 1;
        const double* rows = ops.rows(x2) + static_cast<std::size_t>(l * l) * nl;
        for (int m = 0; m < orders; ++m) ws.rows[m] = rows + static_cast<std::size_t>(m) * nl;
        const double* factors = ops.factors_of(x1) + static_cast<std::size_t>(l * l) * n;
        accumulate(dot, nl, n, ws.rows.data(), 0, factors, orders, orders, nl / lane_count, true);
        out += write_spectrum_block(dot, n, nl, t.power_prefactor[l], triangle, out);
    });
    if (out - row != t.feature_count) {
        throw std::logic_error("internal SOAP feature layout mismatch");
    }
}

namespace {

// ---- The chain rule through the power spectrum --------------------------------------------
//
// Every feature of degree l is a bilinear form p[n][n'] = Pi_l sum_m c1[lm][n] c2[lm][n'] of two
// operands (channels, or with compression 2 a channel and the species sum), so a coefficient
// change dc gives dp[n][n'] = Pi_l sum_m (dc1[lm][n] c2[lm][n'] + c1[lm][n] dc2[lm][n']).
//
// One neighbour's contribution to its channel is rho_ln(r) S_lm(v), so
//   d c_lmn / d v_d = rho'_ln (v_d / r) S_lm + rho_ln d_d S_lm
// and the m-sums collapse into per-pair vectors over n':
//   sum_m dc[lm][n] c[lm][n'] = rho'_ln (v_d / r) A_l[n'] + rho_ln B_ld[n'],
//   A_l[n'] = sum_m S_lm c[lm][n'],  B_ld[n'] = sum_m d_d S_lm c[lm][n'].
// Each pair thus costs 4 (L+1)^2 N multiply-adds per operand and a few per feature and direction,
// instead of a full bilinear product per listed atom and direction.
//
// Operand rows are padded with zeros to `chain_width` values, so that a row read four lanes at a
// time from any n < N stays inside it and reads zeros past N.
// dst[k] = src[k] for k < n with non-temporal stores where the platform has them: a gradient
// result is written once and read by the caller much later, and an ordinary store would first
// fetch every line of it from memory. stream_fence() orders them before anything later.
inline void stream_out(double* dst, const double* src, std::int64_t n) {
#if defined(__SSE2__)
    std::int64_t k = 0;
    if (n > 0 && (reinterpret_cast<std::uintptr_t>(dst) & 15) != 0) {
        dst[0] = src[0];
        k = 1;
    }
    for (; k + 2 <= n; k += 2) _mm_stream_pd(dst + k, _mm_loadu_pd(src + k));
    for (; k < n; ++k) dst[k] = src[k];
#else
    std::copy(src, src + n, dst);
#endif
}

inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

int chain_width(int n) { return static_cast<int>(round_up_to_lanes(static_cast<std::size_t>(n) + 3)); }

struct ChainBlock {
    int x1, x2, l;
    bool triangle;
    std::int64_t offset, length;  // of the block's features in the row
};

// The blocks of a row in row order (their offsets), as the power spectrum writes them.
std::vector<ChainBlock> chain_blocks(const SoapTables& t, int compression) {
    std::vector<ChainBlock> blocks;
    std::int64_t offset = 0;
    const std::int64_t n = t.n_max;
    for_each_spectrum_block(compression, t.channels, t.l_max, [&](int x1, int x2, int l, bool triangle) {
        const std::int64_t length = triangle ? n * (n + 1) / 2 : n * n;
        blocks.push_back(ChainBlock{x1, x2, l, triangle, offset, length});
        offset += length;
    });
    if (offset != t.feature_count) throw std::logic_error("internal SOAP feature layout mismatch");
    return blocks;
}

// The operands of `coefficients` (C x (L+1)^2 x N: the C channels and, with compression 2, their
// sum in channel order) written to out[x][lm][k] in rows of chain_width values.
void lay_out_chain_operands(const SoapTables& t, int compression, const double* coefficients, double* out) {
    const int n = t.n_max;
    const int w = chain_width(n);
    const int lm_count = t.lm_count;
    const std::size_t block = static_cast<std::size_t>(lm_count) * n;
    const std::size_t padded = static_cast<std::size_t>(lm_count) * w;
    for (int x = 0; x < t.channels; ++x) {
        for (int lm = 0; lm < lm_count; ++lm) {
            const double* c = coefficients + x * block + static_cast<std::size_t>(lm) * n;
            double* o = out + x * padded + static_cast<std::size_t>(lm) * w;
            std::copy(c, c + n, o);
            std::fill(o + n, o + w, 0.0);
        }
    }
    if (compression == 2) {
        double* sum = out + static_cast<std::size_t>(t.channels) * padded;
        std::fill(sum, sum + padded, 0.0);
        for (int x = 0; x < t.channels; ++x) {
            const double* c = out + x * padded;
            for (std::size_t k = 0; k < padded; ++k) sum[k] += c[k];
        }
    }
}

std::size_t chain_operand_count(const SoapTables& t, int compression) {
    return static_cast<std::size_t>(compression == 2 ? t.channels + 1 : t.channels);
}

// The sums over m of one operand for a pair: out[l][0][.] = sum_m S_lm c[lm][.] and
// out[l][1 + d][.] = sum_m d_d S_lm c[lm][.], over the first `lanes` values of each padded row
// of width w (the rest of the row zero).
VELTRANE_AVX2_CLONES
void angular_sums(int lmax, int lm_count, int w, int lanes, const double* s, const double* c, double* out) {
    for (int l = 0; l <= lmax; ++l) {
        double* al = out + static_cast<std::size_t>(l) * 4 * w;
        for (int q = 0; q < lanes; q += lane_count) {
            Lanes4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
            for (int lm = l * l; lm < (l + 1) * (l + 1); ++lm) {
                const Lanes4 cv = load_lanes(c + static_cast<std::size_t>(lm) * w + q);
                const double y = s[lm], gx = s[lm_count + lm], gy = s[2 * lm_count + lm], gz = s[3 * lm_count + lm];
                s0 = s0 + Lanes4{y, y, y, y} * cv;
                s1 = s1 + Lanes4{gx, gx, gx, gx} * cv;
                s2 = s2 + Lanes4{gy, gy, gy, gy} * cv;
                s3 = s3 + Lanes4{gz, gz, gz, gz} * cv;
            }
            store_lanes(al + q, s0);
            store_lanes(al + w + q, s1);
            store_lanes(al + 2 * w + q, s2);
            store_lanes(al + 3 * w + q, s3);
        }
        for (int e = 0; e < 4; ++e) std::fill(al + e * w + lanes, al + (e + 1) * w, 0.0);
    }
}

// scale * d p / d v of one neighbour entry of channel z at v (|v| = r > 0), from its factors and
// the centre's chain operands (ws.chain_operands), written to out[d][f] (3 x F, room for 3 more
// values); blocks the pair does not move are zeros.
VELTRANE_AVX2_CLONES
void pair_chain(const SoapTables& t, int compression, const std::vector<ChainBlock>& blocks, const double* factors,
                const double* v, double r, int z, double scale, double* out, SoapWorkspace& ws) {
    const int n = t.n_max;
    const int w = chain_width(n);
    const int lmax = t.l_max;
    const int lm_count = t.lm_count;
    const int channels = t.channels;
    const std::int64_t features = t.feature_count;
    const std::size_t operands = chain_operand_count(t, compression);
    const double* rho = factors;
    const double* drho = rho + static_cast<std::size_t>(lmax + 1) * n;
    const double* s = drho + static_cast<std::size_t>(lmax + 1) * n;
    // radial[l][k] = scale Pi_l rho_lk; directed[d][l][k] = (scale Pi_l rho'_lk) v_d / r.
    double* radial = ws.chain_radial.data();
    double* directed = radial + static_cast<std::size_t>(lmax + 1) * w;
    const double inv_r = 1.0 / r;
    const double unit[3] = {v[0] * inv_r, v[1] * inv_r, v[2] * inv_r};
    for (int l = 0; l <= lmax; ++l) {
        const double pre = scale * t.power_prefactor[l];
        double* rl = radial + static_cast<std::size_t>(l) * w;
        double* dl[3];
        for (int d = 0; d < 3; ++d) dl[d] = directed + (static_cast<std::size_t>(d) * (lmax + 1) + l) * w;
        for (int k = 0; k < n; ++k) {
            rl[k] = pre * rho[l * n + k];
            const double dr = pre * drho[l * n + k];
            dl[0][k] = dr * unit[0];
            dl[1][k] = dr * unit[1];
            dl[2][k] = dr * unit[2];
        }
        for (int k = n; k < w; ++k) rl[k] = dl[0][k] = dl[1][k] = dl[2][k] = 0.0;
    }
    // The m-sums of each operand, formed when first needed.
    double* angular = ws.chain_angular.data();
    const std::size_t operand_stride = static_cast<std::size_t>(lmax + 1) * 4 * w;
    std::fill(ws.chain_angular_done.begin(), ws.chain_angular_done.begin() + operands, 0);
    auto sums_of = [&](int x) {
        double* ax = angular + x * operand_stride;
        if (!ws.chain_angular_done[x]) {
            ws.chain_angular_done[x] = 1;
            angular_sums(lmax, lm_count, w, t.n_lanes, s,
                         ws.chain_operands.data() + static_cast<std::size_t>(x) * lm_count * w, ax);
        }
        return static_cast<const double*>(ax);
    };
    for (int d = 0; d < 3; ++d) {
        double* out_d = out + d * features;
        for (const ChainBlock& b : blocks) {
            double* o = out_d + b.offset;
            const bool first = b.x1 == z;
            const bool second = b.x2 == z || b.x2 == channels;
            if (!first && !second) {
                std::fill(o, o + b.length, 0.0);
                continue;
            }
            const std::size_t at_l = static_cast<std::size_t>(b.l) * 4 * w;
            const double* rl = radial + static_cast<std::size_t>(b.l) * w;
            const double* dl = directed + (static_cast<std::size_t>(d) * (lmax + 1) + b.l) * w;
            const double* s1 = second ? sums_of(b.x1) + at_l : nullptr;
            const double* s2 = first ? sums_of(b.x2) + at_l : nullptr;
            const double* a1 = s1, *b1 = s1 == nullptr ? nullptr : s1 + (1 + d) * w;
            const double* a2 = s2, *b2 = s2 == nullptr ? nullptr : s2 + (1 + d) * w;
            // Row n holds the n' from n (triangle) or 0, four lanes at a time, each row's spill
            // past its end overwritten by the next (`out` has room for 3 more values). The
            // pair moving x1 gives sum_m dc1[n] c2[n'] = directed[n] a2[n'] + radial[n] b2[n'];
            // moving x2, sum_m c1[n] dc2[n'] = a1[n] directed[n'] + b1[n] radial[n'].
            for (int k = 0; k < n; ++k) {
                const int from = b.triangle ? k : 0;
                const int length = n - from;
                if (first && second) {
                    const double dk = dl[k], rk = rl[k], ak = a1[k], bk = b1[k];
                    const Lanes4 d4 = {dk, dk, dk, dk}, r4 = {rk, rk, rk, rk}, a4 = {ak, ak, ak, ak},
                                 b4 = {bk, bk, bk, bk};
                    for (int q = 0; q < length; q += lane_count) {
                        const int at = from + q;
                        store_lanes(o + q, (d4 * load_lanes(a2 + at) + r4 * load_lanes(b2 + at)) +
                                               (a4 * load_lanes(dl + at) + b4 * load_lanes(rl + at)));
                    }
                } else if (first) {
                    const double dk = dl[k], rk = rl[k];
                    const Lanes4 d4 = {dk, dk, dk, dk}, r4 = {rk, rk, rk, rk};
                    for (int q = 0; q < length; q += lane_count) {
                        const int at = from + q;
                        store_lanes(o + q, d4 * load_lanes(a2 + at) + r4 * load_lanes(b2 + at));
                    }
                } else {
                    const double ak = a1[k], bk = b1[k];
                    const Lanes4 a4 = {ak, ak, ak, ak}, b4 = {bk, bk, bk, bk};
                    for (int q = 0; q < length; q += lane_count) {
                        const int at = from + q;
                        store_lanes(o + q, a4 * load_lanes(dl + at) + b4 * load_lanes(rl + at));
                    }
                }
                o += length;
            }
        }
    }
}

// out[d][f] = (store) or += scale * d p_f for the coefficient change gradient[d] (d < dirs, each
// C x (L+1)^2 x N), at the operands in ws.chain_operands: the inner average's atoms and every
// strain block, whose coefficient derivatives are not one pair's.
VELTRANE_AVX2_CLONES
void coefficient_chain(const SoapTables& t, int compression, const std::vector<ChainBlock>& blocks,
                       const double* gradient, int dirs, double scale, bool store, double* out, SoapWorkspace& ws) {
    const int n = t.n_max;
    const int w = chain_width(n);
    const int lm_count = t.lm_count;
    const std::int64_t features = t.feature_count;
    const std::size_t coeff_size = static_cast<std::size_t>(t.channels) * lm_count * n;
    const std::size_t padded = static_cast<std::size_t>(lm_count) * w;
    const double* c = ws.chain_operands.data();
    double* g = ws.chain_gradient.data();
    double* buffer = ws.chain_block.data();
    for (int d = 0; d < dirs; ++d) {
        lay_out_chain_operands(t, compression, gradient + d * coeff_size, g);
        double* o = out + d * features;
        for (const ChainBlock& b : blocks) {
            const int lm0 = b.l * b.l, orders = 2 * b.l + 1;
            const double* c1 = c + b.x1 * padded + static_cast<std::size_t>(lm0) * w;
            const double* c2 = c + b.x2 * padded + static_cast<std::size_t>(lm0) * w;
            const double* g1 = g + b.x1 * padded + static_cast<std::size_t>(lm0) * w;
            const double* g2 = g + b.x2 * padded + static_cast<std::size_t>(lm0) * w;
            const double p = scale * t.power_prefactor[b.l];
            const Lanes4 pre = {p, p, p, p};
            // Rows four lanes at a time into the buffer, each row's spill overwritten by the next.
            double* row = buffer;
            for (int k = 0; k < n; ++k) {
                const int first = b.triangle ? k : 0;
                const int length = n - first;
                for (int v = 0; v < length; v += lane_count) {
                    Lanes4 sum = {0.0, 0.0, 0.0, 0.0};
                    for (int m = 0; m < orders; ++m) {
                        const std::size_t at = static_cast<std::size_t>(m) * w;
                        const double gk = g1[at + k], ck = c1[at + k];
                        sum = sum + Lanes4{gk, gk, gk, gk} * load_lanes(c2 + at + first + v);
                        sum = sum + Lanes4{ck, ck, ck, ck} * load_lanes(g2 + at + first + v);
                    }
                    store_lanes(row + v, pre * sum);
                }
                row += length;
            }
            double* ob = o + b.offset;
            if (store) {
                for (std::int64_t k = 0; k < b.length; ++k) ob[k] = buffer[k];
            } else {
                for (std::int64_t k = 0; k < b.length; ++k) ob[k] += buffer[k];
            }
        }
    }
}

// Sizes the chain scratch of `ws` for these tables.
void grow_chain_scratch(const SoapTables& t, int compression, SoapWorkspace& ws) {
    const std::size_t w = static_cast<std::size_t>(chain_width(t.n_max));
    const std::size_t operands = chain_operand_count(t, compression);
    const std::size_t degrees = static_cast<std::size_t>(t.l_max + 1);
    grow(ws.chain_operands, operands * t.lm_count * w);
    grow(ws.chain_gradient, operands * t.lm_count * w);
    grow(ws.chain_radial, 4 * degrees * w);
    grow(ws.chain_angular, operands * degrees * 4 * w);
    grow(ws.chain_angular_done, operands);
    grow(ws.chain_block, static_cast<std::size_t>(t.n_max) * t.n_max + lane_count);
    grow(ws.pair_gradient, static_cast<std::size_t>(3) * t.lm_count * t.n_max);
    grow(ws.chain_pair, 3 * static_cast<std::size_t>(3 * t.feature_count + lane_count));
}

}  // namespace

namespace {

// Neighbour rows are fetched for a block of centre atoms at a time, sized so that a block holds
// about `pair_budget` pairs (48 bytes each with shifts: about 3 MiB) whatever the cutoff; the
// first block, before the pairs per centre are known, is `first_block` centres.
constexpr std::int64_t pair_budget = std::int64_t(1) << 16;
constexpr std::int64_t first_block = 64;

}  // namespace

namespace {

// Position and strain derivatives of coefficients in coefficient space, from the pair
// derivatives of the expansion, for the rows whose chain rule cannot take one pair at a time:
// the inner average (whose operand, the average, is known only once every centre is expanded)
// and the strain block of every row. With `atoms`, per atom a, d c / d x_a (3 x C x (L+1)^2 x N):
// a neighbour entry of centre i adds its d c / d v to its atom j (v = x_j + shift - x_i) and
// subtracts it from i; an image of the centre itself does both to one atom and is left out.
// With `strain`, the strain block adds (d c / d v[a]) v[b]. Atoms are slotted in first-use
// order; `reset` forgets them and clears the strain block.
class CoefficientGradients {
public:
    CoefficientGradients(const SoapTables& t, std::int64_t n_atoms, bool strain, bool atoms, SoapGradientScratch& ws)
        : ws_(ws),
          coeff_size_(static_cast<std::size_t>(t.channels) * t.lm_count * t.n_max),
          channel_size_(static_cast<std::size_t>(t.lm_count) * t.n_max),
          strain_(strain),
          atoms_(atoms) {
        if (atoms_) ws_.atom_slot.assign(static_cast<std::size_t>(n_atoms), -1);
        ws_.slot_atom.clear();
        if (strain_) ws_.strain_gradients.assign(9 * coeff_size_, 0.0);
    }

    bool wanted() const { return strain_ || atoms_; }

    // Entry p of `list` (a row of centre `centre`) in `channel`, with d c / d v = gradient.
    void add(const NeighborList& list, std::int64_t p, std::int64_t centre, int channel, const double* gradient) {
        const std::int64_t j = list.neighbors[p];
        const std::size_t offset = static_cast<std::size_t>(channel) * channel_size_;
        if (atoms_ && j != centre) {
            const std::size_t sj = slot(j), si = slot(centre);  // slots first: a new one may move the blocks
            double* gj = ws_.atom_gradients.data() + sj * 3 * coeff_size_ + offset;
            double* gi = ws_.atom_gradients.data() + si * 3 * coeff_size_ + offset;
            for (int d = 0; d < 3; ++d) {
                const double* src = gradient + d * channel_size_;
                double* pj = gj + d * coeff_size_;
                double* pi = gi + d * coeff_size_;
                for (std::size_t k = 0; k < channel_size_; ++k) {
                    pj[k] += src[k];
                    pi[k] -= src[k];
                }
            }
        }
        if (strain_) {
            const double* v = &list.vectors[3 * p];
            for (int a = 0; a < 3; ++a) {
                const double* src = gradient + a * channel_size_;
                for (int b = 0; b < 3; ++b) {
                    double* e = ws_.strain_gradients.data() + (3 * a + b) * coeff_size_ + offset;
                    const double vb = v[b];
                    for (std::size_t k = 0; k < channel_size_; ++k) e[k] += src[k] * vb;
                }
            }
        }
    }

    // The slot of atom a, or -1 when no pair moved it.
    std::int64_t slot_of(std::int64_t a) const { return ws_.atom_slot[static_cast<std::size_t>(a)]; }
    const double* gradient(std::size_t s) const { return ws_.atom_gradients.data() + s * 3 * coeff_size_; }
    const double* strain() const { return ws_.strain_gradients.data(); }

    void reset() {
        for (std::int64_t a : ws_.slot_atom) ws_.atom_slot[static_cast<std::size_t>(a)] = -1;
        ws_.slot_atom.clear();
        if (strain_) std::fill(ws_.strain_gradients.begin(), ws_.strain_gradients.end(), 0.0);
    }

private:
    std::size_t slot(std::int64_t a) {
        std::int64_t& s = ws_.atom_slot[static_cast<std::size_t>(a)];
        const std::size_t size = 3 * coeff_size_;
        if (s < 0) {
            s = static_cast<std::int64_t>(ws_.slot_atom.size());
            ws_.slot_atom.push_back(a);
            const std::size_t needed = checked_mul<std::size_t>(ws_.slot_atom.size(), size,
                                                                "gradient result size does not fit in 64 bits");
            if (ws_.atom_gradients.size() < needed) {
                require_allocatable(static_cast<double>(needed) * 2.0 * sizeof(double),
                                    "gradient result does not fit in memory");
                ws_.atom_gradients.resize(std::max(needed, 2 * ws_.atom_gradients.size()));
            }
            std::fill(ws_.atom_gradients.begin() + s * size, ws_.atom_gradients.begin() + (s + 1) * size, 0.0);
        }
        return static_cast<std::size_t>(s);
    }

    SoapGradientScratch& ws_;
    std::size_t coeff_size_, channel_size_;
    bool strain_, atoms_;
};

// Room for the factors of each neighbour entry of the centre being expanded (see
// PairGradientSink), kept until its chain rule is done.
class PairFactorStore final : public PairGradientSink {
public:
    PairFactorStore(const SoapTables& t, SoapGradientScratch& s, CallControl& call)
        : s_(s),
          call_(call),
          stride_(static_cast<std::size_t>(2 * (t.l_max + 1)) * t.n_max + 4 * static_cast<std::size_t>(t.lm_count)) {}

    double* pair(std::int64_t p, int channel) override {
        s_.pair_entry.push_back(p);
        s_.pair_channel.push_back(channel);
        const std::size_t needed = checked_mul<std::size_t>(s_.pair_entry.size(), stride_,
                                                            "gradient result size does not fit in 64 bits");
        if (s_.pair_factors.size() < needed) {
            require_allocatable(static_cast<double>(needed) * 2.0 * sizeof(double),
                                "gradient result does not fit in memory");
            s_.pair_factors.resize(std::max(needed, 2 * s_.pair_factors.size()));
        }
        return s_.pair_factors.data() + needed - stride_;
    }
    bool stop() override { return call_.stop_requested(); }

    void clear() {
        s_.pair_entry.clear();
        s_.pair_channel.clear();
    }
    std::size_t size() const { return s_.pair_entry.size(); }
    std::int64_t entry(std::size_t k) const { return s_.pair_entry[k]; }
    int channel(std::size_t k) const { return s_.pair_channel[k]; }
    const double* factors(std::size_t k) const { return s_.pair_factors.data() + k * stride_; }

private:
    SoapGradientScratch& s_;
    CallControl& call_;
    std::size_t stride_;
};

// Every stored pair of centre i into the coefficient-space derivatives (built for AVX2 too:
// the adds run over whole channel blocks).
VELTRANE_AVX2_CLONES
void gather_pairs(const SoapTables& t, const NeighborList& rows, const PairFactorStore& pairs, std::int64_t i,
                  CoefficientGradients& cg, SoapWorkspace& ws) {
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::int64_t p = pairs.entry(k);
        pair_coefficient_gradient(t, &rows.vectors[3 * p], std::sqrt(rows.distances_squared[p]), pairs.factors(k), ws);
        cg.add(rows, p, i, pairs.channel(k), ws.pair_gradient.data());
    }
}

// Appends the entries (row, first_atom + atoms[g]) for g < count (atoms ascending) and returns
// the offset of the first one's 3 x F block in the result's gradients (not yet written).
std::int64_t append_entries(GradientResult& grad, std::int64_t row, std::int64_t first_atom,
                            const std::int64_t* atoms, std::int64_t count) {
    const char* message = "gradient result size does not fit in 64 bits";
    const std::int64_t block = checked_mul<std::int64_t>(3, grad.columns(), message);
    std::int64_t* index = grad.index().extend(checked_mul<std::int64_t>(2, count, message));
    for (std::int64_t g = 0; g < count; ++g) {
        index[2 * g] = row;
        index[2 * g + 1] = first_atom + (atoms == nullptr ? g : atoms[g]);
    }
    const std::int64_t offset = grad.gradients().size();
    grad.gradients().extend(checked_mul<std::int64_t>(count, block, message));
    return offset;
}

// The rows of one structure; with Gradients, their derivatives into `grad` as well.
template <bool Gradients>
void compute_structure(const SoapStructure& st, const NeighborRowSource& source, double* out, CallControl& call,
                       SoapMode mode, GradientResult* grad, SoapGradientScratch* scratch, std::int64_t first_row,
                       std::int64_t first_atom) {
    const SoapTables& tables = st.tables;
    const SoapOptions& options = st.options;
    SoapWorkspace& ws = mode == SoapMode::one_structure ? soap_one_structure_workspace() : soap_thread_workspace();
    // Radial values are memoised for both bases in every layout: the memo returns exactly the
    // values a direct evaluation gives, pays off wherever distances repeat (crystals), and
    // switches itself off for structures where they do not.
    ws.gto_memo.begin_structure();
    ws.grid_memo.begin_structure();
    const std::int64_t features = tables.feature_count;
    const std::size_t coeff_size = static_cast<std::size_t>(tables.channels) * tables.lm_count * tables.n_max;
    const std::int64_t n_atoms = st.view.n_atoms;
    const bool one = mode == SoapMode::one_structure;

    // Rows of the current block of centres [block_begin, block_end), in a buffer kept by the
    // thread (also in one-structure mode) so that its pages are not faulted in again on every
    // call; it holds one block, about `pair_budget` pairs.
    thread_local NeighborList thread_rows;
    NeighborList& rows = thread_rows;
    std::int64_t block_begin = 0, block_end = 0, block_size = first_block;
    const SoapContext ctx_rows{options, tables, st.view, rows, 0, st.channels};
    // Gradient calls: the factors of the centre's pairs, kept until its coefficients are complete;
    // the blocks of a row for the chain rule; coefficient-space derivatives where the chain rule
    // cannot take one pair at a time (the inner average's atoms, the strain blocks).
    std::optional<PairFactorStore> factor_storage;
    std::optional<CoefficientGradients> gradient_storage;
    std::vector<ChainBlock> blocks;
    const int compression = options.compression;
    const std::int64_t block = 3 * features;  // one (row, atom) entry: 3 x F doubles
    if constexpr (Gradients) {
        factor_storage.emplace(tables, *scratch, call);
        gradient_storage.emplace(tables, n_atoms, grad->with_strain(), options.inner_average, *scratch);
        blocks = chain_blocks(tables, compression);
        grow_chain_scratch(tables, compression, ws);
    }
    // Coefficient-space derivatives of centre i's pairs (inner average: atoms and strain; other
    // rows: strain).
    auto gather_coefficients = [&](std::int64_t i) {
        if (gradient_storage->wanted()) gather_pairs(tables, rows, *factor_storage, i, *gradient_storage, ws);
    };
    // Centre i's strain block: its pairs' coefficient derivatives (images of the centre
    // included: they stretch with the cell) through the chain rule at its coefficients, times
    // `scale`, added to `strain`.
    auto chain_strain = [&](std::int64_t i, double scale, double* strain) {
        gather_coefficients(i);
        coefficient_chain(tables, compression, blocks, gradient_storage->strain(), 9, scale, false, strain, ws);
        gradient_storage->reset();
    };
    const std::size_t pair_stride = static_cast<std::size_t>(block + lane_count);
    auto pair_derivative = [&](std::size_t k, double scale, double* to) {
        const PairFactorStore& pairs = *factor_storage;
        const std::int64_t p = pairs.entry(k);
        pair_chain(tables, compression, blocks, pairs.factors(k), &rows.vectors[3 * p],
                   std::sqrt(rows.distances_squared[p]), pairs.channel(k), scale, to, ws);
    };

    auto expand = [&](std::int64_t i) {
        if (i >= block_end) {
            block_begin = i;
            block_end = std::min(n_atoms, i + block_size);
            source(block_begin, block_end, rows);
            const std::int64_t pairs = rows.offsets[block_end - block_begin];
            const std::int64_t per_centre = std::max<std::int64_t>(1, pairs / (block_end - block_begin));
            block_size = std::max<std::int64_t>(1, pair_budget / per_centre);
        }
        const SoapContext ctx{options, tables, st.view, rows, block_begin, st.channels};
        if constexpr (Gradients) {
            factor_storage->clear();
            expand_atom_with_gradients(ctx, i, ws, *factor_storage);
        } else {
            soap_expand_atom(ctx, i, ws);
        }
    };

    if (options.inner_average) {
        ws.accumulator.assign(coeff_size, 0.0);
        double* acc = ws.accumulator.data();
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            if (call.stop_requested()) return;
            expand(i);
            const double* c = ws.coefficients.data();
            for (std::size_t k = 0; k < coeff_size; ++k) acc[k] += c[k];
            if constexpr (Gradients) gather_coefficients(i);
        }
        if (n_atoms > 0) {
            const double scale = 1.0 / static_cast<double>(n_atoms);
            for (std::size_t k = 0; k < coeff_size; ++k) acc[k] *= scale;
        }
        soap_power_spectrum(ctx_rows, acc, out, ws);
        if constexpr (Gradients) {
            // p(c_bar) with c_bar = (1/N) sum_i c_i: d c_bar = (1/N) sum of every pair's d c,
            // gathered per atom; each atom's block through the chain rule at c_bar. The row
            // lists every atom of the structure.
            if (call.stop_requested() || n_atoms == 0) return;
            const double scale = 1.0 / static_cast<double>(n_atoms);
            const CoefficientGradients& cg = *gradient_storage;
            lay_out_chain_operands(tables, compression, acc, ws.chain_operands.data());
            const std::int64_t offset = append_entries(*grad, first_row, first_atom, nullptr, n_atoms);
            for (std::int64_t a = 0; a < n_atoms; ++a) {
                if (call.stop_requested()) return;
                double* target = grad->gradients().data() + offset + a * block;
                const std::int64_t s = cg.slot_of(a);
                if (s < 0) {
                    std::fill(target, target + block, 0.0);
                } else {
                    coefficient_chain(tables, compression, blocks, cg.gradient(static_cast<std::size_t>(s)), 3, scale,
                                      true, target, ws);
                }
            }
            if (grad->with_strain()) {
                coefficient_chain(tables, compression, blocks, cg.strain(), 9, scale, false,
                                  grad->strain_row(first_row), ws);
            }
        }
    } else if (options.outer_average) {
        ws.accumulator.assign(static_cast<std::size_t>(features), 0.0);
        grow(ws.spectrum, static_cast<std::size_t>(features));
        double* acc = ws.accumulator.data();
        // Gradient calls: the row lists every atom of the structure; its blocks start from zero
        // and each centre's pairs add (1/N) d p(c_i) to them.
        std::int64_t offset = 0;
        if constexpr (Gradients) {
            if (n_atoms > 0) {
                offset = append_entries(*grad, first_row, first_atom, nullptr, n_atoms);
                double* base = grad->gradients().data() + offset;
                std::fill(base, base + n_atoms * block, 0.0);
            }
        }
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            if (call.stop_requested()) return;
            expand(i);
            soap_power_spectrum(ctx_rows, ws.coefficients.data(), ws.spectrum.data(), ws);
            const double* p = ws.spectrum.data();
            for (std::int64_t k = 0; k < features; ++k) acc[k] += p[k];
            if constexpr (Gradients) {
                if (call.stop_requested()) return;
                // Each pair adds (1/N) d p(c_i) / d v to its atom's block and subtracts it from
                // the centre's (translation); an image of the centre itself moves with it.
                const double scale = 1.0 / static_cast<double>(n_atoms);
                const PairFactorStore& pairs = *factor_storage;
                lay_out_chain_operands(tables, compression, ws.coefficients.data(), ws.chain_operands.data());
                double* buffer = ws.chain_pair.data();
                double* centre_sum = buffer + 2 * pair_stride;
                std::fill(centre_sum, centre_sum + block, 0.0);
                double* base = grad->gradients().data() + offset;
                for (std::size_t k = 0; k < pairs.size(); ++k) {
                    if ((k & 63) == 63 && call.stop_requested()) return;
                    const std::int64_t j = rows.neighbors[pairs.entry(k)];
                    if (j == i) continue;
                    pair_derivative(k, scale, buffer);
                    double* to = base + j * block;
                    for (std::int64_t q = 0; q < block; ++q) {
                        to[q] += buffer[q];
                        centre_sum[q] += buffer[q];
                    }
                }
                double* own = base + i * block;
                for (std::int64_t q = 0; q < block; ++q) own[q] -= centre_sum[q];
                if (grad->with_strain()) chain_strain(i, scale, grad->strain_row(first_row));
            }
        }
        if (n_atoms > 0) {
            if (one) {
                const double count = static_cast<double>(n_atoms);
                for (std::int64_t k = 0; k < features; ++k) out[k] = acc[k] / count;
            } else {
                const double scale = 1.0 / static_cast<double>(n_atoms);
                for (std::int64_t k = 0; k < features; ++k) out[k] = acc[k] * scale;
            }
        }
    } else {
        if constexpr (Gradients) scratch->row_position.assign(static_cast<std::size_t>(n_atoms), -1);
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            if (call.stop_requested()) return;
            expand(i);
            soap_power_spectrum(ctx_rows, ws.coefficients.data(), out + i * features, ws);
            if constexpr (Gradients) {
                // The centre and every atom with an entry in its neighbour row are listed,
                // ascending; their blocks are written in place in the result: the centre's from
                // zero, a neighbour's by its first pair and added to by the others (images).
                if (call.stop_requested()) return;
                std::vector<std::int64_t>& atoms = scratch->row_atoms;
                std::vector<std::int64_t>& position = scratch->row_position;
                atoms.assign(1, i);
                position[static_cast<std::size_t>(i)] = 0;
                const std::int64_t r = i - block_begin;
                for (std::int64_t p = rows.offsets[r]; p < rows.offsets[r + 1]; ++p) {
                    const std::int64_t j = rows.neighbors[p];
                    if (position[static_cast<std::size_t>(j)] < 0) {
                        position[static_cast<std::size_t>(j)] = 0;
                        atoms.push_back(j);
                    }
                }
                std::sort(atoms.begin(), atoms.end());
                const std::int64_t listed = static_cast<std::int64_t>(atoms.size());
                for (std::int64_t g = 0; g < listed; ++g) position[static_cast<std::size_t>(atoms[g])] = g;
                const std::int64_t offset = append_entries(*grad, first_row + i, first_atom, atoms.data(), listed);
                std::vector<char>& written = scratch->row_written;
                written.assign(static_cast<std::size_t>(listed), 0);
                // The pairs of each neighbour atom together (its periodic images), atoms ascending,
                // so that each atom's block is summed in L1 and written once, in order.
                const PairFactorStore& pairs = *factor_storage;
                std::vector<std::int64_t>& order = scratch->pair_order;
                order.clear();
                for (std::size_t k = 0; k < pairs.size(); ++k) {
                    if (rows.neighbors[pairs.entry(k)] != i) order.push_back(static_cast<std::int64_t>(k));
                }
                auto position_of = [&](std::int64_t k) {
                    return position[static_cast<std::size_t>(rows.neighbors[pairs.entry(static_cast<std::size_t>(k))])];
                };
                std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                    const std::int64_t pa = position_of(a), pb = position_of(b);
                    return pa != pb ? pa < pb : a < b;
                });
                lay_out_chain_operands(tables, compression, ws.coefficients.data(), ws.chain_operands.data());
                double* atom_sum = ws.chain_pair.data();
                double* image = atom_sum + pair_stride;
                double* centre_sum = image + pair_stride;
                std::fill(centre_sum, centre_sum + block, 0.0);
                const std::size_t count = order.size();
                bool stopped = false;
                for (std::size_t q = 0; q < count && !stopped;) {
                    const std::int64_t g = position_of(order[q]);
                    pair_derivative(static_cast<std::size_t>(order[q]), 1.0, atom_sum);
                    for (++q; q < count && position_of(order[q]) == g; ++q) {
                        pair_derivative(static_cast<std::size_t>(order[q]), 1.0, image);
                        for (std::int64_t k = 0; k < block; ++k) atom_sum[k] += image[k];
                    }
                    for (std::int64_t k = 0; k < block; ++k) centre_sum[k] -= atom_sum[k];
                    stream_out(grad->gradients().data() + offset + g * block, atom_sum, block);
                    written[static_cast<std::size_t>(g)] = 1;
                    stopped = call.stop_requested();
                }
                double* base = grad->gradients().data() + offset;
                stream_out(base + position[static_cast<std::size_t>(i)] * block, centre_sum, block);
                written[static_cast<std::size_t>(position[static_cast<std::size_t>(i)])] = 1;
                // Atoms listed without a pair that moves them (an atom on top of the centre).
                for (std::int64_t g = 0; g < listed; ++g) {
                    if (!written[static_cast<std::size_t>(g)]) std::fill(base + g * block, base + (g + 1) * block, 0.0);
                    position[static_cast<std::size_t>(atoms[g])] = -1;
                }
                stream_fence();
                if (stopped || call.stop_requested()) return;
                if (grad->with_strain()) chain_strain(i, 1.0, grad->strain_row(first_row + i));
            }
        }
    }
}

}  // namespace

void soap_compute_structure(const SoapStructure& st, const NeighborRowSource& source, double* out, CallControl& call,
                            SoapMode mode) {
    compute_structure<false>(st, source, out, call, mode, nullptr, nullptr, 0, 0);
}

void soap_compute_structure_gradients(const SoapStructure& st, const NeighborRowSource& source, double* out,
                                      CallControl& call, SoapMode mode, GradientResult& grad,
                                      SoapGradientScratch& scratch, std::int64_t first_row,
                                      std::int64_t first_atom) {
    compute_structure<true>(st, source, out, call, mode, &grad, &scratch, first_row, first_atom);
}

}  // namespace veltrane::soap
