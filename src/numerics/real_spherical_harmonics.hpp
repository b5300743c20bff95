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
#pragma once

#include <cmath>
#include <math.h>  // lgamma_r
#include <vector>

namespace veltrane {

class RealSolidHarmonics {
public:
    RealSolidHarmonics() = default;
    explicit RealSolidHarmonics(int l_max) { set_degree(l_max); }

    void set_degree(int l_max) {
        l_max_ = l_max;
        const int n = l_max + 1;
        normalisation_.assign(static_cast<std::size_t>(n) * n, 0.0);
        prefactor_.assign(static_cast<std::size_t>(n) * n, 0.0);
        ratio_a_.assign(static_cast<std::size_t>(n) * n, 0.0);
        ratio_b_.assign(static_cast<std::size_t>(n) * n, 0.0);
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
                prefactor_[l * n + m] = m == 0 ? nlm : std::sqrt(2.0) * nlm * phase;
                if (l >= m + 2) {
                    ratio_a_[l * n + m] = (2.0 * l - 1.0) / (l - m);
                    ratio_b_[l * n + m] = (l + m - 1.0) / (l - m);
                }
            }
        }
        q_.assign(static_cast<std::size_t>(n) * n, 0.0);
        cos_.assign(n, 0.0);
        sin_.assign(n, 0.0);
    }

    int l_max() const { return l_max_; }
    int size() const { return (l_max_ + 1) * (l_max_ + 1); }

    // N_lm table, row l, column m (0 <= m <= l).
    double normalisation(int l, int m) const { return normalisation_[l * (l_max_ + 1) + m]; }

    // Writes the (L+1)^2 solid harmonics of v = (x, y, z) into out.
    void evaluate(double x, double y, double z, double* out) {
        const int n = l_max_ + 1;
        const double r2 = (x * x + y * y) + z * z;
        // (x + i y)^m
        cos_[0] = 1.0;
        sin_[0] = 0.0;
        for (int m = 1; m <= l_max_; ++m) {
            cos_[m] = cos_[m - 1] * x - sin_[m - 1] * y;
            sin_[m] = sin_[m - 1] * x + cos_[m - 1] * y;
        }
        // q_lm by the upward recurrence in l for each order m.
        double qmm = 1.0;  // (2m-1)!!
        for (int m = 0; m <= l_max_; ++m) {
            if (m > 0) qmm *= (2.0 * m - 1.0);
            q_[m * n + m] = qmm;
            if (m + 1 <= l_max_) q_[(m + 1) * n + m] = (2.0 * m + 1.0) * z * qmm;
            for (int l = m + 2; l <= l_max_; ++l) {
                q_[l * n + m] = ratio_a_[l * n + m] * z * q_[(l - 1) * n + m] -
                                ratio_b_[l * n + m] * r2 * q_[(l - 2) * n + m];
            }
        }
        for (int l = 0; l <= l_max_; ++l) {
            double* row = out + l * l + l;  // the m = 0 slot of degree l
            row[0] = prefactor_[l * n] * q_[l * n];
            for (int m = 1; m <= l; ++m) {
                const double common = prefactor_[l * n + m] * q_[l * n + m];
                row[-m] = common * cos_[m];  // m = +m sits m slots before m = 0
                row[m] = common * sin_[m];   // m = -m sits m slots after
            }
        }
    }

private:
    int l_max_ = -1;
    std::vector<double> normalisation_, prefactor_, ratio_a_, ratio_b_, q_, cos_, sin_;
};

}  // namespace veltrane
