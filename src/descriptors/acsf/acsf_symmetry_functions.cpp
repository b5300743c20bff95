#include "descriptors/acsf/acsf_symmetry_functions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Cosine cutoff 0.5 (cos(pi r / r_c) + 1); exactly 0 at r = r_c.
inline double cutoff_function(double r, double r_cut) {
    return 0.5 * (std::cos(std::numbers::pi * r / r_cut) + 1.0);
}

// ((1 + lambda cos theta) / 2)^zeta. zeta = 1 and zeta = 2 (non-negative base) avoid pow.
inline double angular_power(double cos_theta, double zeta, double lambda) {
    const double base = (1.0 + lambda * cos_theta) / 2.0;
    if (zeta == 1.0) return base;
    if (zeta == 2.0 && base >= 0.0) return base * base;
    return std::pow(base, zeta);
}

template <class T>
void ensure(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Geometry of the pairs (j, k), j < n, of neighbour k (vector v_k, length r_k, r_k^2) with the
// earlier neighbours: r_jk^2 = (dx^2 + dy^2) + dz^2 with d = v_k - v_j, r_jk, cos theta =
// ((x_j x_k + y_j y_k) + z_j z_k) / (r_j r_k) held to [-1, 1], and r_j^2 + r_k^2. Two pairs at a
// time with SSE2 where available: the operations are the same IEEE operations either way.
void pair_geometry(std::size_t n, double xk, double yk, double zk, double rk, double r2k,
                   const double* X, const double* Y, const double* Z, const double* R,
                   const double* R2, double* pr2, double* pr, double* pcos, double* pr2sum) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d vxk = _mm_set1_pd(xk), vyk = _mm_set1_pd(yk), vzk = _mm_set1_pd(zk);
    const __m128d vrk = _mm_set1_pd(rk), vr2k = _mm_set1_pd(r2k);
    const __m128d one = _mm_set1_pd(1.0), minus_one = _mm_set1_pd(-1.0);
    for (; j + 2 <= n; j += 2) {
        const __m128d xj = _mm_loadu_pd(X + j), yj = _mm_loadu_pd(Y + j), zj = _mm_loadu_pd(Z + j);
        const __m128d dx = _mm_sub_pd(vxk, xj), dy = _mm_sub_pd(vyk, yj), dz = _mm_sub_pd(vzk, zj);
        const __m128d d2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)),
                                      _mm_mul_pd(dz, dz));
        _mm_storeu_pd(pr2 + j, d2);
        _mm_storeu_pd(pr + j, _mm_sqrt_pd(d2));
        const __m128d dot = _mm_add_pd(_mm_add_pd(_mm_mul_pd(xj, vxk), _mm_mul_pd(yj, vyk)),
                                       _mm_mul_pd(zj, vzk));
        __m128d c = _mm_div_pd(dot, _mm_mul_pd(_mm_loadu_pd(R + j), vrk));
        // min(1, c) = (1 < c) ? 1 : c and max(-1, c) = (-1 > c) ? -1 : c: the same selections
        // as the scalar tail, a NaN included (it passes through both).
        c = _mm_max_pd(minus_one, _mm_min_pd(one, c));
        _mm_storeu_pd(pcos + j, c);
        _mm_storeu_pd(pr2sum + j, _mm_add_pd(_mm_loadu_pd(R2 + j), vr2k));
    }
#endif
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
        pr2sum[j] = R2[j] + r2k;
    }
}

// Angular functions of one centre from its `count` direction-carrying neighbour records.
// Each unordered neighbour pair is visited once (k ascending, then every earlier j), in stages
// over all j of one k, so that each stage is a tight loop of one kind of work.
void angular_pairs(const AcsfTables& t, std::size_t count, double* angular_row, AcsfScratch& sc,
                   CallControl& call) {
    const double r_cut = t.r_cut;
    const std::size_t n_powers = t.power_zeta.size();
    const std::size_t n_eta4 = t.g4_eta.size();
    const std::size_t n_eta5 = t.g5_eta.size();
    ensure(sc.pair_r2, count);
    ensure(sc.pair_r, count);
    ensure(sc.pair_cos, count);
    ensure(sc.pair_r2sum, count);
    ensure(sc.pair_fc, count);
    ensure(sc.pair_block, count);
    ensure(sc.within, count);
    ensure(sc.power, n_powers * count);
    ensure(sc.exp4, n_eta4 * count);
    ensure(sc.exp5, n_eta5 * count);

    const double* X = sc.x.data();
    const double* Y = sc.y.data();
    const double* Z = sc.z.data();
    const double* R = sc.r.data();
    const double* R2 = sc.r2.data();
    const double* FC = sc.fc.data();
    const std::int32_t* CH = sc.channel.data();
    double* pr2 = sc.pair_r2.data();
    double* pr = sc.pair_r.data();
    double* pcos = sc.pair_cos.data();
    double* pr2sum = sc.pair_r2sum.data();
    double* pfc = sc.pair_fc.data();
    std::int64_t* pblock = sc.pair_block.data();
    std::int32_t* within = sc.within.data();
    const std::int64_t width = t.angular_width;
    ensure(sc.block_of, static_cast<std::size_t>(t.n_species));
    std::int64_t* block_of = sc.block_of.data();

    for (std::size_t k = 1; k < count; ++k) {
        // A centre in a small cell can have tens of thousands of neighbours and billions of
        // pairs: poll once per neighbour k, so that one atom cannot hold up a cancel.
        if (call.stop_requested()) return;
        const double xk = X[k], yk = Y[k], zk = Z[k], rk = R[k], r2k = R2[k], fck = FC[k];
        const std::int64_t sk = CH[k];
        const std::size_t n = k;  // pairs (j, k) with j < k

        pair_geometry(n, xk, yk, zk, rk, r2k, X, Y, Z, R, R2, pr2, pr, pcos, pr2sum);
        // Row offset of the species-pair block {s_j, s_k}, looked up by s_j.
        for (std::int64_t sj = 0; sj < t.n_species; ++sj) {
            const std::int64_t a = sj < sk ? sj : sk;
            const std::int64_t b = sj < sk ? sk : sj;
            block_of[sj] = (a + b * (b + 1) / 2) * width;
        }
        for (std::size_t j = 0; j < n; ++j) pblock[j] = block_of[CH[j]];
        // G4 needs only the pairs whose third side is within the cutoff.
        std::size_t n_within = 0;
        if (t.n_g4 > 0) {
            for (std::size_t j = 0; j < n; ++j) {
                within[n_within] = static_cast<std::int32_t>(j);
                n_within += pr[j] <= r_cut ? 1 : 0;
            }
            for (std::size_t m = 0; m < n_within; ++m) {
                const std::size_t j = static_cast<std::size_t>(within[m]);
                pfc[j] = cutoff_function(pr[j], r_cut);
            }
        }

        // Angular powers (row j holds every distinct (zeta, lambda) of pair j): those used by
        // G5 for every pair, the G4-only ones for pairs within r_c.
        double* power = sc.power.data();
        for (std::size_t q = 0; q < n_powers; ++q) {
            const double zeta = t.power_zeta[q];
            const double lambda = t.power_lambda[q];
            if (q < t.g5_power_count) {
                for (std::size_t j = 0; j < n; ++j) {
                    power[j * n_powers + q] = angular_power(pcos[j], zeta, lambda);
                }
            } else {
                for (std::size_t m = 0; m < n_within; ++m) {
                    const std::size_t j = static_cast<std::size_t>(within[m]);
                    power[j * n_powers + q] = angular_power(pcos[j], zeta, lambda);
                }
            }
        }

        // G4: 2 T exp(-eta (r_j^2 + r_k^2 + r_jk^2)) f_c(r_j) f_c(r_k) f_c(r_jk). The functions
        // of one pair are independent sums, so each pair updates all of them in turn.
        double* exp4 = sc.exp4.data();
        for (std::size_t e = 0; e < n_eta4; ++e) {
            const double eta = t.g4_eta[e];
            for (std::size_t m = 0; m < n_within; ++m) {
                const std::size_t j = static_cast<std::size_t>(within[m]);
                exp4[j * n_eta4 + e] = std::exp(-eta * (pr2sum[j] + pr2[j]));
            }
        }
        for (std::size_t m = 0; m < n_within; ++m) {
            const std::size_t j = static_cast<std::size_t>(within[m]);
            const double* pw = power + j * n_powers;
            const double* ex = exp4 + j * n_eta4;
            const double fcj = FC[j];
            const double fcjk = pfc[j];
            double* block = angular_row + pblock[j];
            for (std::int64_t g = 0; g < t.n_g4; ++g) {
                block[g] += 2.0 * pw[t.g4_power_of[g]] * ex[t.g4_eta_of[g]] * fcj * fck * fcjk;
            }
        }

        // G5: 2 T exp(-eta (r_j^2 + r_k^2)) f_c(r_j) f_c(r_k), for every pair.
        double* exp5 = sc.exp5.data();
        for (std::size_t e = 0; e < n_eta5; ++e) {
            const double eta = t.g5_eta[e];
            for (std::size_t j = 0; j < n; ++j) exp5[j * n_eta5 + e] = std::exp(-eta * pr2sum[j]);
        }
        if (t.n_g5 > 0) {
            for (std::size_t j = 0; j < n; ++j) {
                const double* pw = power + j * n_powers;
                const double* ex = exp5 + j * n_eta5;
                const double fcj = FC[j];
                double* block = angular_row + pblock[j] + t.n_g4;
                for (std::int64_t g = 0; g < t.n_g5; ++g) {
                    block[g] += 2.0 * pw[t.g5_power_of[g]] * ex[t.g5_eta_of[g]] * fcj * fck;
                }
            }
        }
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
    // Powers used by G5 come first, so a pair beyond the cutoff (G5 only) evaluates a prefix.
    for (std::int64_t g = 0; g < n_g5; ++g) {
        const double* p = &o.g5_params[3 * g];
        g5_eta_of.push_back(intern(g5_eta, p[0]));
        g5_power_of.push_back(intern_pair(power_zeta, power_lambda, p[1], p[2]));
    }
    g5_power_count = power_zeta.size();
    for (std::int64_t g = 0; g < n_g4; ++g) {
        const double* p = &o.g4_params[3 * g];
        g4_eta_of.push_back(intern(g4_eta, p[0]));
        g4_power_of.push_back(intern_pair(power_zeta, power_lambda, p[1], p[2]));
    }
}

AcsfScratch& acsf_thread_scratch() {
    thread_local AcsfScratch scratch;
    return scratch;
}

void compute_acsf_rows(const AcsfTables& t, const NeighborList& list, const std::int32_t* channels,
                       std::int64_t n_atoms, double* out, CallControl& call,
                       AcsfScratch& sc) {
    const double r_cut = t.r_cut;
    const bool angular = t.angular_width > 0;

    for (std::int64_t i = 0; i < n_atoms; ++i) {
        if (call.stop_requested()) return;
        double* row = out + i * t.row_width;
        std::fill(row, row + t.row_width, 0.0);

        const std::int64_t first = list.offsets[i];
        const std::int64_t last = list.offsets[i + 1];
        const std::size_t capacity = static_cast<std::size_t>(last - first);
        if (angular) {
            ensure(sc.x, capacity);
            ensure(sc.y, capacity);
            ensure(sc.z, capacity);
            ensure(sc.r2, capacity);
            ensure(sc.r, capacity);
            ensure(sc.fc, capacity);
            ensure(sc.channel, capacity);
        }

        // Radial functions, and the records of the angular part. Neighbours at r = 0 (another
        // atom at the same place) count radially but have no direction.
        std::size_t count = 0;
        for (std::int64_t p = first; p < last; ++p) {
            const std::int32_t j = list.neighbors[p];
            const std::int32_t* shift = &list.shifts[3 * p];
            if (j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double d2 = list.distances_squared[p];
            const double r = std::sqrt(d2);
            const double fc = cutoff_function(r, r_cut);
            const std::int32_t s = channels[j];
            double* block = row + s * t.radial_width;
            block[0] += fc;
            for (std::int64_t g = 0; g < t.n_g2; ++g) {
                const double d = r - t.g2_shift[g];
                block[1 + g] += std::exp(-t.g2_eta[g] * (d * d)) * fc;
            }
            double* g3 = block + 1 + t.n_g2;
            for (std::int64_t g = 0; g < t.n_g3; ++g) g3[g] += std::cos(t.g3_kappa[g] * r) * fc;
            if (angular && r != 0.0) {
                const double* v = &list.vectors[3 * p];
                sc.x[count] = v[0];
                sc.y[count] = v[1];
                sc.z[count] = v[2];
                sc.r2[count] = d2;
                sc.r[count] = r;
                sc.fc[count] = fc;
                sc.channel[count] = s;
                ++count;
            }
        }
        if (angular && count >= 2) angular_pairs(t, count, row + t.angular_start, sc, call);
    }
}

}  // namespace veltrane::acsf
