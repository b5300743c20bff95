#include "descriptors/matrix/ewald_matrix.hpp"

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

}  // namespace

std::vector<double> ewald_matrix(const StructureBatch& batch, std::int64_t s,
                                 const EwaldParameters& parameters, CallControl& call) {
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
    const double g_c2 = g_c * g_c;
    const double four_alpha2 = 4.0 * (alpha * alpha);
    for (std::int64_t i0 = g_range[0].lo; i0 <= g_range[0].hi; ++i0) {
        for (std::int64_t i1 = g_range[1].lo; i1 <= g_range[1].hi; ++i1) {
            for (std::int64_t i2 = g_range[2].lo; i2 <= g_range[2].hi; ++i2) {
                poll(call);
                double g[3];
                for (int c = 0; c < 3; ++c) {
                    g[c] = two_pi * ((i0 * cv.b[0][c] + i1 * cv.b[1][c]) + i2 * cv.b[2][c]);
                }
                const double g2 = dot3(g, g);
                if (!(g2 > 1e-24 && g2 <= g_c2)) continue;
                const double factor = std::exp(-g2 / four_alpha2) / g2;
                for (std::size_t i = 0; i < nz; ++i) {
                    const double theta = dot3(g, r + 3 * i);
                    cos_t[i] = std::cos(theta);
                    sin_t[i] = std::sin(theta);
                }
                for (std::size_t i = 0; i < nz; ++i) {
                    const double ci = cos_t[i];
                    const double si = sin_t[i];
                    double* row = recip.data() + i * nz;
                    for (std::size_t j = 0; j < nz; ++j) {
                        const double cos_d = cos_t[j] * ci + sin_t[j] * si;  // cos(th_j - th_i)
                        const double sin_d = sin_t[j] * ci - cos_t[j] * si;  // sin(th_j - th_i)
                        row[j] += factor * (cos_d + sin_d);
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
    const double r_c2 = r_c * r_c;
    for (std::size_t j = 0; j < nz; ++j) {
        const double* rj = r + 3 * j;
        for (std::size_t i = 0; i < nz; ++i) {
            for (int c = 0; c < 3; ++c) offset[3 * i + c] = wrapped[3 * i + c] - rj[c];
            sum[i] = 0.0;
        }
        const Range* t = t_range.data() + 3 * j;
        for (std::int64_t t0 = t[0].lo; t0 <= t[0].hi; ++t0) {
            for (std::int64_t t1 = t[1].lo; t1 <= t[1].hi; ++t1) {
                for (std::int64_t t2 = t[2].lo; t2 <= t[2].hi; ++t2) {
                    poll(call);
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
                            sum[i] += std::erfc(alpha * d) / d;
                        }
                    }
                }
            }
        }
        for (std::size_t i = 0; i < nz; ++i) real[i * nz + j] = sum[i];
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
        }
    }
    return m;
}

}  // namespace veltrane
