// Real solid harmonics  Y~_lm(v) = |v|^l * Y_lm(v/|v|)  for all 0 <= l <= L at once.
//
// Y_l0 = N_l0 P_l(cos t), Y_l,+m = sqrt(2) N_lm P_l^m(cos t) cos(m p),
// Y_l,-m = sqrt(2) N_lm P_l^m(cos t) sin(m p), with the Condon-Shortley phase (-1)^m in P_l^m and
// N_lm = sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!), so the functions are orthonormal on the unit sphere.
//
// Evaluation needs no trigonometry: r^l P_l^m(cos t) {cos, sin}(m p) = (-1)^m q_lm(z, r^2) *
// {Re, Im}(x + i y)^m, where q_lm = r^(l-m) d^m P_l/dt^m (z/r) is a polynomial obeying
//   q_mm = (2m-1)!!,  q_(m+1)m = (2m+1) z q_mm,
//   (l-m) q_lm = (2l-1) z q_(l-1)m - (l+m-1) r^2 q_(l-2)m.
// At v = 0 every degree l >= 1 vanishes exactly and only Y~_00 = N_00 remains.
//
// Layout of one evaluation: (L+1)^2 values, degree l at [l^2, l^2 + 2l], orders stored from
// m = +l down to m = -l (index l^2 + l - m).
//
// One routine serves a single point (double) and four points at once (Lanes4, one point per
// lane): both run the same operations in the same order, so every lane gives the bits of the
// single-point evaluation of its point.
#pragma once

#include <cmath>
#include <math.h>  // lgamma_r
#include <type_traits>
#include <utility>
#include <vector>

#include "numerics/vector_lanes.hpp"

namespace veltrane {

class RealSolidHarmonics {
public:
    RealSolidHarmonics() = default;
    explicit RealSolidHarmonics(int l_max) { set_degree(l_max); }

    void set_degree(int l_max) {
        l_max_ = l_max;
        const int n = l_max + 1;
        normalisation_.assign(static_cast<std::size_t>(n) * n, 0.0);
        steps_.assign(static_cast<std::size_t>(n) * (n + 1) / 2, Step{});
        column_.assign(static_cast<std::size_t>(n), 0);
        for (int m = 1; m <= l_max; ++m) column_[m] = column_[m - 1] + (l_max - (m - 1) + 1);
        for (int l = 0; l <= l_max; ++l) {
            for (int m = 0; m <= l; ++m) {
                // sqrt((l-m)!/(l+m)! * (2l+1)/(4 pi)); the log-gamma keeps the factorial ratio
                // finite for every degree in use. lgamma_r, not lgamma: lgamma writes the global
                // signgam, a data race between calculators building their tables at once.
                int sign = 0;
                const double log_numerator = ::lgamma_r(l - m + 1.0, &sign);
                const double log_denominator = ::lgamma_r(l + m + 1.0, &sign);
                const double nlm = std::sqrt(std::exp(log_numerator - log_denominator) *
                                             (2.0 * l + 1.0) / 12.566370614359172);
                normalisation_[l * n + m] = nlm;
                const double phase = (m % 2 == 0) ? 1.0 : -1.0;
                Step& step = steps_[column_[m] + (l - m)];
                step.prefactor = m == 0 ? nlm : std::sqrt(2.0) * nlm * phase;
                if (l >= m + 2) {
                    step.ratio_a = (2.0 * l - 1.0) / (l - m);
                    step.ratio_b = (l + m - 1.0) / (l - m);
                }
            }
        }
    }

    int l_max() const { return l_max_; }
    int size() const { return (l_max_ + 1) * (l_max_ + 1); }

    // N_lm table, row l, column m (0 <= m <= l).
    double normalisation(int l, int m) const { return normalisation_[l * (l_max_ + 1) + m]; }

    // Writes the (L+1)^2 solid harmonics of v = (x, y, z) into out.
    void evaluate(double x, double y, double z, double* out) const {
        evaluate_each(x, y, z, [out](int lm, double value) { out[lm] = value; });
    }

    // The solid harmonics of v = (x, y, z) into out, as evaluate() gives them (same bits), and
    // their gradients d out[lm] / d v into gx, gy, gz. Each q_lm is a polynomial in z and r^2,
    // so its partial derivatives in those two variables follow from the same recurrence:
    //   dq_l/dz  = a (q_(l-1) + z dq_(l-1)/dz) - b r^2 dq_(l-2)/dz
    //   dq_l/dr2 = a z dq_(l-1)/dr2 - b (q_(l-2) + r^2 dq_(l-2)/dr2)
    // and d/dx = 2x d/dr2, d/dy = 2y d/dr2, d/dz = d/dz + 2z d/dr2 on q; the factors
    // Re/Im (x + i y)^m have d/dx (x + i y)^m = m (x + i y)^(m-1), d/dy = i m (x + i y)^(m-1).
    void evaluate_with_gradient(double x, double y, double z, double* out, double* gx, double* gy,
                                double* gz) const {
        const double r2 = (x * x + y * y) + z * z;
        const Step* step0 = steps_.data();
        // Order m = 0.
        {
            double q2 = 1.0, q2z = 0.0, q2r = 0.0;
            out[0] = step0[0].prefactor * q2;
            gx[0] = gy[0] = gz[0] = 0.0;
            if (l_max_ == 0) return;
            double q1 = (2.0 * 0 + 1.0) * z * 1.0, q1z = 1.0, q1r = 0.0;
            auto put0 = [&](int l, double q, double qz, double qr) {
                const int lm = l * l + l;
                const double p = step0[l].prefactor;
                out[lm] = p * q;
                gx[lm] = p * (2.0 * x * qr);
                gy[lm] = p * (2.0 * y * qr);
                gz[lm] = p * (qz + 2.0 * z * qr);
            };
            put0(1, q1, q1z, q1r);
            for (int l = 2; l <= l_max_; ++l) {
                const double a = step0[l].ratio_a, b = step0[l].ratio_b;
                const double q = a * z * q1 - b * r2 * q2;
                const double qz = a * (q1 + z * q1z) - b * r2 * q2z;
                const double qr = a * z * q1r - b * (q2 + r2 * q2r);
                put0(l, q, qz, qr);
                q2 = q1, q2z = q1z, q2r = q1r;
                q1 = q, q1z = qz, q1r = qr;
            }
        }
        double re = 1.0, im = 0.0;  // Re, Im (x + i y)^m
        double qmm = 1.0;
        for (int m = 1; m <= l_max_; ++m) {
            const double re_prev = re, im_prev = im;  // (x + i y)^(m-1)
            const double re_next = re * x - im * y;
            im = im * x + re * y;
            re = re_next;
            qmm *= (2.0 * m - 1.0);
            const Step* step = steps_.data() + column_[m] - m;
            const double dm = static_cast<double>(m);
            auto put = [&](int l, double q, double qz, double qr) {
                const int centre = l * l + l;
                const double p = step[l].prefactor;
                const double common = p * q;
                out[centre - m] = common * re;
                out[centre + m] = common * im;
                // d/dx and d/dy of q re and q im; d/dz acts on q only.
                const double ax = 2.0 * x * qr, ay = 2.0 * y * qr, az = qz + 2.0 * z * qr;
                gx[centre - m] = p * (ax * re + q * dm * re_prev);
                gy[centre - m] = p * (ay * re - q * dm * im_prev);
                gz[centre - m] = p * (az * re);
                gx[centre + m] = p * (ax * im + q * dm * im_prev);
                gy[centre + m] = p * (ay * im + q * dm * re_prev);
                gz[centre + m] = p * (az * im);
            };
            double q2 = qmm, q2z = 0.0, q2r = 0.0;
            put(m, q2, q2z, q2r);
            if (m + 1 > l_max_) continue;
            double q1 = (2.0 * m + 1.0) * z * qmm, q1z = (2.0 * m + 1.0) * qmm, q1r = 0.0;
            put(m + 1, q1, q1z, q1r);
            for (int l = m + 2; l <= l_max_; ++l) {
                const double a = step[l].ratio_a, b = step[l].ratio_b;
                const double q = a * z * q1 - b * r2 * q2;
                const double qz = a * (q1 + z * q1z) - b * r2 * q2z;
                const double qr = a * z * q1r - b * (q2 + r2 * q2r);
                put(l, q, qz, qr);
                q2 = q1, q2z = q1z, q2r = q1r;
                q1 = q, q1z = qz, q1r = qr;
            }
        }
    }

    // The solid harmonics of (x, y, z), with V = double (one point) or Lanes4 (four points, one
    // per lane), handed to store(lm, value) -- or store(l, lm, value), when the callback takes
    // the degree too -- one slot at a time (each slot exactly once). Order by order m, the q_lm
    // run up in l with the two previous degrees held in registers; the constants of one order
    // are read in sequence.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // Lanes4 values stay inside inlined code
    template <class V, class Store>
    [[gnu::always_inline]] inline void evaluate_each(const V& x, const V& y, const V& z, Store&& store) const {
        evaluate_each_of(l_max_, x, y, z, store);
    }

    // The same with the degree L fixed at compile time (it must equal l_max()): every loop has a
    // known length and unrolls, for hot loops over many points. Same operations, same bits.
    template <int L, class V, class Store>
    [[gnu::always_inline]] inline void evaluate_each_fixed(const V& x, const V& y, const V& z, Store&& store) const {
        evaluate_each_of(std::integral_constant<int, L>{}, x, y, z, store);
    }
#pragma GCC diagnostic pop

private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // Lanes4 values stay inside inlined code
    // Degree is int (run-time L) or std::integral_constant<int, L>.
    template <class Degree, class V, class Store>
    [[gnu::always_inline]] inline void evaluate_each_of(Degree degree, const V& x, const V& y, const V& z,
                                                        Store&& store) const {
        const int l_max = degree;
        auto emit = [&](int l, int lm, const V& value) __attribute__((always_inline)) {
            if constexpr (std::is_invocable_v<Store&, int, int, const V&>) {
                store(l, lm, value);
            } else {
                store(lm, value);
            }
        };
        const V r2 = (x * x + y * y) + z * z;
        // Order m = 0: Y~_l0 = N_l0 q_l0.
        {
            const Step* step = steps_.data();
            V q2 = splat<V>(1.0);
            emit(0, 0, step[0].prefactor * q2);
            if (l_max == 0) return;
            V q1 = (2.0 * 0 + 1.0) * z * 1.0;  // q_10 = (2m+1) z q_mm at m = 0, as for every m
            emit(1, 2, step[1].prefactor * q1);
            count_up(degree, 2, [&](int l) __attribute__((always_inline)) {
                const V q = step[l].ratio_a * z * q1 - step[l].ratio_b * r2 * q2;
                emit(l, l * l + l, step[l].prefactor * q);
                q2 = q1;
                q1 = q;
            });
        }
        V re = splat<V>(1.0);  // Re (x + i y)^m
        V im = splat<V>(0.0);  // Im (x + i y)^m
        double qmm = 1.0;      // q_mm = (2m-1)!!
        count_up(degree, 1, [&](int m) __attribute__((always_inline)) {
            const V re_next = re * x - im * y;
            im = im * x + re * y;
            re = re_next;
            qmm *= (2.0 * m - 1.0);
            const Step* step = steps_.data() + column_[m] - m;  // step[l] for l >= m
            auto put = [&](int l, const V& q) __attribute__((always_inline)) {
                const int centre = l * l + l;  // the m = 0 slot of degree l
                const V common = step[l].prefactor * q;
                emit(l, centre - m, common * re);  // m = +m sits m slots before m = 0
                emit(l, centre + m, common * im);  // m = -m sits m slots after
            };
            V q2 = splat<V>(qmm);
            put(m, q2);
            if (m + 1 > l_max) return;
            V q1 = (2.0 * m + 1.0) * z * qmm;
            put(m + 1, q1);
            count_up(degree, m + 2, [&](int l) __attribute__((always_inline)) {
                const V q = step[l].ratio_a * z * q1 - step[l].ratio_b * r2 * q2;
                put(l, q);
                q2 = q1;
                q1 = q;
            });
        });
    }

    // body(i) for i = first .. L in order: a plain loop for a run-time L, written out for a
    // compile-time one.
    template <class Degree, class Body>
    [[gnu::always_inline]] static inline void count_up(Degree degree, int first, Body&& body) {
        if constexpr (std::is_same_v<Degree, int>) {
            for (int i = first; i <= degree; ++i) body(i);
        } else {
            [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
                ((I >= first ? body(I) : void()), ...);
            }(std::make_integer_sequence<int, Degree::value + 1>{});
        }
    }
#pragma GCC diagnostic pop

    // The constants of slot (l, m): the prefactor of Y~_lm (N_l0, or sqrt(2) (-1)^m N_lm) and, for
    // l >= m + 2, the ratios of the recurrence (2l-1)/(l-m) and (l+m-1)/(l-m).
    struct Step {
        double prefactor = 0.0, ratio_a = 0.0, ratio_b = 0.0;
    };
    int l_max_ = -1;
    std::vector<double> normalisation_;
    std::vector<Step> steps_;          // order by order: m, then l = m .. L
    std::vector<std::size_t> column_;  // first step of each order m
};

}  // namespace veltrane
