#include "descriptors/acsf/acsf_symmetry_functions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"
#include "numerics/pair_derivatives.hpp"
#include "numerics/vector_lanes.hpp"
#include "numerics/vector_math.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Lane vectors (32 bytes) live only inside the kernels of this file and the always-inlined lane
// helpers; GCC's note that such values change the calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"


namespace veltrane::acsf {

namespace {

// Index of `value` in `table` (exact equality), appending it when absent.
std::int32_t intern(std::vector<double>& table, double value) {
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k] == value) return static_cast<std::int32_t>(k);
    }
    table.push_back(value);
    return static_cast<std::int32_t>(table.size() - 1);
}

std::int32_t intern_pair(std::vector<double>& first, std::vector<double>& second, double a,
                         double b) {
    for (std::size_t k = 0; k < first.size(); ++k) {
        if (first[k] == a && second[k] == b) return static_cast<std::int32_t>(k);
    }
    first.push_back(a);
    second.push_back(b);
    return static_cast<std::int32_t>(first.size() - 1);
}

// 2 ((1 + lambda c_j) / 2)^zeta for the cosines c_0 ... c_{n-1}. zeta = 1 is the base itself; an
// integer zeta up to max_multiplied_zeta is taken by repeated squaring, multiplying in the
// squares of its set bits from the lowest (zeta = 2: b b; 4: (b b)(b b); 3: b (b b)), one pass
// over the pairs per step so that each pass is a plain loop of multiplies; any other zeta
// calls pow.
VELTRANE_AVX2_CLONES
void twice_powers(std::size_t n, const double* cosines, double zeta, int integer, double lambda, double* out,
                  double* square) {
    if (integer == 0) {
        for (std::size_t j = 0; j < n; ++j) out[j] = 2.0 * std::pow((1.0 + lambda * cosines[j]) / 2.0, zeta);
        return;
    }
    for (std::size_t j = 0; j < n; ++j) square[j] = (1.0 + lambda * cosines[j]) / 2.0;
    // Set bits from the lowest; the last step also doubles (2 (a b), as two passes would).
    bool started = false;
    for (int bits = integer;;) {
        const bool last = (bits >> 1) == 0;
        if (bits & 1) {
            if (started && last) {
                for (std::size_t j = 0; j < n; ++j) out[j] = 2.0 * (out[j] * square[j]);
            } else if (started) {
                for (std::size_t j = 0; j < n; ++j) out[j] *= square[j];
            } else if (last) {
                for (std::size_t j = 0; j < n; ++j) out[j] = 2.0 * square[j];
            } else {
                for (std::size_t j = 0; j < n; ++j) out[j] = square[j];
            }
            started = true;
        }
        bits >>= 1;
        if (bits == 0) break;
        for (std::size_t j = 0; j < n; ++j) square[j] *= square[j];
    }
}

// out[i] = exp(minus_eta (x[i] - shift)^2) for the Gaussians of G2 (shift = R_s), and
// exp(minus_eta x[i]) for the angular exponentials (Squared = false, x = r^2): four values at a
// time with the vectorised exp, the tail with its double routine (the same bits lane by lane).
template <bool Squared>
[[gnu::always_inline]] inline void exponentials(std::size_t n, double minus_eta, double shift, const double* x,
                                                double* out) {
    auto argument = [&](auto v) [[gnu::always_inline]] {
        using V = decltype(v);
        if constexpr (Squared) {
            const V d = v - splat<V>(shift);
            return splat<V>(minus_eta) * (d * d);
        } else {
            return splat<V>(minus_eta) * v;
        }
    };
    std::size_t i = 0;
    for (; i + lane_count <= n; i += lane_count) store_lanes(out + i, vector_math::exp(argument(load_lanes(x + i))));
    for (; i < n; ++i) out[i] = vector_math::exp(argument(x[i]));
}

// out[i] = f_c(r[i]) = 0.5 (cos(pi r[i] / r_c) + 1) with the vectorised cos (below 1 ulp on
// [0, pi], where every r within the cutoff falls), four values at a time, the tail with its
// double routine (the same bits).
// (Always inlined, as every helper that takes or returns lanes: no 32-byte vector crosses a call
// between code built for different instruction sets.)
template <class V>
[[gnu::always_inline]] inline V cutoff_lanes(V r, double r_cut) {
    return splat<V>(0.5) * (vector_math::cos(splat<V>(std::numbers::pi) * r / splat<V>(r_cut)) + splat<V>(1.0));
}

VELTRANE_AVX2_CLONES
void cutoffs(std::size_t n, double r_cut, const double* r, double* out) {
    std::size_t i = 0;
    for (; i + lane_count <= n; i += lane_count) store_lanes(out + i, cutoff_lanes(load_lanes(r + i), r_cut));
    for (; i < n; ++i) out[i] = cutoff_lanes(r[i], r_cut);
}

VELTRANE_AVX2_CLONES
void gaussians(std::size_t n, double minus_eta, double shift, const double* r, double* out) {
    exponentials<true>(n, minus_eta, shift, r, out);
}

VELTRANE_AVX2_CLONES
void scaled_exponentials(std::size_t n, double minus_eta, const double* r2, double* out) {
    exponentials<false>(n, minus_eta, 0.0, r2, out);
}

template <class T>
void ensure(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Geometry of the pairs (j, k), j < n, of neighbour k (vector v_k, length r_k, r_k^2) with the
// earlier neighbours: r_jk^2 = (dx^2 + dy^2) + dz^2 with d = v_k - v_j, r_jk, cos theta =
// ((x_j x_k + y_j y_k) + z_j z_k) / (r_j r_k) held to [-1, 1]. Four pairs at a time: the
// operations are the same IEEE operations lane by lane as in the scalar tail.
VELTRANE_AVX2_CLONES
void pair_geometry(std::size_t n, double xk, double yk, double zk, double rk, const double* X,
                   const double* Y, const double* Z, const double* R, double* pr2, double* pr,
                   double* pcos) {
    std::size_t j = 0;
    const Lanes4 vxk = splat_lanes(xk), vyk = splat_lanes(yk), vzk = splat_lanes(zk), vrk = splat_lanes(rk);
    const Lanes4 one = splat_lanes(1.0), minus_one = splat_lanes(-1.0);
    for (; j + lane_count <= n; j += lane_count) {
        const Lanes4 xj = load_lanes(X + j), yj = load_lanes(Y + j), zj = load_lanes(Z + j);
        const Lanes4 dx = vxk - xj, dy = vyk - yj, dz = vzk - zj;
        const Lanes4 d2 = (dx * dx + dy * dy) + dz * dz;
        store_lanes(pr2 + j, d2);
        Lanes4 c = (xj * vxk + yj * vyk + zj * vzk) / (load_lanes(R + j) * vrk);
        // The selections of the scalar tail, lane by lane (a NaN passes through both).
        c = c > one ? one : c;
        c = c < minus_one ? minus_one : c;
        store_lanes(pcos + j, c);
    }
    // Square roots two at a time (SSE2 in either clone): IEEE square roots, as std::sqrt.
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= j; i += 2) _mm_storeu_pd(pr + i, _mm_sqrt_pd(_mm_loadu_pd(pr2 + i)));
#endif
    for (; i < j; ++i) pr[i] = std::sqrt(pr2[i]);
    for (; j < n; ++j) {
        const double dx = xk - X[j];
        const double dy = yk - Y[j];
        const double dz = zk - Z[j];
        const double d2 = (dx * dx + dy * dy) + dz * dz;
        pr2[j] = d2;
        pr[j] = std::sqrt(d2);
        double c = (X[j] * xk + Y[j] * yk + Z[j] * zk) / (R[j] * rk);
        // |cos theta| can exceed 1 only by rounding; beyond it a non-integer zeta would raise a
        // negative base to a fractional power.
        c = c > 1.0 ? 1.0 : c;
        c = c < -1.0 ? -1.0 : c;
        pcos[j] = c;
    }
}

// Adds, for the functions g < count of one kind and one pair, at column first + g of the three
// direction rows (stride width) of both records' d row / d v:
//   d_j[a] += A_g dcos_j[a] + B_g ds_j[a] + C_g dF_j[a], and likewise for k,
// with A_g = 2 E F T'_g, B_g = -eta_g (2 T_g E F), C_g = 2 T_g E.
VELTRANE_AVX2_CLONES
void add_pair_derivative(std::int64_t count, const double* A, const double* B, const double* C, const double* dcj,
                         const double* dsj, const double* dfj, const double* dck, const double* dsk,
                         const double* dfk, std::int64_t width, double* dj, double* dk) {
    for (int a = 0; a < 3; ++a) {
        double* rj = dj + a * width;
        double* rk = dk + a * width;
        for (std::int64_t g = 0; g < count; ++g) {
            rj[g] += A[g] * dcj[a] + B[g] * dsj[a] + C[g] * dfj[a];
            rk[g] += A[g] * dck[a] + B[g] * dsk[a] + C[g] * dfk[a];
        }
    }
}

// Derivative stage of the pairs (j, k), j < n = k, of neighbour k, from the quantities the value
// stages left for them. A term 2 T(cos theta) E(s) F of the row, with s the exponent's sum of
// squared distances and F the product of cutoffs, has
//   d/dv = 2 E F T'(cos theta) d cos theta/dv - eta (2 T E F) ds/dv + 2 T E dF/dv
// for v = v_j and v = v_k (r_jk = |v_k - v_j| moves with both); each is added to the record's
// d row / d v. cos theta held at +-1 (collinear, or clamped after rounding) has no slope: there
// dcos/dv vanishes, and T' may be infinite (zeta < 1 at a zero base), so the term is skipped.
void angular_pair_derivatives(const AcsfTables& t, std::size_t k, std::size_t stride, std::size_t record_stride,
                              std::size_t n_within, AcsfScratch& sc) {
    const double r_cut = t.r_cut;
    const std::size_t n = k;
    const std::size_t n_eta4 = t.g4_eta.size();
    const std::size_t n_eta5 = t.g5_eta.size();
    const std::int64_t width = t.row_width;
    const double xk = sc.x[k], yk = sc.y[k], zk = sc.z[k];
    const double fck = sc.fc[k], dfck = sc.dfc[k];
    const double vk[3] = {xk, yk, zk};
    const double uk[3] = {sc.ux[k], sc.uy[k], sc.uz[k]};
    const double inv_rk = sc.inv_r[k];
    const double* E4 = sc.exp4.data();
    const double* E5 = sc.exp5.data();
    double* dk = sc.derivative.data() + static_cast<std::size_t>(3 * width) * k;
    double* slope = sc.power_slope.data();
    double* ex = sc.pair_exp.data();
    double* A = sc.term_a.data();
    double* B = sc.term_b.data();
    double* C = sc.term_c.data();
    const std::int32_t* within = sc.within.data();
    std::size_t m = 0;  // index of pair j among the near pairs, when it is one
    for (std::size_t j = 0; j < n; ++j) {
        const bool near = m < n_within && static_cast<std::size_t>(within[m]) == j;
        const double fcj = sc.fc[j], dfcj = sc.dfc[j];
        const double vj[3] = {sc.x[j], sc.y[j], sc.z[j]};
        const double uj[3] = {sc.ux[j], sc.uy[j], sc.uz[j]};
        const double c = sc.pair_cos[j];
        const bool bent = c > -1.0 && c < 1.0;
        // d cos theta / d v_j = (u_k - c u_j) / r_j, and symmetrically for v_k (1 / r of each
        // record taken once per centre).
        const double inv_rj = sc.inv_r[j];
        double dcj[3], dck[3];
        for (int a = 0; a < 3; ++a) {
            dcj[a] = (uk[a] - c * uj[a]) * inv_rj;
            dck[a] = (uj[a] - c * uk[a]) * inv_rk;
        }
        double* dj = sc.derivative.data() + static_cast<std::size_t>(3 * width) * j;
        const std::int64_t offset = t.angular_start + sc.pair_block[j];
        // The functions of one kind (G4 or G5) at columns first, first + 1, ... of the pair's
        // block, given its powers (2 T of power q at twice[q * stride]), F, ds/dv and dF/dv of the
        // pair for that kind, and its exponentials ex.
        auto accumulate = [&](std::int64_t count, const AngularPowers& powers, const double* twice,
                              const std::int32_t* power_of, const std::int32_t* eta_of, const double* etas, double f,
                              const double* dsj, const double* dsk, const double* dfj, const double* dfk,
                              std::int64_t first) {
            // T' = zeta (lambda / 2) base^(zeta - 1), base = (1 + lambda c) / 2, from T = base^zeta.
            for (std::size_t q = 0; q < powers.size(); ++q) {
                const double zeta = powers.zeta[q];
                const double lambda = powers.lambda[q];
                const double base = (1.0 + lambda * c) / 2.0;
                const double power = twice[q * stride] / 2.0;
                const double ratio = base != 0.0 ? power / base : std::pow(base, zeta - 1.0);
                slope[q] = bent ? zeta * (lambda / 2.0) * ratio : 0.0;
            }
            for (std::int64_t g = 0; g < count; ++g) {
                const std::int32_t q = power_of[g];
                const std::int32_t e = eta_of[g];
                const double te = twice[static_cast<std::size_t>(q) * stride] * ex[e];
                A[g] = 2.0 * ex[e] * f * slope[q];
                B[g] = -etas[e] * te * f;
                C[g] = te;
            }
            add_pair_derivative(count, A, B, C, dcj, dsj, dfj, dck, dsk, dfk, width, dj + first, dk + first);
        };

        if (near) {
            // s = r_j^2 + r_k^2 + r_jk^2, F = f_c(r_j) f_c(r_k) f_c(r_jk), w = v_k - v_j.
            const double rjk = sc.near_r[m], fcjk = sc.near_fc[m];
            for (std::size_t e = 0; e < n_eta4; ++e) {
                const double* Ee = E4 + e * record_stride;
                ex[e] = (Ee[j] * Ee[k]) * sc.near_exp[e * stride + m];
            }
            const double w[3] = {xk - vj[0], yk - vj[1], zk - vj[2]};
            // Two neighbours at one place (r_jk = 0) sit at the top of f_c(r_jk): no slope.
            const double djk = rjk > 0.0 ? cosine_cutoff_derivative(rjk, r_cut) / rjk : 0.0;
            double dsj[3], dsk[3], dfj[3], dfk[3];
            for (int a = 0; a < 3; ++a) {
                dsj[a] = 2.0 * vj[a] - 2.0 * w[a];
                dsk[a] = 2.0 * vk[a] + 2.0 * w[a];
                dfj[a] = dfcj * uj[a] * fck * fcjk - fcj * fck * djk * w[a];
                dfk[a] = fcj * dfck * uk[a] * fcjk + fcj * fck * djk * w[a];
            }
            accumulate(t.n_g4, t.g4_powers, sc.g4_power.data() + m, t.g4_power_of.data(), t.g4_eta_of.data(),
                       t.g4_eta.data(), fcj * fck * fcjk, dsj, dsk, dfj, dfk, offset);
            ++m;
        }
        if (t.n_g5 > 0) {
            // s = r_j^2 + r_k^2, F = f_c(r_j) f_c(r_k).
            for (std::size_t e = 0; e < n_eta5; ++e) {
                const double* Ee = E5 + e * record_stride;
                ex[e] = Ee[j] * Ee[k];
            }
            double dsj[3], dsk[3], dfj[3], dfk[3];
            for (int a = 0; a < 3; ++a) {
                dsj[a] = 2.0 * vj[a];
                dsk[a] = 2.0 * vk[a];
                dfj[a] = dfcj * uj[a] * fck;
                dfk[a] = fcj * dfck * uk[a];
            }
            accumulate(t.n_g5, t.g5_powers, sc.g5_power.data() + j, t.g5_power_of.data(), t.g5_eta_of.data(),
                       t.g5_eta.data(), fcj * fck, dsj, dsk, dfj, dfk, offset + t.n_g4);
        }
    }
}

// Adds term g of pair m, twice_power[g][m] * product[g][m], to column g of the pair's block
// (block[m] points at it), for every function g of one kind and every pair m in order: each
// column receives its terms in pair order, whatever block a pair falls in.
VELTRANE_AVX2_CLONES
void accumulate_functions(std::int64_t functions, std::size_t pairs, const double* const* twice_power,
                          const double* const* product, double* const* block) {
    for (std::size_t m = 0; m < pairs; ++m) {
        double* column = block[m];
        for (std::int64_t g = 0; g < functions; ++g) column[g] += twice_power[g][m] * product[g][m];
    }
}

// Angular functions of one centre from its `count` direction-carrying neighbour records.
// Each unordered neighbour pair is visited once (k ascending, then every earlier j), in stages
// over all j of one k, so that each stage is a tight loop of one kind of work over contiguous
// values; with Gradients a last stage adds the pairs' derivatives to the records. Each
// function's terms are added to the row in that pair order.
template <bool Gradients>
void angular_pairs(const AcsfTables& t, std::size_t count, std::size_t record_stride, double* angular_row,
                   AcsfScratch& sc, CallControl& call) {
    const double r_cut = t.r_cut;
    const std::size_t n_eta4 = t.g4_eta.size();
    const std::size_t n_eta5 = t.g5_eta.size();
    for (auto* v : {&sc.pair_r2, &sc.pair_r, &sc.pair_cos, &sc.near_r2, &sc.near_r, &sc.near_cos, &sc.near_fc,
                    &sc.power_square}) {
        ensure(*v, count);
    }
    ensure(sc.pair_block, count);
    ensure(sc.within, count);
    ensure(sc.near_exp, n_eta4 * count);
    ensure(sc.g4_power, t.g4_powers.size() * count);
    ensure(sc.g5_power, t.g5_powers.size() * count);
    ensure(sc.g4_product, n_eta4 * count);
    ensure(sc.g5_product, n_eta5 * count);
    ensure(sc.column_power, static_cast<std::size_t>(std::max(t.n_g4, t.n_g5)));
    ensure(sc.column_product, static_cast<std::size_t>(std::max(t.n_g4, t.n_g5)));
    ensure(sc.pair_column, count);
    if constexpr (Gradients) {
        ensure(sc.power_slope, std::max(t.g4_powers.size(), t.g5_powers.size()));
        ensure(sc.pair_exp, std::max(n_eta4, n_eta5));
        for (auto* v : {&sc.term_a, &sc.term_b, &sc.term_c}) ensure(*v, static_cast<std::size_t>(std::max(t.n_g4, t.n_g5)));
    }

    const double* X = sc.x.data();
    const double* Y = sc.y.data();
    const double* Z = sc.z.data();
    const double* R = sc.r.data();
    const std::int32_t* CH = sc.channel.data();
    double* pr2 = sc.pair_r2.data();
    double* pr = sc.pair_r.data();
    double* pcos = sc.pair_cos.data();
    std::int64_t* pblock = sc.pair_block.data();
    std::int32_t* within = sc.within.data();
    double* near_r2 = sc.near_r2.data();
    double* near_r = sc.near_r.data();
    double* near_cos = sc.near_cos.data();
    double* near_fc = sc.near_fc.data();
    double* near_exp = sc.near_exp.data();
    double* g4_power = sc.g4_power.data();
    double* g5_power = sc.g5_power.data();
    double* g4_product = sc.g4_product.data();
    double* g5_product = sc.g5_product.data();
    const double** column_power = sc.column_power.data();
    const double** column_product = sc.column_product.data();
    double** columns = sc.pair_column.data();
    const double* W4 = sc.weight4.data();
    const double* W5 = sc.weight5.data();
    const std::int64_t width = t.angular_width;
    ensure(sc.block_of, static_cast<std::size_t>(t.n_species));
    std::int64_t* block_of = sc.block_of.data();

    for (std::size_t k = 1; k < count; ++k) {
        // A centre in a small cell can have tens of thousands of neighbours and billions of
        // pairs: poll once per neighbour k, so that one atom cannot hold up a cancel.
        if (call.stop_requested()) return;
        const std::int64_t sk = CH[k];
        const std::size_t n = k;  // pairs (j, k) with j < k

        pair_geometry(n, X[k], Y[k], Z[k], R[k], X, Y, Z, R, pr2, pr, pcos);
        // Row offset of the species-pair block {s_j, s_k}, looked up by s_j.
        for (std::int64_t sj = 0; sj < t.n_species; ++sj) {
            const std::int64_t a = sj < sk ? sj : sk;
            const std::int64_t b = sj < sk ? sk : sj;
            block_of[sj] = (a + b * (b + 1) / 2) * width;
        }
        for (std::size_t j = 0; j < n; ++j) pblock[j] = block_of[CH[j]];

        // G4: only the pairs whose third side is within the cutoff, gathered ("near" pairs) so
        // that the cutoffs, exponentials and powers run over contiguous values. A term
        // 2 T exp(-eta (r_j^2 + r_k^2 + r_jk^2)) f_c(r_j) f_c(r_k) f_c(r_jk) is formed as
        // 2 T ((w_j w_k) (exp(-eta r_jk^2) f_c(r_jk))), w = exp(-eta r^2) f_c(r) of a record.
        std::size_t n_within = 0;
        if (t.n_g4 > 0) {
            for (std::size_t j = 0; j < n; ++j) {
                within[n_within] = static_cast<std::int32_t>(j);
                n_within += pr[j] <= r_cut ? 1 : 0;
            }
            for (std::size_t m = 0; m < n_within; ++m) {
                const std::size_t j = static_cast<std::size_t>(within[m]);
                near_r2[m] = pr2[j];
                near_r[m] = pr[j];
                near_cos[m] = pcos[j];
            }
            cutoffs(n_within, r_cut, near_r, near_fc);
            for (std::size_t q = 0; q < t.g4_powers.size(); ++q) {
                twice_powers(n_within, near_cos, t.g4_powers.zeta[q], t.g4_powers.integer[q], t.g4_powers.lambda[q],
                             g4_power + q * count, sc.power_square.data());
            }
            for (std::size_t e = 0; e < n_eta4; ++e) {
                const double* w4 = W4 + e * record_stride;
                const double w4k = w4[k];
                const double eta = t.g4_eta[e];
                double* ex = near_exp + e * count;
                scaled_exponentials(n_within, -eta, near_r2, ex);
                double* product = g4_product + e * count;
                for (std::size_t m = 0; m < n_within; ++m) {
                    product[m] = (w4[within[m]] * w4k) * (ex[m] * near_fc[m]);
                }
            }
            for (std::int64_t g = 0; g < t.n_g4; ++g) {
                column_power[g] = g4_power + static_cast<std::size_t>(t.g4_power_of[g]) * count;
                column_product[g] = g4_product + static_cast<std::size_t>(t.g4_eta_of[g]) * count;
            }
            for (std::size_t m = 0; m < n_within; ++m) columns[m] = angular_row + pblock[within[m]];
            accumulate_functions(t.n_g4, n_within, column_power, column_product, columns);
        }

        // G5: 2 T exp(-eta (r_j^2 + r_k^2)) f_c(r_j) f_c(r_k) = 2 T (w_j w_k), for every pair.
        if (t.n_g5 > 0) {
            for (std::size_t q = 0; q < t.g5_powers.size(); ++q) {
                twice_powers(n, pcos, t.g5_powers.zeta[q], t.g5_powers.integer[q], t.g5_powers.lambda[q],
                             g5_power + q * count, sc.power_square.data());
            }
            for (std::size_t e = 0; e < n_eta5; ++e) {
                const double* w5 = W5 + e * record_stride;
                const double w5k = w5[k];
                double* product = g5_product + e * count;
                for (std::size_t j = 0; j < n; ++j) product[j] = w5[j] * w5k;
            }
            for (std::int64_t g = 0; g < t.n_g5; ++g) {
                column_power[g] = g5_power + static_cast<std::size_t>(t.g5_power_of[g]) * count;
                column_product[g] = g5_product + static_cast<std::size_t>(t.g5_eta_of[g]) * count;
            }
            for (std::size_t j = 0; j < n; ++j) columns[j] = angular_row + pblock[j] + t.n_g4;
            accumulate_functions(t.n_g5, n, column_power, column_product, columns);
        }
        if constexpr (Gradients) angular_pair_derivatives(t, k, count, record_stride, n_within, sc);
    }
}

}  // namespace

AcsfTables::AcsfTables(const AcsfOptions& o)
    : r_cut(o.r_cut),
      n_species(static_cast<std::int64_t>(o.species.size())),
      n_g2(o.n_g2),
      n_g3(o.n_g3),
      n_g4(o.n_g4),
      n_g5(o.n_g5),
      radial_width(1 + o.n_g2 + o.n_g3),
      angular_start(n_species * radial_width),
      angular_width(o.n_g4 + o.n_g5),
      row_width(acsf_feature_count(o)) {
    for (std::int64_t g = 0; g < n_g2; ++g) {
        g2_eta.push_back(o.g2_params[2 * g]);
        g2_shift.push_back(o.g2_params[2 * g + 1]);
    }
    g3_kappa.assign(o.g3_params.begin(), o.g3_params.end());
    for (std::int64_t g = 0; g < n_g4; ++g) {
        const double* p = &o.g4_params[3 * g];
        g4_eta_of.push_back(intern(g4_eta, p[0]));
        g4_power_of.push_back(intern_pair(g4_powers.zeta, g4_powers.lambda, p[1], p[2]));
    }
    for (std::int64_t g = 0; g < n_g5; ++g) {
        const double* p = &o.g5_params[3 * g];
        g5_eta_of.push_back(intern(g5_eta, p[0]));
        g5_power_of.push_back(intern_pair(g5_powers.zeta, g5_powers.lambda, p[1], p[2]));
    }
    for (AngularPowers* powers : {&g4_powers, &g5_powers}) {
        for (const double zeta : powers->zeta) {
            const bool whole = zeta >= 1.0 && zeta <= max_multiplied_zeta && zeta == std::floor(zeta);
            powers->integer.push_back(whole ? static_cast<int>(zeta) : 0);
        }
    }
}

AcsfScratch& acsf_thread_scratch() {
    thread_local AcsfScratch scratch;
    return scratch;
}

template <bool Gradients>
void compute_acsf_rows(const AcsfTables& t, const NeighborList& list, std::int64_t first_centre,
                       const std::int32_t* channels, std::int64_t n_centres, double* out, CallControl& call,
                       AcsfScratch& sc, AcsfGradientSink* sink) {
    const double r_cut = t.r_cut;
    const bool angular = t.angular_width > 0;
    const std::size_t n_eta4 = t.g4_eta.size();
    const std::size_t n_eta5 = t.g5_eta.size();
    // d row / d v of one record, 3 x record_width doubles: the whole row when there are angular
    // functions (a neighbour enters the blocks of every species pair it is part of), else only the
    // radial block of its species.
    const std::int64_t record_width = angular ? t.row_width : t.radial_width;
    const std::int64_t record_size =
        Gradients ? checked_mul<std::int64_t>(3, record_width, "gradient result size does not fit in 64 bits") : 0;
    if constexpr (Gradients) ensure(sc.radial_slope, static_cast<std::size_t>(t.radial_width));

    for (std::int64_t i = 0; i < n_centres; ++i) {
        if (call.stop_requested()) return;
        const std::int64_t centre_atom = first_centre + i;  // local index in the structure
        double* row = out + i * t.row_width;
        std::fill(row, row + t.row_width, 0.0);

        const std::int64_t first = list.offsets[i];
        const std::int64_t last = list.offsets[i + 1];
        const std::size_t capacity = static_cast<std::size_t>(last - first);
        for (auto* v : {&sc.nb_r2, &sc.nb_r, &sc.nb_fc}) ensure(*v, capacity);
        ensure(sc.nb_entry, capacity);
        ensure(sc.nb_channel, capacity);
        ensure(sc.nb_g2, capacity * static_cast<std::size_t>(t.n_g2));
        ensure(sc.nb_g3, capacity * static_cast<std::size_t>(t.n_g3));
        if (angular) {
            ensure(sc.x, capacity);
            ensure(sc.y, capacity);
            ensure(sc.z, capacity);
            ensure(sc.r2, capacity);
            ensure(sc.r, capacity);
            ensure(sc.fc, capacity);
            ensure(sc.channel, capacity);
            ensure(sc.exp4, capacity * n_eta4);
            ensure(sc.weight4, capacity * n_eta4);
            ensure(sc.exp5, capacity * n_eta5);
            ensure(sc.weight5, capacity * n_eta5);
        }
        if constexpr (Gradients) {
            // One record per neighbour at all; its share of the row's derivatives is at most
            // what the result keeps for that neighbour.
            const std::int64_t doubles = checked_mul<std::int64_t>(
                static_cast<std::int64_t>(capacity), record_size, "gradient result size does not fit in 64 bits");
            if (static_cast<std::int64_t>(sc.derivative.size()) < doubles) {
                require_allocatable(static_cast<double>(doubles) * sizeof(double),
                                    "gradient result does not fit in memory");
            }
            ensure(sc.derivative, static_cast<std::size_t>(doubles));
            ensure(sc.dfc, capacity);
            ensure(sc.entry, capacity);
            if (angular) {
                ensure(sc.ux, capacity);
                ensure(sc.inv_r, capacity);
                ensure(sc.uy, capacity);
                ensure(sc.uz, capacity);
            }
            sink->rows.begin_row(sink->result, sink->first + centre_atom);
            sink->rows.atom(sink->first + centre_atom);
        }

        // The neighbours of the centre (its own home image left out; its periodic images are
        // neighbours): distance, cutoff and channel, then the radial exponentials and cosines
        // of all of them, one function at a time over contiguous values.
        std::size_t n_neighbours = 0;
        for (std::int64_t p = first; p < last; ++p) {
            const std::int32_t j = list.neighbors[p];
            const std::int32_t* shift = &list.shifts[3 * p];
            if (j == centre_atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            if constexpr (Gradients) sink->rows.atom(sink->first + j);
            sc.nb_entry[n_neighbours] = p;
            sc.nb_channel[n_neighbours] = channels[j];
            sc.nb_r2[n_neighbours] = list.distances_squared[p];
            ++n_neighbours;
        }
        const std::size_t K = n_neighbours;
        double* nb_r = sc.nb_r.data();
        double* nb_fc = sc.nb_fc.data();
        for (std::size_t q = 0; q < K; ++q) nb_r[q] = std::sqrt(sc.nb_r2[q]);
        cutoffs(K, r_cut, nb_r, nb_fc);
        double* g2_exp = sc.nb_g2.data();      // exp(-eta (r - R_s)^2), function-major
        for (std::int64_t g = 0; g < t.n_g2; ++g) {
            const double eta = t.g2_eta[g], shift = t.g2_shift[g];
            double* e = g2_exp + static_cast<std::size_t>(g) * K;
            gaussians(K, -eta, shift, nb_r, e);
        }
        double* g3_cos = sc.nb_g3.data();      // cos(kappa r), function-major
        for (std::int64_t g = 0; g < t.n_g3; ++g) {
            const double kappa = t.g3_kappa[g];
            double* c = g3_cos + static_cast<std::size_t>(g) * K;
            for (std::size_t q = 0; q < K; ++q) c[q] = std::cos(kappa * nb_r[q]);
        }

        // Radial functions in neighbour order, and the records of the angular part. Neighbours
        // at r = 0 (another atom at the same place) count radially but have no direction. The
        // derivative pass keeps a record for every other neighbour, angular or not: f_c, the
        // exponentials and the cosines of the values give the radial slopes d G / d r (G times
        // u = v / r for d G / d v). At r = 0 the slopes are left out: the distance has no
        // gradient there (G2 with R_s > 0 has a kink), and the symmetric choice is zero.
        std::size_t count = 0;
        for (std::size_t q = 0; q < K; ++q) {
            const std::int64_t p = sc.nb_entry[q];
            const double r = nb_r[q];
            const double fc = nb_fc[q];
            const std::int32_t s = sc.nb_channel[q];
            double* block = row + s * t.radial_width;
            block[0] += fc;
            [[maybe_unused]] double dfc = 0.0;
            [[maybe_unused]] double* slope = sc.radial_slope.data();
            if constexpr (Gradients) {
                dfc = cosine_cutoff_derivative(r, r_cut);
                slope[0] = dfc;
            }
            for (std::int64_t g = 0; g < t.n_g2; ++g) {
                const double e = g2_exp[static_cast<std::size_t>(g) * K + q];
                block[1 + g] += e * fc;
                if constexpr (Gradients) {
                    const double d = r - t.g2_shift[g];
                    slope[1 + g] = -2.0 * t.g2_eta[g] * d * e * fc + e * dfc;
                }
            }
            double* g3 = block + 1 + t.n_g2;
            for (std::int64_t g = 0; g < t.n_g3; ++g) {
                const double cosine = g3_cos[static_cast<std::size_t>(g) * K + q];
                g3[g] += cosine * fc;
                if constexpr (Gradients) {
                    slope[1 + t.n_g2 + g] = -t.g3_kappa[g] * std::sin(t.g3_kappa[g] * r) * fc + cosine * dfc;
                }
            }
            if ((angular || Gradients) && r != 0.0) {
                const double* v = &list.vectors[3 * p];
                if (angular) {
                    sc.x[count] = v[0];
                    sc.y[count] = v[1];
                    sc.z[count] = v[2];
                    sc.r2[count] = sc.nb_r2[q];
                    sc.r[count] = r;
                    sc.fc[count] = fc;
                    sc.channel[count] = s;
                }
                if constexpr (Gradients) {
                    sc.dfc[count] = dfc;
                    sc.entry[count] = p;
                    double* d = sc.derivative.data() + count * static_cast<std::size_t>(record_size);
                    if (angular) std::fill(d, d + record_size, 0.0);
                    const std::int64_t begin = angular ? s * t.radial_width : 0;
                    const double u_record[3] = {v[0] / r, v[1] / r, v[2] / r};
                    if (angular) {
                        sc.inv_r[count] = 1.0 / r;
                        sc.ux[count] = u_record[0];
                        sc.uy[count] = u_record[1];
                        sc.uz[count] = u_record[2];
                    }
                    for (int a = 0; a < 3; ++a) {
                        const double u = u_record[a];
                        double* da = d + a * record_width + begin;
                        for (std::int64_t g = 0; g < t.radial_width; ++g) da[g] = slope[g] * u;
                    }
                }
                ++count;
            }
        }
        // The records' factors of the angular exponentials, E = exp(-eta r^2) and w = E f_c(r),
        // per distinct eta (eta-major, row stride = capacity).
        if (angular) {
            auto factors = [&](const std::vector<double>& etas, double* E, double* w) {
                for (std::size_t e = 0; e < etas.size(); ++e) {
                    const double eta = etas[e];
                    double* Ee = E + e * capacity;
                    double* we = w + e * capacity;
                    scaled_exponentials(count, -eta, sc.r2.data(), Ee);
                    for (std::size_t q = 0; q < count; ++q) we[q] = Ee[q] * sc.fc[q];
                }
            };
            factors(t.g4_eta, sc.exp4.data(), sc.weight4.data());
            factors(t.g5_eta, sc.exp5.data(), sc.weight5.data());
        }
        if (angular && count >= 2) angular_pairs<Gradients>(t, count, capacity, row + t.angular_start, sc, call);
        if constexpr (Gradients) {
            if (call.stop_requested()) return;
            const std::int64_t centre = sink->first + centre_atom;
            for (std::size_t m = 0; m < count; ++m) {
                const std::int64_t p = sc.entry[m];
                const std::int32_t j = list.neighbors[p];
                const std::int64_t begin = angular ? 0 : channels[j] * t.radial_width;
                sink->rows.add_pair(centre, sink->first + j, &list.vectors[3 * p], begin, begin + record_width,
                                    sc.derivative.data() + m * static_cast<std::size_t>(record_size));
            }
            sink->rows.finish_row(sink->result, centre);
        }
    }
}

template void compute_acsf_rows<false>(const AcsfTables&, const NeighborList&, std::int64_t, const std::int32_t*,
                                       std::int64_t, double*, CallControl&, AcsfScratch&, AcsfGradientSink*);
template void compute_acsf_rows<true>(const AcsfTables&, const NeighborList&, std::int64_t, const std::int32_t*,
                                      std::int64_t, double*, CallControl&, AcsfScratch&, AcsfGradientSink*);

}  // namespace veltrane::acsf
