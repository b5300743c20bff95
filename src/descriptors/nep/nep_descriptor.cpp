// NEP descriptor of one atom.
//
// Radial part: q_n = sum over neighbours j (r_ij below the pair's radial cutoff) of
// sum_k c[t_i t_j][n][k] f_k(r_ij), with f_k = (T_k(x) + 1)/2 * f_c(r), x = 2 (r/r_c - 1)^2 - 1
// and the cosine cutoff f_c = (cos(pi r / r_c) + 1) / 2.
//
// Angular part: g_n(r) is built the same way from the angular coefficients. Each neighbour adds
// g_n * F_lm(cos theta) * (u_x + i u_y)^m to the accumulators of order l, where F_lm is the
// m-th derivative of the Legendre polynomial P_l up to a constant factor; the weighted sum of
// squared accumulators over m is then (2l + 1)/(4 pi) * sum_jk g_n(r_ij) g_n(r_ik) P_l(cos
// theta_jk), a rotation invariant (addition theorem of the spherical harmonics). The many-body
// invariants couple three or four accumulators of orders 1 ... 4 with Clebsch-Gordan weights.
#include "numerics/constants.hpp"
#include "descriptors/nep/nep_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "numerics/allocation_budget.hpp"
#include "numerics/chebyshev.hpp"
#include "numerics/dual_number.hpp"
#include "numerics/function_clones.hpp"

namespace veltrane::nep {

namespace {


// Weights of |accumulator|^2 per (l, m): (2l + 1)/(4 pi) times the squared normalisation of
// F_lm relative to the associated Legendre function, doubled for m > 0 (the -m term).
constexpr double kThreeBodyWeights[9][9] = {
    {},
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
     0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388,
     5.60088625904252, 0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
     0.269273377838582, 7.00110782380315, 0.500079130271654},
    {8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
     11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632},
};

// Start of order l in an accumulator: l*l - 1 (l = 1 at 0, l = 2 at 3, ..., l = 8 at 63).
constexpr int order_start(int l) { return l * l - 1; }

// f_0 ... f_(count-1) on cutoff rc at distance r (r < rc); with `Derivative` also df_k/dr:
// f_k' = T_k'(x) (dx/dr) / 2 fc + (T_k(x) + 1) / 2 fc', dx/dr = 4 t / rc,
// fc' = -(pi / (2 rc)) sin(pi r / rc). The values keep their bits.
template <bool Derivative>
void radial_basis(double r, double rc, std::ptrdiff_t count, double* chebyshev, double* f,
                  double* dchebyshev = nullptr, double* df = nullptr) {
    const double fc = 0.5 * std::cos(kPi * r / rc) + 0.5;
    const double t = r / rc - 1.0;
    const double x = 2.0 * (t * t) - 1.0;
    chebyshev_first_kind_terms<Derivative>(x, count, chebyshev, dchebyshev);
    f[0] = fc;
    for (std::ptrdiff_t k = 1; k < count; ++k) f[k] = (chebyshev[k] + 1.0) / 2.0 * fc;
    if constexpr (Derivative) {
        const double dfc = -0.5 * (kPi / rc) * std::sin(kPi * r / rc);
        const double half_dx = 2.0 * t / rc;
        df[0] = dfc;
        for (std::ptrdiff_t k = 1; k < count; ++k) {
            df[k] = dchebyshev[k] * half_dx * fc + (chebyshev[k] + 1.0) / 2.0 * dfc;
        }
    }
}

// Per-neighbour angular factors for l = 1 ... l_max in accumulator layout: `poly` holds F_lm(c)
// (once for S_l0, twice, for the real and imaginary slot, for m >= 1) and `phase` the matching
// part of z_m = (u_x + i u_y)^m (1 for S_l0); c = u_z. The accumulators receive
// (g_n * F_lm) * z_m, the product taken from left to right.
void angular_values(double ux, double uy, double c, int l_max, double* poly, double* phase) {
    double zr[9], zi[9];
    zr[0] = 1.0;
    zi[0] = 0.0;
    for (int m = 1; m <= l_max; ++m) {
        zr[m] = zr[m - 1] * ux - zi[m - 1] * uy;
        zi[m] = zr[m - 1] * uy + zi[m - 1] * ux;
    }
    const double c2 = c * c;
    const double c3 = c2 * c;
    const double c4 = c3 * c;
    const double c5 = c4 * c;
    const double c6 = c5 * c;
    const double c7 = c6 * c;
    const double c8 = c7 * c;
    double F[9];
    for (int l = 1; l <= l_max; ++l) {
        switch (l) {
            case 1:
                F[0] = c;
                F[1] = 1.0;
                break;
            case 2:
                F[0] = 3.0 * c2 - 1.0;
                F[1] = c;
                F[2] = 1.0;
                break;
            case 3:
                F[0] = 5.0 * c3 - 3.0 * c;
                F[1] = 5.0 * c2 - 1.0;
                F[2] = c;
                F[3] = 1.0;
                break;
            case 4:
                F[0] = 35.0 * c4 - 30.0 * c2 + 3.0;
                F[1] = 7.0 * c3 - 3.0 * c;
                F[2] = 7.0 * c2 - 1.0;
                F[3] = c;
                F[4] = 1.0;
                break;
            case 5:
                F[0] = 63.0 * c5 - 70.0 * c3 + 15.0 * c;
                F[1] = 21.0 * c4 - 14.0 * c2 + 1.0;
                F[2] = 3.0 * c3 - c;
                F[3] = 9.0 * c2 - 1.0;
                F[4] = c;
                F[5] = 1.0;
                break;
            case 6:
                F[0] = 231.0 * c6 - 315.0 * c4 + 105.0 * c2 - 5.0;
                F[1] = 33.0 * c5 - 30.0 * c3 + 5.0 * c;
                F[2] = 33.0 * c4 - 18.0 * c2 + 1.0;
                F[3] = 11.0 * c3 - 3.0 * c;
                F[4] = 11.0 * c2 - 1.0;
                F[5] = c;
                F[6] = 1.0;
                break;
            case 7:
                F[0] = 429.0 * c7 - 693.0 * c5 + 315.0 * c3 - 35.0 * c;
                F[1] = 429.0 * c6 - 495.0 * c4 + 135.0 * c2 - 5.0;
                F[2] = 143.0 * c5 - 110.0 * c3 + 15.0 * c;
                F[3] = 143.0 * c4 - 66.0 * c2 + 3.0;
                F[4] = 13.0 * c3 - 3.0 * c;
                F[5] = 13.0 * c2 - 1.0;
                F[6] = c;
                F[7] = 1.0;
                break;
            default:
                F[0] = 6435.0 * c8 - 12012.0 * c6 + 6930.0 * c4 - 1260.0 * c2 + 35.0;
                F[1] = 715.0 * c7 - 1001.0 * c5 + 385.0 * c3 - 35.0 * c;
                F[2] = 143.0 * c6 - 143.0 * c4 + 33.0 * c2 - 1.0;
                F[3] = 39.0 * c5 - 26.0 * c3 + 3.0 * c;
                F[4] = 65.0 * c4 - 26.0 * c2 + 1.0;
                F[5] = 5.0 * c3 - c;
                F[6] = 15.0 * c2 - 1.0;
                F[7] = c;
                F[8] = 1.0;
                break;
        }
        double* Fl = poly + order_start(l);
        double* zl = phase + order_start(l);
        Fl[0] = F[0];
        zl[0] = 1.0;
        for (int m = 1; m <= l; ++m) {
            Fl[2 * m - 1] = F[m];
            Fl[2 * m] = F[m];
            zl[2 * m - 1] = zr[m];
            zl[2 * m] = zi[m];
        }
    }
}

// d F_lm / dc = kDerivativeRatio[l][m] F_l(m+1), since F_lm is proportional to the m-th
// derivative of P_l (F_ll is constant).
constexpr double kDerivativeRatio[9][8] = {
    {},
    {1},
    {6, 1},
    {3, 10, 1},
    {20, 3, 14, 1},
    {15, 28, 1, 18, 1},
    {42, 5, 12, 3, 22, 1},
    {7, 18, 5, 44, 3, 26, 1},
    {72, 35, 22, 3, 52, 1, 30, 1},
};

// The angular factors y_i = F_lm(c) z_m of one neighbour for the first `used` accumulator
// entries, and their partial derivatives with respect to the unit vector's components taken
// as independent variables: dz_m/du_x = m z_(m-1), dz_m/du_y = i m z_(m-1).
void angular_partials(const double* poly, const double* phase, int l_max,
                      double* y, double* yx, double* yy, double* yz) {
    for (int l = 1; l <= l_max; ++l) {
        const int s = order_start(l);
        const double* Fl = poly + s;
        const double* zl = phase + s;
        const double* ratio = kDerivativeRatio[l];
        // S_l0: F_l0(c).
        y[s] = Fl[0] * zl[0];
        yx[s] = 0.0;
        yy[s] = 0.0;
        yz[s] = ratio[0] * Fl[1];
        double zr_prev = 1.0, zi_prev = 0.0;  // z_(m-1)
        for (int m = 1; m <= l; ++m) {
            const double F = Fl[2 * m - 1];
            const double dF = m < l ? ratio[m] * Fl[2 * m + 1] : 0.0;
            const double zr = zl[2 * m - 1], zi = zl[2 * m];
            const int re = s + 2 * m - 1, im = s + 2 * m;
            y[re] = F * zr;
            y[im] = F * zi;
            yx[re] = F * (m * zr_prev);
            yx[im] = F * (m * zi_prev);
            yy[re] = -F * (m * zi_prev);
            yy[im] = F * (m * zr_prev);
            yz[re] = dF * zr;
            yz[im] = dF * zi;
            zr_prev = zr;
            zi_prev = zi;
        }
    }
}

// out[n] = sum_k c[n][k] f[k] for the (n_count x k_count) matrix c, each sum taken in
// ascending k. The n sums advance together (k outermost) so that they are independent
// chains the processor can overlap; every sum keeps its own order, so the bits are those of
// the plain row-by-row loop.
void expand(const double* c, const double* f, int n_count, std::ptrdiff_t k_count, double* out) {
    for (int n = 0; n < n_count; ++n) out[n] = c[n * k_count] * f[0];
    for (std::ptrdiff_t k = 1; k < k_count; ++k) {
        const double fk = f[k];
        for (int n = 0; n < n_count; ++n) out[n] += c[n * k_count + k] * fk;
    }
}

double three_body(const double* a, int l) {
    const double* al = a + order_start(l);
    const double* C = kThreeBodyWeights[l];
    double sum = C[0] * (al[0] * al[0]);
    for (int m = 1; m <= l; ++m) {
        const double re = al[2 * m - 1];
        const double im = al[2 * m];
        sum += C[m] * (re * re + im * im);
    }
    return sum;
}

// The six many-body invariants of one accumulator, in flag order. Templated on the scalar so
// that the same expression gives the values (double) and their derivatives (Dual).
template <class T>
T many_body(const T* a, int flag) {
    const T S10 = a[0], R11 = a[1], I11 = a[2];
    const T S20 = a[3], R21 = a[4], I21 = a[5], R22 = a[6], I22 = a[7];
    const T S30 = a[8], R31 = a[9], I31 = a[10], R32 = a[11], I32 = a[12], R33 = a[13],
                 I33 = a[14];
    const T S40 = a[15], R41 = a[16], I41 = a[17], R42 = a[18], I42 = a[19], R43 = a[20],
                 I43 = a[21], R44 = a[22], I44 = a[23];
    switch (flag) {
        case 1:  // (2, 2, 2)
            return -0.809943929279723 * R21 * I21 * I22 +
                   0.404971964639861 * (I21 * I21 - R21 * R21) * R22 +
                   0.067495327439977 * (R22 * R22 + I22 * I22) * S20 -
                   0.007499480826664 * (S20 * S20 * S20) -
                   0.134990654879954 * (R21 * R21 + I21 * I21) * S20;
        case 2: {  // (1, 1, 1, 1)
            const T p11 = R11 * R11 + I11 * I11;
            const T s2 = S10 * S10;
            return 0.026596810706114 * (p11 * p11) + 0.053193621412227 * s2 * p11 +
                   0.026596810706114 * (s2 * s2);
        }
        case 3:  // (1, 1, 2)
            return 0.08248065254654 * R11 * I11 * I22 +
                   0.04124032627327 * (R11 * R11 - I11 * I11) * R22 -
                   0.013746775424423 * (R11 * R11 + I11 * I11) * S20 +
                   0.027493550848847 * (S10 * S10) * S20 +
                   0.16496130509308 * S10 * (R21 * R11 + I21 * I11);
        case 4:  // (1, 2, 3)
            return 0.033672585398469 * (I11 * I21 * S30 + R21 * R11 * S30) -
                   0.008418146349617 *
                       (I11 * I31 * R22 - I31 * R11 * I22 - I22 * I11 * R31 - R22 * R11 * R31) -
                   0.016836292699234 * (S20 * R11 * R31 + I11 * I31 * S20 + S10 * S20 * S30) -
                   0.067345170796937 * (S10 * I31 * I21 + R21 * S10 * R31) -
                   0.042090731748086 *
                       (I33 * R11 * I22 + R33 * R11 * R22 + I11 * I33 * R22 - I11 * R33 * I22) -
                   0.084181463496172 * (R32 * S10 * R22 + I32 * S10 * I22) -
                   0.168362926992344 *
                       (I32 * R11 * I21 + R32 * R11 * R21 + I32 * I11 * R21 - I11 * R32 * I21);
        case 5:  // (2, 3, 3)
            return 0.321473273819474 *
                       (R32 * R33 * R21 + I33 * I32 * R21 + I33 * R32 * I21 - I32 * R33 * I21) +
                   0.192883964291685 *
                       (I31 * I32 * R21 + R21 * R32 * R31 + I21 * I32 * R31 - R32 * I31 * I21) -
                   0.12858930952779 * (R32 * R22 * S30 + I22 * I32 * S30) +
                   0.038576792858337 * I31 * I22 * R31 +
                   0.032147327381947 *
                       (I31 * R33 * I22 - I33 * I22 * R31 - R22 * R33 * R31 - I33 * I31 * R22) -
                   0.026789439484956 * (R33 * R33 + I33 * I33) * S20 +
                   0.025717861905558 * (S30 * R21 * R31 + I31 * I21 * S30) +
                   0.019288396429168 * (R31 * R31 - I31 * I31) * R22 +
                   0.009644198214584 * (I31 * I31 + R31 * R31) * S20 +
                   0.008572620635186 * S20 * (S30 * S30);
        default:  // 6: (1, 3, 4)
            return 0.25516150070403 *
                       (I11 * R32 * I43 - I11 * I32 * R43 + R11 * R32 * R43 + R11 * I32 * I43) +
                   0.08505383356801 * (R33 * S10 * R43 + S10 * I33 * I43) +
                   0.072903285915437 * (R32 * S10 * R42 + I32 * S10 * I42) +
                   0.042526916784005 *
                       (I11 * R33 * I44 - I33 * I11 * R44 + R11 * R33 * R44 + R11 * I33 * I44) +
                   0.036451642957719 * (I41 * I11 * R32 - R41 * I11 * I32 + I31 * S10 * I41 +
                                        S10 * R41 * R31 - R11 * R32 * R41 - R11 * I32 * I41) +
                   0.024301095305146 * (R11 * R41 * S30 + I11 * I41 * S30) +
                   0.018225821478859 *
                       (I11 * I42 * R31 + R11 * R42 * R31 + I31 * R11 * I42 - R42 * I31 * I11) +
                   0.006075273826286 *
                       (I11 * R33 * I42 - I33 * I11 * R42 - R11 * R33 * R42 - I42 * R11 * I33) -
                   0.003645164295772 * (I31 * S40 * I11 + S40 * R11 * R31) +
                   0.004860219061029 * S40 * S10 * S30;
    }
}

// Accumulator entries each many-body invariant reads (orders 1 ... 4 only).
constexpr int kFlagInputs1[] = {3, 4, 5, 6, 7};   // order 2
constexpr int kFlagInputs2[] = {0, 1, 2};          // order 1
constexpr int kFlagInputs3[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kFlagInputs4[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr int kFlagInputs5[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr int kFlagInputs6[] = {0, 1, 2, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
constexpr int kManyBodyEntries = 24;  // orders 1 ... 4

// w[i] = d many_body(a, flag) / d a[i], i < 24 (zero for the entries the flag does not read):
// the same expression in forward mode, seeded on the flag's inputs only.
template <int N>
void many_body_gradient(const double* a, int flag, const int (&inputs)[N], double* w) {
    DualVector<N> x[kManyBodyEntries];
    for (int i = 0; i < kManyBodyEntries; ++i) x[i] = DualVector<N>(a[i]);
    for (int k = 0; k < N; ++k) x[inputs[k]] = DualVector<N>::seeded(a[inputs[k]], k);
    const DualVector<N> value = many_body(x, flag);
    std::fill(w, w + kManyBodyEntries, 0.0);
    for (int k = 0; k < N; ++k) w[inputs[k]] = value.d[k];
}

void many_body_gradient(const double* a, int flag, double* w) {
    switch (flag) {
        case 1: many_body_gradient(a, flag, kFlagInputs1, w); break;
        case 2: many_body_gradient(a, flag, kFlagInputs2, w); break;
        case 3: many_body_gradient(a, flag, kFlagInputs3, w); break;
        case 4: many_body_gradient(a, flag, kFlagInputs4, w); break;
        case 5: many_body_gradient(a, flag, kFlagInputs5, w); break;
        default: many_body_gradient(a, flag, kFlagInputs6, w); break;
    }
}

struct FlagInputs {
    const int* entries;
    int count;
};

FlagInputs flag_inputs(int flag) {
    switch (flag) {
        case 1: return {kFlagInputs1, static_cast<int>(std::size(kFlagInputs1))};
        case 2: return {kFlagInputs2, static_cast<int>(std::size(kFlagInputs2))};
        case 3: return {kFlagInputs3, static_cast<int>(std::size(kFlagInputs3))};
        case 4: return {kFlagInputs4, static_cast<int>(std::size(kFlagInputs4))};
        case 5: return {kFlagInputs5, static_cast<int>(std::size(kFlagInputs5))};
        default: return {kFlagInputs6, static_cast<int>(std::size(kFlagInputs6))};
    }
}

// For every angular index n and block b: sums[(n * blocks + b) * 4 + c] = sum over the entries
// j of the block (positions bounds[b] ... bounds[b + 1] - 1) of w[n * per_n + j] * yq[j][c], four
// independent sums side by side (one vector lane each).
VELTRANE_AVX2_CLONES
void contract(const double* w, const double (*yq)[4], const int* bounds, int blocks, int n_count,
              std::size_t per_n, double* sums) {
    // Four lanes of one vector: each lane is its own sum in entry order.
    typedef double Lanes __attribute__((vector_size(32)));
    for (int n = 0; n < n_count; ++n) {
        const double* wn = w + n * per_n;
        for (int b = 0; b < blocks; ++b) {
            Lanes s = {0.0, 0.0, 0.0, 0.0};
            for (int j = bounds[b]; j < bounds[b + 1]; ++j) {
                Lanes y;
                std::memcpy(&y, yq[j], sizeof(y));
                s += wn[j] * y;
            }
            std::memcpy(sums + (static_cast<std::size_t>(n) * blocks + b) * 4, &s, sizeof(s));
        }
    }
}

// Angular indices that reach the output: none without angular blocks (the angular n_max is
// then unused and not bounded by the descriptor dimension), otherwise at most 256.
int angular_count(const NepModel& model) {
    return model.angular_block_count > 0 ? model.n_max_angular + 1 : 0;
}

}  // namespace

NepWorkspace::NepWorkspace(const NepModel& model) {
    const std::size_t k_max =
        static_cast<std::size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1;
    radial_sums.resize(model.n_max_radial + 1);
    pair_radial.resize(model.n_max_radial + 1);
    accumulators.resize(static_cast<std::size_t>(kAccumulatorSize) * angular_count(model));
    radial_basis.resize(k_max);
    angular_basis.resize(k_max);
    chebyshev.resize(k_max);
    g.resize(angular_count(model));
}

void NepWorkspace::prepare_gradients(const NepModel& model) {
    if (!radial_derivative.empty()) return;
    const std::size_t k_max =
        static_cast<std::size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1;
    const std::size_t n_radial = static_cast<std::size_t>(model.n_max_radial) + 1;
    const std::size_t n_angular = static_cast<std::size_t>(angular_count(model));
    std::size_t per_n = static_cast<std::size_t>(order_start(model.l_max + 1));
    for (int flag = 1; flag <= 6; ++flag) {
        if (model.angular_flags[flag - 1]) per_n += static_cast<std::size_t>(flag_inputs(flag).count);
    }
    weights_per_index = per_n;
    pair_factors.resize(4 * per_n);
    block_bounds.assign(1, 0);
    for (int l = 1; l <= model.l_max; ++l) block_bounds.push_back(order_start(l + 1));
    for (int flag = 1; flag <= 6; ++flag) {
        if (model.angular_flags[flag - 1]) block_bounds.push_back(block_bounds.back() + flag_inputs(flag).count);
    }
    block_sums.resize(4 * n_angular * static_cast<std::size_t>(model.angular_block_count));
    radial_derivative.resize(k_max);
    angular_derivative.resize(k_max);
    chebyshev_derivative.resize(k_max);
    pair_derivative.resize(3 * n_radial);
    accumulator_weights.resize(n_angular * per_n);
    angular_gradient.resize(3 * (static_cast<std::size_t>(model.descriptor_dimension) - n_radial));
}

namespace {

// Grows v to at least n doubles, geometrically, within the memory budget.
void reserve_doubles(std::vector<double>& v, std::size_t n) {
    if (v.size() >= n) return;
    const std::size_t grown = std::max(n, 2 * v.size());
    require_allocatable(static_cast<double>(grown) * sizeof(double), "NEP gradient scratch does not fit in memory");
    v.resize(grown);
}

// The row of `centre`; with `Gradients` also its derivatives, appended through `rows` to the
// row begun by the caller (list atom j is batch atom j + list_base).
//
// Derivatives: a radial q_n depends on each pair alone, d q_n / d v = (sum_k c_nk f_k') u, and
// is added during the pair loop. An angular descriptor D(a_n) depends on the accumulators
// a_n[i] = sum_j g_n(r_j) y_i(u_j), so d D / d v_j = sum_i (dD/da_n[i]) (g_n' u y_i + g_n dy_i/dv),
// with dy/dv = (I - u u^T) (dy/du) / r: once the accumulators are complete, dD/da_n is formed
// (2 C_lm a for the three-body sums, forward mode for the many-body invariants) and a second
// pass over the angular pairs contracts it with each pair's y and dy/du.
template <bool Gradients>
void atom_descriptor(const NepModel& model, const NeighborList& list, std::int64_t centre, const int* types,
                     NepWorkspace& work, double* row, RowGradients* rows, std::int64_t list_base) {
    const int T = model.type_count;
    const int n_radial = model.n_max_radial + 1;
    const int n_angular = angular_count(model);
    // Basis lengths K + 1 (64-bit: the file decides K).
    const std::ptrdiff_t kR = static_cast<std::ptrdiff_t>(model.basis_size_radial) + 1;
    const std::ptrdiff_t kA = static_cast<std::ptrdiff_t>(model.basis_size_angular) + 1;
    const int l_max = model.l_max;
    // Accumulator entries of orders 1 ... l_max; higher orders stay zero.
    const int used = order_start(l_max + 1);
    const int centre_type = types[centre];

    double* q = work.radial_sums.data();
    double* acc = work.accumulators.data();
    double* fR = work.radial_basis.data();
    double* fA = work.angular_basis.data();
    double* cheb = work.chebyshev.data();
    double* g = work.g.data();
    double* pair_sum = work.pair_radial.data();
    std::fill(work.radial_sums.begin(), work.radial_sums.end(), 0.0);
    std::fill(work.accumulators.begin(), work.accumulators.end(), 0.0);
    double poly[kAccumulatorSize];
    double phase[kAccumulatorSize];

    const std::int64_t centre_atom = centre + list_base;
    const std::int64_t D = model.descriptor_dimension;
    const double* scaler = model.descriptor_scalers.data();
    // Gradient scratch: basis derivatives, d q_n / d v of one pair, and per angular pair its
    // list entry followed by g_n and g_n'.
    double *dfR = nullptr, *dfA = nullptr, *dcheb = nullptr, *dq = nullptr;
    std::size_t angular_pairs = 0;
    const std::size_t pair_record = 1 + 2 * static_cast<std::size_t>(n_angular);
    if constexpr (Gradients) {
        dfR = work.radial_derivative.data();
        dfA = work.angular_derivative.data();
        dcheb = work.chebyshev_derivative.data();
        dq = work.pair_derivative.data();
        rows->atom(centre_atom);
    }

    for (std::int64_t e = list.offsets[centre]; e < list.offsets[centre + 1]; ++e) {
        const double d2 = list.distances_squared[e];
        if (d2 <= 0.0) continue;  // the centre's own home image
        const double r = std::sqrt(d2);
        const std::size_t pair = static_cast<std::size_t>(centre_type) * T + types[list.neighbors[e]];
        const double rc_radial = model.pair_radial_cutoffs[pair];
        const double rc_angular = model.pair_angular_cutoffs[pair];
        // With equal cutoffs both parts share one basis evaluation (identical values).
        const bool shared = l_max > 0 && rc_radial == rc_angular;
        bool shared_ready = false;
        const double* v = list.vectors.data() + 3 * e;
        const std::int64_t neighbour_atom = list.neighbors[e] + list_base;
        if constexpr (Gradients) {
            if (r < rc_radial || (l_max > 0 && r < rc_angular)) rows->atom(neighbour_atom);
        }

        if (r < rc_radial) {
            radial_basis<Gradients>(r, rc_radial, shared ? std::max(kR, kA) : kR, cheb, fR, dcheb, dfR);
            shared_ready = shared;
            const double* c = model.radial_coefficients_by_pair.data() + pair * n_radial * kR;
            expand(c, fR, n_radial, kR, pair_sum);
            for (int n = 0; n < n_radial; ++n) q[n] += pair_sum[n];
            if constexpr (Gradients) {
                // d row[n] / d v_c = scaler_n (sum_k c_nk f_k') v_c / r.
                expand(c, dfR, n_radial, kR, pair_sum);
                for (int cdir = 0; cdir < 3; ++cdir) {
                    const double uc = v[cdir] / r;
                    for (int n = 0; n < n_radial; ++n) dq[cdir * n_radial + n] = scaler[n] * pair_sum[n] * uc;
                }
                rows->add_to_neighbour(centre_atom, neighbour_atom, v, 0, n_radial, dq);
            }
        }

        if (l_max > 0 && r < rc_angular) {
            const double* f = fA;
            const double* df = dfA;
            if (shared_ready) {
                f = fR;
                df = dfR;
            } else {
                radial_basis<Gradients>(r, rc_angular, kA, cheb, fA, dcheb, dfA);
            }
            const double* c = model.angular_coefficients_by_pair.data() + pair * n_angular * kA;
            expand(c, f, n_angular, kA, g);
            angular_values(v[0] / r, v[1] / r, v[2] / r, l_max, poly, phase);
            for (int n = 0; n < n_angular; ++n) {
                double* a = acc + static_cast<std::size_t>(n) * kAccumulatorSize;
                const double gn = g[n];
                // (g_n * F_lm) * z_m; for S_l0 the phase is exactly 1.
                for (int i = 0; i < used; ++i) a[i] += (gn * poly[i]) * phase[i];
            }
            if constexpr (Gradients) {
                reserve_doubles(work.angular_pairs, (angular_pairs + 1) * pair_record);
                double* record = work.angular_pairs.data() + angular_pairs * pair_record;
                record[0] = static_cast<double>(e);  // exact: list sizes stay far below 2^53
                std::copy(g, g + n_angular, record + 1);
                expand(c, df, n_angular, kA, record + 1 + n_angular);
                ++angular_pairs;
            }
        }
    }

    for (int n = 0; n < n_radial; ++n) row[n] = q[n] * scaler[n];
    for (int n = 0; n < n_angular; ++n) {
        const double* a = acc + static_cast<std::size_t>(n) * kAccumulatorSize;
        int block = 0;
        for (int l = 1; l <= l_max; ++l, ++block) {
            const int index = n_radial + block * n_angular + n;
            row[index] = three_body(a, l) * scaler[index];
        }
        for (int flag = 1; flag <= 6; ++flag) {
            if (!model.angular_flags[flag - 1]) continue;
            const int index = n_radial + block * n_angular + n;
            row[index] = many_body(a, flag) * scaler[index];
            ++block;
        }
    }

    if constexpr (Gradients) {
        if (angular_pairs == 0) return;
        const int blocks = model.angular_block_count;
        // Scaled dD/da per angular index n: the three-body weights 2 C_lm a in accumulator
        // layout (entry i belongs to the block of its order), then for each set flag its weights
        // on the entries it reads (kFlagInputs order).
        const std::size_t per_n = work.weights_per_index;
        double* weights = work.accumulator_weights.data();
        for (int n = 0; n < n_angular; ++n) {
            const double* a = acc + static_cast<std::size_t>(n) * kAccumulatorSize;
            double* w = weights + n * per_n;
            for (int l = 1; l <= l_max; ++l) {
                const double scale = scaler[n_radial + (l - 1) * n_angular + n];
                const double* C = kThreeBodyWeights[l];
                const int s = order_start(l);
                w[s] = 2.0 * C[0] * a[s] * scale;
                for (int m = 1; m <= l; ++m) {
                    w[s + 2 * m - 1] = 2.0 * C[m] * a[s + 2 * m - 1] * scale;
                    w[s + 2 * m] = 2.0 * C[m] * a[s + 2 * m] * scale;
                }
            }
            double* wf = w + used;
            double full[kManyBodyEntries];
            for (int flag = 1, block = l_max; flag <= 6; ++flag) {
                if (!model.angular_flags[flag - 1]) continue;
                const double scale = scaler[n_radial + block * n_angular + n];
                many_body_gradient(a, flag, full);
                const FlagInputs inputs = flag_inputs(flag);
                for (int k = 0; k < inputs.count; ++k) wf[k] = full[inputs.entries[k]] * scale;
                wf += inputs.count;
                ++block;
            }
        }

        // Per entry of one pair: y_i and its gradient with respect to the pair vector,
        // dy_i/dv = (I - u u^T) (dy_i/du) / r, four values side by side; then the entries read by
        // each set flag, copied in their weights' order (zero above `used`).
        double (*yq)[4] = reinterpret_cast<double (*)[4]>(work.pair_factors.data());
        const int* bounds = work.block_bounds.data();
        double* sums = work.block_sums.data();
        double yx[kAccumulatorSize], yy[kAccumulatorSize], yz[kAccumulatorSize];
        const std::int64_t angular_width = D - n_radial;  // columns n_radial ... D - 1
        double* dD = work.angular_gradient.data();         // 3 x angular_width
        for (std::size_t p = 0; p < angular_pairs; ++p) {
            const double* record = work.angular_pairs.data() + p * pair_record;
            const std::int64_t e = static_cast<std::int64_t>(record[0]);
            const double* gp = record + 1;
            const double* dgp = record + 1 + n_angular;
            const double* v = list.vectors.data() + 3 * e;
            const double r = std::sqrt(list.distances_squared[e]);
            const double u[3] = {v[0] / r, v[1] / r, v[2] / r};
            angular_values(u[0], u[1], u[2], l_max, poly, phase);
            double y[kAccumulatorSize];
            angular_partials(poly, phase, l_max, y, yx, yy, yz);
            const double inv_r = 1.0 / r;
            for (int i = 0; i < used; ++i) {
                const double radial_part = u[0] * yx[i] + u[1] * yy[i] + u[2] * yz[i];
                yq[i][0] = y[i];
                yq[i][1] = (yx[i] - u[0] * radial_part) * inv_r;
                yq[i][2] = (yy[i] - u[1] * radial_part) * inv_r;
                yq[i][3] = (yz[i] - u[2] * radial_part) * inv_r;
            }
            int j = used;
            for (int flag = 1; flag <= 6; ++flag) {
                if (!model.angular_flags[flag - 1]) continue;
                const FlagInputs inputs = flag_inputs(flag);
                for (int k = 0; k < inputs.count; ++k, ++j) {
                    const int i = inputs.entries[k];
                    for (int c = 0; c < 4; ++c) yq[j][c] = i < used ? yq[i][c] : 0.0;
                }
            }
            contract(weights, yq, bounds, blocks, n_angular, per_n, sums);
            // d D / d v = g' u (w.y) + g (w.dy/dv) for each block b of index n.
            for (int n = 0; n < n_angular; ++n) {
                for (int b = 0; b < blocks; ++b) {
                    const double* sn = sums + (static_cast<std::size_t>(n) * blocks + b) * 4;
                    const std::int64_t k = static_cast<std::int64_t>(b) * n_angular + n;
                    const double radial = dgp[n] * sn[0];
                    dD[k] = radial * u[0] + gp[n] * sn[1];
                    dD[angular_width + k] = radial * u[1] + gp[n] * sn[2];
                    dD[2 * angular_width + k] = radial * u[2] + gp[n] * sn[3];
                }
            }
            rows->add_to_neighbour(centre_atom, list.neighbors[e] + list_base, v, n_radial, D, dD);
        }
    }
}

}  // namespace

void nep_atom_descriptor(const NepModel& model, const NeighborList& list, std::int64_t centre,
                         const int* types, NepWorkspace& work, double* row) {
    atom_descriptor<false>(model, list, centre, types, work, row, nullptr, 0);
}

void nep_atom_descriptor_gradients(const NepModel& model, const NeighborList& list, std::int64_t centre,
                                   const int* types, NepWorkspace& work, double* row, RowGradients& rows,
                                   std::int64_t list_base) {
    work.prepare_gradients(model);
    atom_descriptor<true>(model, list, centre, types, work, row, &rows, list_base);
}

}  // namespace veltrane::nep
