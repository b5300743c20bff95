#include "numerics/constants.hpp"
#include "descriptors/featomic/featomic_lode.hpp"

#include <cmath>
#include <stdexcept>

#include "descriptors/featomic/featomic_harmonics.hpp"
#include "descriptors/featomic/featomic_special_functions.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/finite.hpp"
#include "descriptors/featomic/gto_radial_basis.hpp"

namespace veltrane::featomic {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kPiToThreeHalves = 5.568327996831708;
constexpr double kFourSqrtPi = 7.0898154036220635;
// Enumerating more lattice points than this (about 2^31) for one cell is refused: the kept
// vectors alone would need tens of gigabytes.
constexpr double kMaxEnumerated = 2147483648.0;

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}
double dot(const double* a, const double* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double norm(const double* a) { return std::sqrt(dot(a, a)); }

// R~_{l,j}(k) = int_0^inf j_l(k x) R_j(x) x^2 dx for l = 0..L, j = 0..N-1 (index l N + j):
// the Hankel transform of each raw function in closed form through 1F1, then the basis matrix.
// With `derivative`, also dR~/dk there: the raw term v = G M(h, beta, z) (sigma k / sqrt 2)^l C,
// z = -k^2 sigma^2 / 2, has dv/dk = v l / k - G (h / beta) M(h + 1, beta + 1, z) k sigma^2
// (sigma k / sqrt 2)^l C (dM/dz = (h / beta) M(h + 1, beta + 1, z)).
void lode_radial_transform(const std::vector<GtoRadialBasis>& bases, double k, double* out,
                           double* raw, double* derivative = nullptr, double* raw_derivative = nullptr) {
    for (std::size_t l = 0; l < bases.size(); ++l) {
        const GtoRadialBasis& basis = bases[l];
        const int n = basis.size;
        const double dl = static_cast<double>(l);
        const double beta = dl + 1.5;
        for (int a = 0; a < n; ++a) {
            const double sigma = basis.sigma[a];
            const double h = (dl + a + 3.0) / 2.0;
            const double z = -((k * k) * (sigma * sigma)) / 2.0;
            const double m = hyp1f1(h, beta, z);
            const double power = std::pow(sigma * k / 1.4142135623730951, dl);
            raw[a] = basis.gamma_h[a] / basis.gamma_beta * m * power * 1.2533141373155001 * basis.power_factor[a];
            if (derivative != nullptr) {
                const double shifted = hyp1f1(h + 1.0, beta + 1.0, z);
                raw_derivative[a] = raw[a] * (dl / k) - basis.gamma_h[a] / basis.gamma_beta * (h / beta) * shifted *
                                                            (k * (sigma * sigma)) * power * 1.2533141373155001 *
                                                            basis.power_factor[a];
            }
        }
        double* row = out + l * static_cast<std::size_t>(n);
        for (int j = 0; j < n; ++j) row[j] = 0.0;
        for (int a = 0; a < n; ++a) {
            const double* mrow = basis.matrix.data() + static_cast<std::size_t>(a) * n;
            for (int j = 0; j < n; ++j) row[j] += raw[a] * mrow[j];
        }
        if (derivative == nullptr) continue;
        double* drow = derivative + l * static_cast<std::size_t>(n);
        for (int j = 0; j < n; ++j) drow[j] = 0.0;
        for (int a = 0; a < n; ++a) {
            const double* mrow = basis.matrix.data() + static_cast<std::size_t>(a) * n;
            for (int j = 0; j < n; ++j) drow[j] += raw_derivative[a] * mrow[j];
        }
    }
}

}  // namespace

namespace {

// Visits, in the fixed enumeration order, one vector of every +-k pair with |k| < k_cutoff
// (strict). `stop` is asked once per line of lattice points (a line holds at most a few
// thousand points, since the whole box is capped near 2^31); when it answers true the walk ends
// and false is returned.
template <class Visit, class Stop>
bool enumerate_reciprocal_vectors(const double* cell, double k_cutoff, Stop&& stop, Visit&& visit) {
    if (cell_is_singular(cell)) throw std::invalid_argument("cell matrix is singular");
    const double det = cell_determinant(cell);
    const double* a[3] = {cell, cell + 3, cell + 6};
    // b_j = 2 pi (a_{j+1} x a_{j+2}) / det, so that a_i . b_j = 2 pi delta_ij.
    double b[3][3];
    for (int j = 0; j < 3; ++j) {
        cross(a[(j + 1) % 3], a[(j + 2) % 3], b[j]);
        for (int c = 0; c < 3; ++c) b[j][c] = kTwoPi * b[j][c] / det;
    }
    double b23[3], b31[3], b12[3];
    cross(b[1], b[2], b23);
    cross(b[2], b[0], b31);
    cross(b[0], b[1], b12);
    const double volume = std::abs(dot(b[0], b23));
    // Lattice planes of the reciprocal lattice: at most n_j steps along b_j stay within k_cutoff.
    const double counts[3] = {std::ceil(k_cutoff * norm(b23) / volume),
                              std::ceil(k_cutoff * norm(b31) / volume),
                              std::ceil(k_cutoff * norm(b12) / volume)};
    double enumerated = 1.0;
    for (double c : counts) {
        if (!std::isfinite(c)) enumerated = INFINITY;
        enumerated *= 2.0 * std::max(c, 1.0) + 1.0;
    }
    if (!(enumerated <= kMaxEnumerated)) {
        throw std::overflow_error("too many LODE reciprocal vectors for the current cell and k_cutoff");
    }
    const int n1 = std::max(1, static_cast<int>(counts[0]));
    const int n2 = std::max(1, static_cast<int>(counts[1]));
    const int n3 = std::max(1, static_cast<int>(counts[2]));
    const double limit = k_cutoff * k_cutoff;
    auto consider = [&](int h, int j, int i) {
        double k[3];
        for (int c = 0; c < 3; ++c) k[c] = h * b[0][c] + j * b[1][c] + i * b[2][c];
        const double k2 = dot(k, k);
        if (!(k2 < limit)) return;
        const double length = std::sqrt(k2);
        visit(ReciprocalVector{{k[0], k[1], k[2]}, {k[0] / length, k[1] / length, k[2] / length}, length});
    };
    // Half space: (0, 0, i > 0), then (0, j > 0, any i), then (h > 0, any j, any i).
    for (int i = 1; i <= n3; ++i) consider(0, 0, i);
    for (int j = 1; j <= n2; ++j) {
        if (stop()) return false;
        for (int i = -n3; i <= n3; ++i) consider(0, j, i);
    }
    for (int h = 1; h <= n1; ++h) {
        for (int j = -n2; j <= n2; ++j) {
            if (stop()) return false;
            for (int i = -n3; i <= n3; ++i) consider(h, j, i);
        }
    }
    return true;
}

}  // namespace

std::vector<ReciprocalVector> reciprocal_vectors(const double* cell, double k_cutoff) {
    std::vector<ReciprocalVector> out;
    enumerate_reciprocal_vectors(cell, k_cutoff, [] { return false; },
                                 [&](const ReciprocalVector& k) { out.push_back(k); });
    return out;
}

double lode_potential_factor(double k, double sigma, int exponent) {
    const double x = (k * k) * (sigma * sigma) / 2.0;
    if (exponent == 1) return kFourPi * std::exp(-x) / (k * k);
    const double gamma = std::tgamma(exponent / 2.0);
    if (!std::isfinite(gamma) || !(gamma > 0.0)) {
        throw std::invalid_argument("Featomic radial basis is numerically singular");
    }
    const double e = std::exp(-x);
    const double root = std::sqrt(x);
    double g = 0.0;  // x^-s Gamma(s, x), s = (3 - p) / 2
    switch (exponent) {
        case 2: g = std::sqrt(kPi / x) * std::erfc(root); break;
        case 3: g = exponential_integral_e1(x); break;
        case 4: g = 2.0 * (e - std::sqrt(kPi * x) * std::erfc(root)); break;
        case 5: g = e - x * exponential_integral_e1(x); break;
        case 6: g = (e * (2.0 - 4.0 * x) + kFourSqrtPi * std::pow(x, 1.5) * std::erfc(root)) / 3.0; break;
        case 7: g = ((1.0 - x) * e + (x * x) * exponential_integral_e1(x)) / 2.0; break;
        case 8:
            g = -(2.0 / 15.0) *
                (e * (-4.0 * (x * x) + 2.0 * x - 3.0) + kFourSqrtPi * std::pow(x, 2.5) * std::erfc(root));
            break;
        case 9: g = ((x * x - x + 2.0) * e - (x * x * x) * exponential_integral_e1(x)) / 6.0; break;
        default: throw std::invalid_argument("LODE exponent must be between 1 and 9");
    }
    return kPiToThreeHalves * std::pow(2.0 * (sigma * sigma), (3.0 - exponent) / 2.0) / gamma * g;
}

double lode_potential_factor_derivative(double k, double sigma, int exponent, double f) {
    // f = C g(x), g(x) = x^-s Gamma(s, x), x = k^2 sigma^2 / 2, s = (3 - p) / 2,
    // C = pi^(3/2) (2 sigma^2)^s / Gamma(p / 2). g'(x) = -(s g + e^-x) / x and dx/dk = 2x / k, so
    // df/dk = -(2 / k) (s f + C e^-x).
    const double x = (k * k) * (sigma * sigma) / 2.0;
    const double s = (3.0 - exponent) / 2.0;
    const double c = kPiToThreeHalves * std::pow(2.0 * (sigma * sigma), s) / std::tgamma(exponent / 2.0);
    return -(2.0 / k) * (s * f + c * std::exp(-x));
}

namespace {

template <bool Gradients>
void run_lode(const StructureBatch& batch, const FeatomicParameters& p, const std::vector<std::int32_t>& atom_species,
              double* out, CallControl& call, GradientResult* grad);

}  // namespace

void run_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p,
                       const std::vector<std::int32_t>& atom_species, double* out, CallControl& call) {
    run_lode<false>(batch, p, atom_species, out, call, nullptr);
}

void run_featomic_lode_gradients(const StructureBatch& batch, const FeatomicParameters& p,
                                 const std::vector<std::int32_t>& atom_species, GradientResult& out,
                                 CallControl& call) {
    run_lode<true>(batch, p, atom_species, out.values().data(), call, &out);
}

namespace {

template <bool Gradients>
void run_lode(const StructureBatch& batch, const FeatomicParameters& p, const std::vector<std::int32_t>& atom_species,
              double* out, CallControl& call, GradientResult* grad) {
    // The progress is reset before the LODE checks below (a failing check leaves it reset); a
    // structure begun is counted, also when a cancel stops it inside its k sums.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::none, true};
    start_structure_work(batch, call, policy);
    call.set_style(policy.cancellation);
    if (p.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    validate_batch_offsets(batch);
    // A NaN or infinite coordinate would turn every phase k.r, and so every row of its structure,
    // into NaN: refused like the neighbour search of the real-space kinds refuses it.
    for (std::int64_t k = 0; k < 3 * batch.n_atoms; ++k) {
        if (!is_finite(batch.positions[k])) throw std::invalid_argument("positions must be finite");
    }

    const int max_l = p.max_angular;
    const int n_radial = p.max_radial + 1;
    const int n_species = static_cast<int>(p.species.size());
    const int lm_count = (max_l + 1) * (max_l + 1);
    const std::size_t block = static_cast<std::size_t>(lm_count) * n_radial;
    const std::size_t width = block * n_species * n_species;
    const std::size_t radial_width = static_cast<std::size_t>(max_l + 1) * n_radial;
    // Bytes one structure holds per kept reciprocal vector: the vector itself, the structure
    // factors of every species, f(k), the harmonics-times-radial table and four per-centre lanes.
    double bytes_per_vector = static_cast<double>(sizeof(ReciprocalVector)) +
                              16.0 * n_species + 8.0 + 8.0 * static_cast<double>(block) + 32.0;
    // With derivatives, also dPhi/dk (3 x block) and every atom's cos(k.r) and sin(k.r).
    if constexpr (Gradients) bytes_per_vector += 24.0 * static_cast<double>(block);

    // Every cell is checked, and its tables sized against the allocatable memory, before any
    // value is written; the vectors are only counted here. The count is long for a large cell
    // or k_cutoff and is polled: a stop ends the scan, and the loop below then skips every
    // structure and reports the cancel.
    std::vector<std::int64_t> vector_counts(static_cast<std::size_t>(batch.n_structures), 0);
    const auto stop = [&call] { return call.stop_requested(); };
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        std::int64_t count = 0;
        if (!enumerate_reciprocal_vectors(batch.cells + 9 * s, p.k_cutoff, stop,
                                          [&](const ReciprocalVector&) { ++count; })) {
            break;
        }
        if (count == 0) throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        // (With derivatives the per-atom phases are counted per atom of the structure.)
        const double atoms = Gradients ? static_cast<double>(batch.offsets[s + 1] - batch.offsets[s]) : 0.0;
        require_allocatable(static_cast<double>(count) * (bytes_per_vector + 16.0 * atoms),
                            "LODE tables for the current cell and k_cutoff do not fit in memory");
        vector_counts[static_cast<std::size_t>(s)] = count;
    }
    FeatomicThreadCache& cache = featomic_thread_cache();
    const std::vector<GtoRadialBasis>& bases =
        cache.lode_bases.fetch(p.max_radial, p.max_angular, p.radial_radius);

    // Radial transforms depend on |k| alone: memoised per thread under (N, L, radius). The memo
    // is bounded, so a trajectory whose cell changes every frame cannot grow it without limit.
    RadialMemo& memo = cache.lode_radial;
    memo.retag(1, {static_cast<double>(n_radial), static_cast<double>(max_l), p.radial_radius},
               radial_width);

    FeatomicHarmonics harmonics(max_l);
    std::vector<double> raw(static_cast<std::size_t>(n_radial));
    std::vector<double> scratch(radial_width);
    std::vector<double> y(static_cast<std::size_t>(lm_count));
    // Derivative pass only. Per structure: every atom's cos(k.r), sin(k.r); per k the derivative
    // of Phi_lmn(k) = f(|k|) Y_lm(k^) R~_ln(|k|) with respect to k_b, [b][lm][n][k] (strain);
    // per k the harmonics' derivatives. Per row: the even and odd lanes of one pair's phase
    // derivative, and one 3 x block derivative.
    RowGradients rows;
    std::vector<double> atom_cos, atom_sin, phi_gradient, dy, radial_value, radial_derivative, raw_derivative;
    std::vector<double> lane_even, lane_odd, pair_block;
    if constexpr (Gradients) {
        dy.resize(3 * static_cast<std::size_t>(lm_count));
        radial_value.resize(radial_width);
        radial_derivative.resize(radial_width);
        raw_derivative.resize(static_cast<std::size_t>(n_radial));
        pair_block.resize(3 * block);
    }
    // Skip-then-throw, polled per centre atom.
    for_each_structure(batch, call, policy, {}, [&](const StructureTask& task) {
        const std::int64_t s = task.index;
        memo.begin_structure();
        const double* cell = batch.cells + 9 * s;
        std::vector<ReciprocalVector> kv;
        kv.reserve(static_cast<std::size_t>(vector_counts[static_cast<std::size_t>(s)]));
        if (!enumerate_reciprocal_vectors(cell, p.k_cutoff, stop,
                                          [&](const ReciprocalVector& k) { kv.push_back(k); })) {
            return;
        }
        const std::size_t nk = kv.size();
        const double volume = std::abs(cell_determinant(cell));
        const std::int64_t first = task.first;
        const std::int64_t last = task.first + task.count;

        // Structure factors per species, and which species occur.
        std::vector<double> cos_sum(nk * n_species, 0.0), sin_sum(nk * n_species, 0.0);
        std::vector<char> present(static_cast<std::size_t>(n_species), 0);
        std::vector<int> present_order;
        // The structure factors and the k table below are long for a large cell or k_cutoff:
        // polled per atom and per k vector, a stop abandons the structure.
        if constexpr (Gradients) {
            atom_cos.assign(nk * static_cast<std::size_t>(task.count), 0.0);
            atom_sin.assign(nk * static_cast<std::size_t>(task.count), 0.0);
            phi_gradient.assign(3 * block * nk, 0.0);
            lane_even.resize(nk);
            lane_odd.resize(nk);
        }
        for (std::int64_t a = first; a < last; ++a) {
            if (call.stop_requested()) return;
            const int sp = atom_species[a];
            if (!present[sp]) {
                present[sp] = 1;
                present_order.push_back(sp);
            }
            const double* r = batch.positions + 3 * a;
            double* cs = cos_sum.data() + nk * sp;
            double* ss = sin_sum.data() + nk * sp;
            for (std::size_t q = 0; q < nk; ++q) {
                const double* k = kv[q].k;
                const double phase = k[2] * r[2] + (k[0] * r[0] + k[1] * r[1]);
                const double cos_phase = std::cos(phase);
                const double sin_phase = std::sin(phase);
                cs[q] += cos_phase;
                ss[q] += sin_phase;
                if constexpr (Gradients) {
                    atom_cos[static_cast<std::size_t>(a - first) * nk + q] = cos_phase;
                    atom_sin[static_cast<std::size_t>(a - first) * nk + q] = sin_phase;
                }
            }
        }
        // G_l[m][n][k] = Y_lm(k^) R~_{l,n}(|k|), stored as [lm][n][k].
        std::vector<double> factor(nk);
        std::vector<double> table(block * nk);
        for (std::size_t q = 0; q < nk; ++q) {
            if (call.stop_requested()) return;
            factor[q] = lode_potential_factor(kv[q].norm, p.density_width, p.exponent);
            harmonics.evaluate(kv[q].unit[0], kv[q].unit[1], kv[q].unit[2], y.data());
            const double kn = kv[q].norm == 0.0 ? 0.0 : kv[q].norm;  // -0 and +0 share a key
            const double* radial = memo.lookup(double_bits(kn), scratch.data(), [&](double* row) {
                lode_radial_transform(bases, kn, row, raw.data());
            });
            for (int l = 0; l <= max_l; ++l) {
                for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                    for (int n = 0; n < n_radial; ++n) {
                        table[(static_cast<std::size_t>(lm) * n_radial + n) * nk + q] =
                            y[lm] * radial[static_cast<std::size_t>(l) * n_radial + n];
                    }
                }
            }
            if constexpr (Gradients) {
                // dPhi/dk_b = k^_b Y (f' R~ + f R~') + f R~ dY/dk_b (|k| > 0 for every kept k).
                const double* unit = kv[q].unit;
                const double f = factor[q];
                const double df = lode_potential_factor_derivative(kn, p.density_width, p.exponent, f);
                lode_radial_transform(bases, kn, radial_value.data(), raw.data(), radial_derivative.data(),
                                      raw_derivative.data());
                harmonics.evaluate_with_gradient(kv[q].k[0], kv[q].k[1], kv[q].k[2], y.data(), dy.data());
                for (int b = 0; b < 3; ++b) {
                    double* gb = phi_gradient.data() + static_cast<std::size_t>(b) * block * nk;
                    for (int l = 0; l <= max_l; ++l) {
                        const double* rl = radial_value.data() + static_cast<std::size_t>(l) * n_radial;
                        const double* drl = radial_derivative.data() + static_cast<std::size_t>(l) * n_radial;
                        for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                            const double along = unit[b] * y[lm];
                            const double across = f * dy[b * lm_count + lm];
                            for (int n = 0; n < n_radial; ++n) {
                                gb[(static_cast<std::size_t>(lm) * n_radial + n) * nk + q] =
                                    along * (df * rl[n] + f * drl[n]) + across * rl[n];
                            }
                        }
                    }
                }
            }
        }
        if constexpr (Gradients) rows.start_structure(first, task.count, static_cast<std::int64_t>(width));
        const double prefactor = kFourPi / volume;
        std::vector<double> cos_i(nk), sin_i(nk), even(nk), odd(nk);
        for_each_centre(task, call, [&](std::int64_t i) {
            if constexpr (Gradients) {
                // Every atom of the structure moves this row.
                rows.begin_row(*grad, i);
                rows.touch_all();
            }
            const double* r = batch.positions + 3 * i;
            for (std::size_t q = 0; q < nk; ++q) {
                const double* k = kv[q].k;
                const double phase = k[2] * r[2] + (k[0] * r[0] + k[1] * r[1]);
                cos_i[q] = std::cos(phase);
                sin_i[q] = std::sin(phase);
            }
            double* row = out + static_cast<std::size_t>(i) * width +
                          static_cast<std::size_t>(atom_species[i]) * n_species * block;
            for (int sp : present_order) {
                const double* cs = cos_sum.data() + nk * sp;
                const double* ss = sin_sum.data() + nk * sp;
                // The factor 2 accounts for the omitted -k of every pair.
                for (std::size_t q = 0; q < nk; ++q) {
                    const double scale = 2.0 * factor[q] * prefactor;
                    even[q] = scale * (cos_i[q] * cs[q] + sin_i[q] * ss[q]);
                    odd[q] = scale * (sin_i[q] * cs[q] - cos_i[q] * ss[q]);
                }
                double* dst = row + static_cast<std::size_t>(sp) * block;
                for (int l = 0; l <= max_l; ++l) {
                    // i^l of the plane-wave expansion, folded with the parity of the pair sum.
                    const double tau = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                    const double* q_l = (l % 2 == 0) ? even.data() : odd.data();
                    for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                        for (int n = 0; n < n_radial; ++n) {
                            const double* g = table.data() + (static_cast<std::size_t>(lm) * n_radial + n) * nk;
                            double sum = 0.0;
                            for (std::size_t q = 0; q < nk; ++q) sum += q_l[q] * g[q];
                            dst[static_cast<std::size_t>(lm) * n_radial + n] = tau * sum;
                        }
                    }
                }
                if constexpr (Gradients) {
                    double* strain = rows.strain();
                    if (strain == nullptr) continue;
                    // The phases k.(r_j - r_i) are unchanged by a strain (k -> (I + eps)^-T k);
                    // the volume grows by the trace, and Phi(k) follows its k:
                    // d/d eps_ab = -delta_ab value - tau_l sum_k (Q_l(k) / f(k)) k_a dPhi/dk_b.
                    const std::size_t offset = static_cast<std::size_t>(atom_species[i]) * n_species * block +
                                               static_cast<std::size_t>(sp) * block;
                    for (std::size_t q = 0; q < nk; ++q) {
                        lane_even[q] = even[q] / factor[q];
                        lane_odd[q] = odd[q] / factor[q];
                    }
                    for (int a = 0; a < 3; ++a) {
                        for (int b = 0; b < 3; ++b) {
                            double* sab = strain + static_cast<std::size_t>(3 * a + b) * width + offset;
                            const double* gb = phi_gradient.data() + static_cast<std::size_t>(b) * block * nk;
                            for (int l = 0; l <= max_l; ++l) {
                                const double tau = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                                const double* q_l = (l % 2 == 0) ? lane_even.data() : lane_odd.data();
                                for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                                    for (int n = 0; n < n_radial; ++n) {
                                        const std::size_t f = static_cast<std::size_t>(lm) * n_radial + n;
                                        const double* g = gb + f * nk;
                                        double sum = 0.0;
                                        for (std::size_t q = 0; q < nk; ++q) sum += q_l[q] * kv[q].k[a] * g[q];
                                        sab[f] -= tau * sum;
                                        if (a == b) sab[f] -= dst[f];
                                    }
                                }
                            }
                        }
                    }
                }
            }
            if constexpr (Gradients) {
                // Positions: atom j of species s enters the rows of centre i through
                // cos(k.(r_j - r_i)) (even l) and -sin(k.(r_j - r_i)) (odd l); with D = r_j - r_i,
                // d/dD_c: -2 f (4 pi / V) sin(k.D) k_c and -2 f (4 pi / V) cos(k.D) k_c. Moving j
                // adds it to j, moving i subtracts it from i (the term j = i is constant).
                const std::size_t centre_local = static_cast<std::size_t>(i - first);
                const double* ci = atom_cos.data() + centre_local * nk;
                const double* si = atom_sin.data() + centre_local * nk;
                for (std::int64_t j = first; j < last; ++j) {
                    if (call.stop_requested()) return;
                    if (j == i) continue;
                    const std::size_t local = static_cast<std::size_t>(j - first);
                    const double* cj = atom_cos.data() + local * nk;
                    const double* sj = atom_sin.data() + local * nk;
                    for (std::size_t q = 0; q < nk; ++q) {
                        const double scale = 2.0 * factor[q] * prefactor;
                        lane_even[q] = -scale * (sj[q] * ci[q] - cj[q] * si[q]);  // -scale sin(k.D)
                        lane_odd[q] = -scale * (cj[q] * ci[q] + sj[q] * si[q]);   // -scale cos(k.D)
                    }
                    for (int c = 0; c < 3; ++c) {
                        double* d = pair_block.data() + static_cast<std::size_t>(c) * block;
                        for (int l = 0; l <= max_l; ++l) {
                            const double tau = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                            const double* q_l = (l % 2 == 0) ? lane_even.data() : lane_odd.data();
                            for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                                for (int n = 0; n < n_radial; ++n) {
                                    const double* g =
                                        table.data() + (static_cast<std::size_t>(lm) * n_radial + n) * nk;
                                    double sum = 0.0;
                                    for (std::size_t q = 0; q < nk; ++q) sum += q_l[q] * kv[q].k[c] * g[q];
                                    d[static_cast<std::size_t>(lm) * n_radial + n] = tau * sum;
                                }
                            }
                        }
                    }
                    const std::size_t offset = static_cast<std::size_t>(atom_species[i]) * n_species * block +
                                               static_cast<std::size_t>(atom_species[j]) * block;
                    double* gj = rows.atom(j);
                    for (int c = 0; c < 3; ++c) {
                        double* dst = gj + static_cast<std::size_t>(c) * width + offset;
                        const double* d = pair_block.data() + static_cast<std::size_t>(c) * block;
                        for (std::size_t f = 0; f < block; ++f) dst[f] += d[f];
                    }
                    double* gi = rows.atom(i);
                    for (int c = 0; c < 3; ++c) {
                        double* dst = gi + static_cast<std::size_t>(c) * width + offset;
                        const double* d = pair_block.data() + static_cast<std::size_t>(c) * block;
                        for (std::size_t f = 0; f < block; ++f) dst[f] -= d[f];
                    }
                }
                rows.finish_row(*grad, i);
            }
        });
    });
}

}  // namespace

}  // namespace veltrane::featomic
