#include "descriptors/matrix/ewald_matrix.hpp"
#include "descriptors/matrix/term_poller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "numerics/cell.hpp"

namespace veltrane {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;

// Integer ranges must start, end and count inside 32 bits (the lattice indices of a term);
// they are enumerated with 64-bit counters so that a range ending at INT32_MAX terminates.
constexpr double int32_min = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double int32_max = static_cast<double>(std::numeric_limits<std::int32_t>::max());

[[noreturn]] void range_too_large() {
    throw std::invalid_argument("Ewald summation range is too large");
}

// Largest number of summation terms (lattice vectors times the atoms or atom pairs they are
// paired with) one structure may ask for: about a quarter of an hour at a few terms per
// nanosecond. Beyond it the parameters describe work that cannot finish in practice.
constexpr double max_terms = 1e12;

// Inclusive integer range [lo, hi] (empty when hi < lo).
struct Range {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    double count() const { return hi < lo ? 0.0 : static_cast<double>(hi - lo + 1); }
};

Range checked_range(double lo, double hi) {
    // Written so that NaN fails every test.
    if (!(lo >= int32_min && hi <= int32_max)) range_too_large();
    if (hi < lo) return {};
    if (!(hi - lo + 1.0 <= int32_max)) range_too_large();
    return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
}

// A stop inside the lattice sums abandons the structure: its matrix is never used, whatever
// the call's cancellation style (the loop would throw CancelledError at its end anyway).
void poll(CallControl& call) {
    if (call.stop_requested()) throw CancelledError();
}

// The matrix and, with Gradients, its derivatives (see ewald_matrix with derivatives).
template <bool Gradients>
std::vector<double> ewald_matrix_of(const StructureBatch& batch, std::int64_t s, const EwaldParameters& parameters,
                                    CallControl& call, matrix::MatrixDerivatives* derivatives) {
    const double* cell = batch.cells + 9 * s;
    if (cell_is_singular(cell)) throw std::invalid_argument("cell matrix is singular");
    const CellVectors cv = cell_vectors(cell);
    const double volume = std::fabs(cv.determinant);

    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = batch.offsets[s + 1] - first;
    const auto nz = static_cast<std::size_t>(n);
    const double* r = batch.positions + 3 * first;
    std::vector<double> charge(nz);
    for (std::size_t i = 0; i < nz; ++i) charge[i] = static_cast<double>(batch.numbers[first + i]);

    // Screening parameter: balances real- and reciprocal-space work for n atoms in V, with
    // w weighting the real-space side (larger w, larger alpha, shorter real-space cutoff).
    // Zero asks for the derived value; a negative or NaN screening parameter is an error, not a
    // request for the default.
    if (!(parameters.a >= 0.0)) {
        throw std::invalid_argument("Ewald screening parameter and cutoffs must be finite");
    }
    double alpha = parameters.a;
    // A screening parameter derived from the density scales as V^(-1/3): d alpha / d eps[a][b] =
    // -alpha / 3 delta_ab (the cutoffs derived from it only decide which terms are summed).
    if (!(parameters.a > 0.0)) {
        // The density of a structure without atoms is zero: no screening length follows from it.
        if (n == 0) {
            throw std::invalid_argument(
                "Ewald screening parameter a must be given for a structure without atoms");
        }
        // A weight of zero, below zero or without bound gives no screening length either (the
        // derived cutoffs would then be zero or infinite, which says nothing about w).
        if (!(parameters.w > 0.0) || !is_finite(parameters.w)) {
            throw std::invalid_argument("Ewald weight w must be finite and positive to derive the screening parameter");
        }
        alpha = std::pow(static_cast<double>(n) * parameters.w / (volume * volume), 1.0 / 6.0) *
                std::sqrt(pi);
    }
    // A screening parameter derived from the density scales as V^(-1/3): d alpha / d eps[a][b] =
    // -alpha / 3 delta_ab (the cutoffs derived from it only decide which terms are summed, a
    // choice that the derivatives do not follow).
    [[maybe_unused]] const double alpha_strain = parameters.a > 0.0 ? 0.0 : -alpha / 3.0;
    // Both neglected tails fall off like exp(-f^2) with f = sqrt(-ln accuracy).
    double r_c = parameters.r_cut;
    double g_c = parameters.g_cut;
    if (r_c <= 0.0 && g_c <= 0.0) {
        const double f = std::sqrt(-std::log(parameters.accuracy));
        g_c = 2.0 * alpha * f;
        r_c = f / alpha;
    }
    if (r_c <= 0.0 || g_c <= 0.0) {
        throw std::invalid_argument("r_cut and g_cut must be provided together");
    }
    // NaN and infinite values pass the test above; they must not reach the integer ranges.
    if (!is_finite(alpha) || !is_finite(r_c) || !is_finite(g_c)) {
        throw std::invalid_argument("Ewald screening parameter and cutoffs must be finite");
    }

    // Reciprocal lattice box: |i_k| <= m_k + 1 covers every G with |G| <= g_c.
    Range g_range[3];
    for (int k = 0; k < 3; ++k) {
        const double v[3] = {two_pi * cv.b[k][0], two_pi * cv.b[k][1], two_pi * cv.b[k][2]};
        const double m = std::ceil(g_c / std::sqrt(dot3(v, v)));
        g_range[k] = checked_range(-(m + 1.0), m + 1.0);
    }

    // Real-space translation box of each atom j: t_k covers every lattice shift that can bring
    // a wrapped position within r_c of r_j (the 0.01 margin absorbs rounding of the
    // fractional coordinates). All ranges are checked before any summation starts.
    double reach[3];
    for (int k = 0; k < 3; ++k) reach[k] = r_c * std::sqrt(dot3(cv.b[k], cv.b[k])) + 0.01;
    std::vector<Range> t_range(3 * nz);
    for (std::size_t j = 0; j < nz; ++j) {
        for (int k = 0; k < 3; ++k) {
            const double q = dot3(r + 3 * j, cv.b[k]);
            t_range[3 * j + k] = checked_range(std::floor(q - reach[k]), std::ceil(q + reach[k]) - 1.0);
        }
    }

    // The work is the product of the ranges with the atoms (per G: n phases and n^2 pair terms;
    // per translation of atom j: n terms). Each axis fitting 32 bits still allows ~1e28 terms.
    double terms = g_range[0].count() * g_range[1].count() * g_range[2].count() *
                   (static_cast<double>(n) + static_cast<double>(n) * static_cast<double>(n));
    for (std::size_t j = 0; j < nz; ++j) {
        const Range* t = t_range.data() + 3 * j;
        terms += t[0].count() * t[1].count() * t[2].count() * static_cast<double>(n);
    }
    if (!(terms <= max_terms)) range_too_large();

    // Positions wrapped into the cell: fractional coordinates reduced to [0, 1).
    std::vector<double> wrapped(3 * nz);
    for (std::size_t i = 0; i < nz; ++i) {
        double frac[3];
        for (int k = 0; k < 3; ++k) {
            const double f = dot3(r + 3 * i, cv.b[k]);
            frac[k] = f - std::floor(f);
        }
        for (int c = 0; c < 3; ++c) {
            wrapped[3 * i + c] = (frac[0] * cv.a[0][c] + frac[1] * cv.a[1][c]) + frac[2] * cv.a[2][c];
        }
    }

    // Reciprocal-space sums S(i, j) = sum_G F(G) (cos(th_j - th_i) + sin(th_j - th_i)), th = G.r
    // (input positions), F(G) = exp(-G^2 / 4 alpha^2) / G^2, over every kept G of the box in
    // enumeration order, first axis outermost. The sine terms cancel between G and -G only up
    // to rounding, and the results are reproduced to the last bit, so every G and every ordered
    // pair (i, j) gets its own term; the angle differences are formed from the per-atom cos and
    // sin of th, computed once per G.
    std::vector<double> recip(nz * nz, 0.0);
    std::vector<double> cos_t(nz), sin_t(nz);
    // Derivatives of the sums. With th_j - th_i = -G . (r_i - r_j), a pair term's derivative
    // with respect to d = r_i - r_j is F(G) (sin - cos)(th_j - th_i) G. Under strain the phases
    // stay (G . r is invariant) and |G|^2 changes by -2 G_a G_b eps[a][b], so
    // dF/d eps[a][b] = 2 F (1 / (4 alpha^2) + 1 / G^2) G_a G_b; and dF/d alpha = F G^2 / (2 alpha^3).
    const bool with_strain = Gradients && derivatives->with_strain;
    std::vector<double> recip_pair, recip_strain, recip_alpha;
    if constexpr (Gradients) {
        derivatives->positions_only = false;
        derivatives->start(nz, with_strain);
        recip_pair.assign(3 * nz * nz, 0.0);
        if (with_strain) {
            recip_strain.assign(9 * nz * nz, 0.0);
            recip_alpha.assign(nz * nz, 0.0);
        }
    }
    const double g_c2 = g_c * g_c;
    const double four_alpha2 = 4.0 * (alpha * alpha);
    // A box vector counts as one term, a kept one as one more per ordered pair.
    matrix::TermPoller recip_poller([&call] { poll(call); });
    const auto pairs = static_cast<std::int64_t>(nz * nz);
    for (std::int64_t i0 = g_range[0].lo; i0 <= g_range[0].hi; ++i0) {
        for (std::int64_t i1 = g_range[1].lo; i1 <= g_range[1].hi; ++i1) {
            for (std::int64_t i2 = g_range[2].lo; i2 <= g_range[2].hi; ++i2) {
                recip_poller.done(1);
                double g[3];
                for (int c = 0; c < 3; ++c) {
                    g[c] = two_pi * ((i0 * cv.b[0][c] + i1 * cv.b[1][c]) + i2 * cv.b[2][c]);
                }
                const double g2 = dot3(g, g);
                if (!(g2 > 1e-24 && g2 <= g_c2)) continue;
                recip_poller.done(pairs);
                const double factor = std::exp(-g2 / four_alpha2) / g2;
                for (std::size_t i = 0; i < nz; ++i) {
                    const double theta = dot3(g, r + 3 * i);
                    cos_t[i] = std::cos(theta);
                    sin_t[i] = std::sin(theta);
                }
                [[maybe_unused]] double gg[9];
                [[maybe_unused]] double factor_alpha = 0.0;
                if constexpr (Gradients) {
                    if (with_strain) {
                        const double k = 2.0 * factor * (1.0 / four_alpha2 + 1.0 / g2);
                        for (int a = 0; a < 3; ++a) {
                            for (int b = 0; b < 3; ++b) gg[3 * a + b] = k * g[a] * g[b];
                        }
                        factor_alpha = factor * g2 / (2.0 * alpha * alpha * alpha);
                    }
                }
                for (std::size_t i = 0; i < nz; ++i) {
                    const double ci = cos_t[i];
                    const double si = sin_t[i];
                    double* row = recip.data() + i * nz;
                    for (std::size_t j = 0; j < nz; ++j) {
                        const double cos_d = cos_t[j] * ci + sin_t[j] * si;  // cos(th_j - th_i)
                        const double sin_d = sin_t[j] * ci - cos_t[j] * si;  // sin(th_j - th_i)
                        row[j] += factor * (cos_d + sin_d);
                        if constexpr (Gradients) {
                            const std::size_t e = i * nz + j;
                            const double along = factor * (sin_d - cos_d);
                            for (int c = 0; c < 3; ++c) recip_pair[3 * e + c] += along * g[c];
                            if (with_strain) {
                                const double w = cos_d + sin_d;
                                for (int ab = 0; ab < 9; ++ab) recip_strain[9 * e + ab] += gg[ab] * w;
                                recip_alpha[e] += factor_alpha * w;
                            }
                        }
                    }
                }
            }
        }
    }

    // Real-space sums S_r(i, j) = sum_L erfc(alpha |u|) / |u|, u = p_i - r_j + L, over
    // 1e-8 < |u| <= r_c: the screened interaction of the wrapped atom i with every image of
    // atom j. The translation box of atom j covers every image within r_c of it. S_r(i, j) and
    // S_r(j, i) pair different positions (wrapped against input) and differ in rounding, so
    // every ordered pair is summed, the translations of each in order.
    std::vector<double> real(nz * nz, 0.0);
    std::vector<double> sum(nz), offset(3 * nz);
    // Derivatives: with g(s) = erfc(alpha s) / s, g'(s) = -(2 alpha / sqrt(pi)) exp(-alpha^2 s^2) / s
    // - g(s) / s; u moves with d = r_i - r_j (du/dd = I) and stretches under strain, so a term
    // adds g'(s) u / s to the pair derivative and g'(s) u_a u_b / s to the strain one; and
    // dg/d alpha = -(2 / sqrt(pi)) exp(-alpha^2 s^2).
    std::vector<double> real_pair, real_strain, real_alpha, sum_pair, sum_strain, sum_alpha;
    if constexpr (Gradients) {
        real_pair.assign(3 * nz * nz, 0.0);
        sum_pair.assign(3 * nz, 0.0);
        if (with_strain) {
            real_strain.assign(9 * nz * nz, 0.0);
            real_alpha.assign(nz * nz, 0.0);
            sum_strain.assign(9 * nz, 0.0);
            sum_alpha.assign(nz, 0.0);
        }
    }
    [[maybe_unused]] const double two_over_sqrt_pi = 2.0 / std::sqrt(pi);
    const double r_c2 = r_c * r_c;
    // A translation counts as one term per atom i.
    matrix::TermPoller real_poller([&call] { poll(call); });
    for (std::size_t j = 0; j < nz; ++j) {
        const double* rj = r + 3 * j;
        for (std::size_t i = 0; i < nz; ++i) {
            for (int c = 0; c < 3; ++c) offset[3 * i + c] = wrapped[3 * i + c] - rj[c];
            sum[i] = 0.0;
        }
        if constexpr (Gradients) {
            std::fill(sum_pair.begin(), sum_pair.end(), 0.0);
            std::fill(sum_strain.begin(), sum_strain.end(), 0.0);
            std::fill(sum_alpha.begin(), sum_alpha.end(), 0.0);
        }
        const Range* t = t_range.data() + 3 * j;
        for (std::int64_t t0 = t[0].lo; t0 <= t[0].hi; ++t0) {
            for (std::int64_t t1 = t[1].lo; t1 <= t[1].hi; ++t1) {
                // Polled per line of translations, none inside the innermost loop.
                real_poller.done(static_cast<std::int64_t>(nz) * (t[2].hi - t[2].lo + 1));
                for (std::int64_t t2 = t[2].lo; t2 <= t[2].hi; ++t2) {
                    double L[3];
                    for (int c = 0; c < 3; ++c) {
                        L[c] = (t0 * cv.a[0][c] + t1 * cv.a[1][c]) + t2 * cv.a[2][c];
                    }
                    for (std::size_t i = 0; i < nz; ++i) {
                        const double u[3] = {offset[3 * i] + L[0], offset[3 * i + 1] + L[1],
                                             offset[3 * i + 2] + L[2]};
                        const double d2 = dot3(u, u);
                        if (d2 > 1e-16 && d2 <= r_c2) {
                            const double d = std::sqrt(d2);
                            const double term = std::erfc(alpha * d) / d;
                            sum[i] += term;
                            if constexpr (Gradients) {
                                const double gauss = two_over_sqrt_pi * std::exp(-(alpha * d) * (alpha * d));
                                const double slope = (-alpha * gauss - term) / d2;  // g'(s) / s
                                for (int c = 0; c < 3; ++c) sum_pair[3 * i + c] += slope * u[c];
                                if (with_strain) {
                                    for (int a = 0; a < 3; ++a) {
                                        for (int b = 0; b < 3; ++b) sum_strain[9 * i + 3 * a + b] += slope * u[a] * u[b];
                                    }
                                    sum_alpha[i] -= gauss;
                                }
                            }
                        }
                    }
                }
            }
        }
        for (std::size_t i = 0; i < nz; ++i) real[i * nz + j] = sum[i];
        if constexpr (Gradients) {
            for (std::size_t i = 0; i < nz; ++i) {
                const std::size_t e = i * nz + j;
                for (int c = 0; c < 3; ++c) real_pair[3 * e + c] = sum_pair[3 * i + c];
                if (with_strain) {
                    for (int ab = 0; ab < 9; ++ab) real_strain[9 * e + ab] = sum_strain[9 * i + ab];
                    real_alpha[e] = sum_alpha[i];
                }
            }
        }
    }

    // Combination, each term grouped as written: the neutralising background contributes
    // -pi Z_i Z_j / (V alpha^2) per pair; the diagonal is half the self-image energy minus the
    // self-interaction of the Gaussian, alpha Z_i^2 / sqrt(pi), and half the background term.
    std::vector<double> m(nz * nz);
    const double recip_prefactor = 4.0 * pi / volume;
    const double v_alpha2 = volume * (alpha * alpha);
    const double two_v_alpha2 = (2.0 * volume) * (alpha * alpha);
    const double sqrt_pi = std::sqrt(pi);
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nz; ++j) {
            const double rec = (recip_prefactor * charge[i]) * charge[j] * recip[i * nz + j];
            const double rea = (charge[i] * charge[j]) * real[i * nz + j];
            if (i != j) {
                m[i * nz + j] = (rec + rea) - ((pi * charge[i]) * charge[j]) / v_alpha2;
            } else {
                const double z2 = charge[i] * charge[i];
                m[i * nz + j] = (0.5 * (rec + rea) - (alpha * z2) / sqrt_pi) - (pi * z2) / two_v_alpha2;
            }
            if constexpr (Gradients) {
                const std::size_t e = i * nz + j;
                const double zz = charge[i] * charge[j];
                const double rec_scale = recip_prefactor * zz;
                // The diagonal does not move with the positions (its images are lattice vectors).
                if (i != j) {
                    double* dm = derivatives->pair_at(i, j);
                    for (int c = 0; c < 3; ++c) dm[c] = rec_scale * recip_pair[3 * e + c] + zz * real_pair[3 * e + c];
                }
                if (with_strain) {
                    // V grows as 1 + tr(eps): the reciprocal prefactor 4 pi / V and the background
                    // pi Z Z / (V alpha^2) take -delta_ab and +delta_ab times themselves; alpha
                    // enters the sums, the self term and the background.
                    const double half = i != j ? 1.0 : 0.5;
                    const double background = i != j ? (pi * zz) / v_alpha2 : (pi * zz) / two_v_alpha2;
                    double alpha_part = half * (rec_scale * recip_alpha[e] + zz * real_alpha[e]) +
                                        2.0 * background / alpha;
                    if (i == j) alpha_part -= zz / sqrt_pi;
                    const double volume_part = -half * rec_scale * recip[e] + background;
                    double* sm = derivatives->strain_at(i, j);
                    for (int a = 0; a < 3; ++a) {
                        for (int b = 0; b < 3; ++b) {
                            double value = half * (rec_scale * recip_strain[9 * e + 3 * a + b] +
                                                   zz * real_strain[9 * e + 3 * a + b]);
                            if (a == b) value += volume_part + alpha_part * alpha_strain;
                            sm[3 * a + b] = value;
                        }
                    }
                }
            }
        }
    }
    return m;
}

}  // namespace

std::vector<double> ewald_matrix(const StructureBatch& batch, std::int64_t s, const EwaldParameters& parameters,
                                 CallControl& call) {
    return ewald_matrix_of<false>(batch, s, parameters, call, nullptr);
}

std::vector<double> ewald_matrix(const StructureBatch& batch, std::int64_t s, const EwaldParameters& parameters,
                                 CallControl& call, matrix::MatrixDerivatives& derivatives) {
    return ewald_matrix_of<true>(batch, s, parameters, call, &derivatives);
}

}  // namespace veltrane
