#include "numerics/constants.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/atomic_species_index.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/legendre_polynomials.hpp"
#include "numerics/normalisation_derivative.hpp"
#include "numerics/real_spherical_harmonics.hpp"
#include "numerics/spherical_bessel.hpp"

namespace veltrane::c00ps {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kEightPiSquared = 78.95683520871486;
constexpr double kSqrtFourPi = 3.544907701811032;  // 1/sqrt(4 pi) = Y_00: the l = 0 projection
// Squared distances at or below this are the atom itself (or an atom on top of it).
constexpr double kCoincident = 1e-24;
// Sums of squares at or below this count as an empty block: it is left as it is.
constexpr double kNormFloor = 1e-20;

const char* const kCountOverflow = "C00PS-MLFF feature count does not fit in 64 bits";

// Smooth cutoff f_c(r) on [0, r_c]; 0 beyond.
double cutoff_value(std::int32_t code, double r, double r_c) {
    if (r > r_c) return 0.0;
    switch (code) {
        case 0:
            return (std::cos(kPi * r / r_c) + 1.0) / 2.0;
        case 1: {
            // Cubic switch: 1 up to r_c/2, 0 at r_c, continuous first derivative.
            const double w = 4.0 * r / r_c - 3.0;
            if (w < -1.0) return 1.0;
            if (w < 1.0) return (w * w * w - 3.0 * w + 2.0) / 4.0;
            return 0.0;
        }
        case 2:
        case 3: {
            // 1 inside r_i, then a polynomial in r^2 that meets 1 at r_i and 0 at r_c with
            // vanishing slope at both ends; code 3 damps it further by 1 / (1 + (r/2)^7).
            const double r_i = r_c > 0.5 ? r_c - 0.5 : r_c / 2.0;
            double f = 1.0;
            if (r > r_i) {
                const double rc2 = r_c * r_c, ri2 = r_i * r_i, r2 = r * r;
                const double span = rc2 - ri2;
                f = (2.0 * r2 + rc2 - 3.0 * ri2) * ((rc2 - r2) * (rc2 - r2)) / (span * span * span);
            }
            if (code == 3) f = f / (1.0 + std::pow(r / 2.0, 7.0));
            return f;
        }
        default:
            throw std::invalid_argument("unknown C00PS-MLFF cutoff function");
    }
}

// d f_c / dr of cutoff_value (0 beyond r_c and on the flat parts).
double cutoff_derivative(std::int32_t code, double r, double r_c) {
    if (r > r_c) return 0.0;
    switch (code) {
        case 0:
            return -0.5 * (kPi / r_c) * std::sin(kPi * r / r_c);
        case 1: {
            // d/dr (w^3 - 3w + 2)/4 with dw/dr = 4/r_c.
            const double w = 4.0 * r / r_c - 3.0;
            if (w < -1.0 || w >= 1.0) return 0.0;
            return 3.0 * (w * w - 1.0) / r_c;
        }
        case 2:
        case 3: {
            const double r_i = r_c > 0.5 ? r_c - 0.5 : r_c / 2.0;
            double f = 1.0, df = 0.0;
            if (r > r_i) {
                // f = P Q^2 / span^3 with P = 2r^2 + r_c^2 - 3r_i^2, Q = r_c^2 - r^2:
                // f' = (4r Q^2 - 4r P Q) / span^3 = 12 r Q (r_i^2 - r^2) / span^3.
                const double rc2 = r_c * r_c, ri2 = r_i * r_i, r2 = r * r;
                const double span = rc2 - ri2;
                const double span3 = span * span * span;
                f = (2.0 * r2 + rc2 - 3.0 * ri2) * ((rc2 - r2) * (rc2 - r2)) / span3;
                df = 12.0 * r * (rc2 - r2) * (ri2 - r2) / span3;
            }
            if (code == 3) {
                const double damp = 1.0 + std::pow(r / 2.0, 7.0);
                const double ddamp = 3.5 * std::pow(r / 2.0, 6.0);
                return df / damp - f * ddamp / (damp * damp);
            }
            return df;
        }
        default:
            throw std::invalid_argument("unknown C00PS-MLFF cutoff function");
    }
}

// Position of entry (i, j), i <= j, in the row-by-row upper triangle of an n x n table.
inline std::int64_t triangle_index(std::int64_t i, std::int64_t j, std::int64_t n) {
    return i * n - i * (i - 1) / 2 + (j - i);
}

// Scales the block to unit length; returns the norm it divided by, or 0 when it was left alone.
double scale_block(double* block, std::int64_t size) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < size; ++i) sum += block[i] * block[i];
    if (sum > kNormFloor) {
        const double norm = std::sqrt(sum);
        for (std::int64_t i = 0; i < size; ++i) block[i] /= norm;
        return norm;
    }
    return 0.0;
}

// One neighbour of the centre atom.
struct Neighbour {
    double x, y, z;  // image minus centre, Angstrom
    double r;
    std::int32_t channel;
};

// Scratch of one compute call, reused for every atom.
struct Workspace {
    std::vector<Neighbour> neighbours;
    std::vector<double> g;         // basis values, degree blocks of neighbours x c_l
    std::vector<double> harmonics; // (L+1)^2 per neighbour (addition theorem)
    std::vector<double> coefficients;
    std::vector<double> self;
    std::vector<double> legendre;
    std::vector<double> bessel;
    std::vector<std::int64_t> per_channel;  // neighbours of each channel
    RealSolidHarmonics ylm;
    // Derivatives only: d g / dr (layout of g), the harmonics' gradients (layout of harmonics),
    // every degree's coefficients C (degree after degree), the row before the super-vector
    // scaling, and per neighbour: sum_m Y_m C[J][m], sum_m dY_m/dv_c C[J][m], the products
    // T_c[q][J] and the neighbour's derivative of the row (3 x width).
    std::vector<double> dg, harmonics_gradient, all_coefficients, staged, a, b, t, pair;
    std::vector<double> bessel_one, dy;
    std::vector<std::int64_t> atoms;  // batch index of each neighbour
};

}  // namespace

C00PSMlffCalculator::C00PSMlffCalculator(const C00PSMlffOptions& options)
    : Calculator("C00PS-MLFF calculator is closed", CloseCheck::under_lock), options_(options) {
    validate_options(options_);
    basis_ = build_radial_basis(options_.n_radial, options_.l_max, options_.r_cut);
    const std::int64_t s = static_cast<std::int64_t>(options_.species.size());
    std::int64_t count = 0;
    if (options_.include_radial) count = checked_mul<std::int64_t>(s, basis_.radial_counts[0], kCountOverflow);
    if (options_.include_angular) {
        for (std::int32_t c : basis_.radial_counts) {
            const std::int64_t n = checked_mul<std::int64_t>(s, c, kCountOverflow);
            const std::int64_t tri = checked_mul<std::int64_t>(n, checked_add<std::int64_t>(n, 1, kCountOverflow),
                                                               kCountOverflow) / 2;
            count = checked_add(count, tri, kCountOverflow);
        }
    }
    feature_count_ = count;
}

ResultBuffer C00PSMlffCalculator::compute(const StructureBatch& batch, CallControl& call, AngularSum method) {
    std::vector<std::int32_t> channel;  // species channel of every batch atom
    return locked_plan_then_run(
        [&] {
            channel = calculator_batch_species(batch, options_.species);
            return ResultShape{batch.n_atoms, feature_count_};
        },
        [&](double* out) { run<false>(batch, call, method, channel, out, nullptr); });
}

GradientResult C00PSMlffCalculator::compute_gradients(const StructureBatch& batch, CallControl& call, bool strain) {
    std::vector<std::int32_t> channel;
    return locked_plan_then_run_gradients(
        strain,
        [&] {
            channel = calculator_batch_species(batch, options_.species);
            return ResultShape{batch.n_atoms, feature_count_};
        },
        [&](GradientResult& out) {
            run<true>(batch, call, AngularSum::addition_theorem, channel, out.values().data(), &out);
        });
}

template <bool Gradients>
void C00PSMlffCalculator::run(const StructureBatch& batch, CallControl& call, AngularSum method,
                              const std::vector<std::int32_t>& channel, double* out, GradientResult* grad) const {
    const std::int64_t width = feature_count_;
    const C00PSMlffOptions& o = options_;
    const std::int64_t n_species = static_cast<std::int64_t>(o.species.size());
    const int l_top = o.include_angular ? static_cast<int>(o.l_max) : 0;
    const std::vector<std::int32_t>& counts = basis_.radial_counts;
    const std::int64_t radial_width = o.include_radial ? n_species * counts[0] : 0;
    std::int64_t functions = 0;  // basis values per neighbour over all degrees in use
    std::int64_t widest = 0;     // largest S c_l
    for (int l = 0; l <= l_top; ++l) {
        functions += counts[l];
        widest = std::max<std::int64_t>(widest, n_species * counts[l]);
    }

    Workspace ws;
    ws.ylm.set_degree(l_top);
    ws.legendre.assign(static_cast<std::size_t>(l_top) + 1, 0.0);
    ws.bessel.assign(static_cast<std::size_t>(l_top) + 1, 0.0);
    ws.coefficients.assign(static_cast<std::size_t>(widest) * (2 * l_top + 1), 0.0);
    ws.self.assign(static_cast<std::size_t>(widest * (widest + 1) / 2), 0.0);
    ws.per_channel.assign(static_cast<std::size_t>(n_species), 0);
    RowGradients rows;
    std::int64_t coefficient_total = 0;  // sum over degrees of S c_l (2l + 1)
    if constexpr (Gradients) {
        for (int l = 0; l <= l_top; ++l) coefficient_total += n_species * counts[l] * (2 * l + 1);
        ws.all_coefficients.assign(static_cast<std::size_t>(coefficient_total), 0.0);
        ws.staged.assign(static_cast<std::size_t>(width), 0.0);
        ws.a.assign(static_cast<std::size_t>(widest), 0.0);
        ws.b.assign(static_cast<std::size_t>(3 * widest), 0.0);
        std::int64_t widest_count = 0;
        for (int l = 0; l <= l_top; ++l) widest_count = std::max<std::int64_t>(widest_count, counts[l]);
        ws.t.assign(static_cast<std::size_t>(3 * widest_count * widest), 0.0);
        ws.pair.assign(static_cast<std::size_t>(checked_mul<std::int64_t>(3, width, kCountOverflow)), 0.0);
        ws.bessel_one.assign(2, 0.0);
        ws.dy.assign(static_cast<std::size_t>(3 * (2 * l_top + 1)), 0.0);
    }

    const NeighborList* list = nullptr;  // the batch's list, set when the loop starts
    auto atom_row = [&](std::int64_t a) {
        double* row = out + a * width;
        ws.neighbours.clear();
        if constexpr (Gradients) ws.atoms.clear();
        for (std::int64_t p = list->offsets[a]; p < list->offsets[a + 1]; ++p) {
            const double d2 = list->distances_squared[p];
            if (!(d2 > kCoincident)) continue;
            const double* v = &list->vectors[3 * p];
            ws.neighbours.push_back({v[0], v[1], v[2], std::sqrt(d2), channel[list->neighbors[p]]});
            if constexpr (Gradients) ws.atoms.push_back(list->neighbors[p]);
        }
        const std::int64_t n_nb = static_cast<std::int64_t>(ws.neighbours.size());
        if constexpr (Gradients) {
            // The centre and every atom with an image inside the cutoff.
            rows.begin_row(*grad, a);
            rows.atom(a);
            for (std::int64_t p = list->offsets[a]; p < list->offsets[a + 1]; ++p) rows.atom(list->neighbors[p]);
            if (n_nb == 0) rows.finish_row(*grad, a);
        }
        if (n_nb == 0) return;
        std::fill(ws.per_channel.begin(), ws.per_channel.end(), 0);
        for (const Neighbour& nb : ws.neighbours) ++ws.per_channel[nb.channel];

        // Basis values g_k,l[n] = j_l(z_l,n r_k / r_c) f_c(r_k) / N_l,n for the neighbour's own
        // channel; degree l of neighbour k starts at (offset_l * n_nb + k * c_l).
        ws.g.resize(static_cast<std::size_t>(functions * n_nb));
        if constexpr (Gradients) ws.dg.resize(static_cast<std::size_t>(functions * n_nb));
        std::int64_t offset = 0;
        for (int l = 0; l <= l_top; ++l) {
            const std::int32_t c = counts[l];
            for (std::int64_t k = 0; k < n_nb; ++k) {
                const Neighbour& nb = ws.neighbours[k];
                const double fc = cutoff_value(o.cutoff_function, nb.r, o.r_cut);
                double* g = ws.g.data() + offset * n_nb + k * c;
                [[maybe_unused]] double fc_prime = 0.0;
                if constexpr (Gradients) fc_prime = cutoff_derivative(o.cutoff_function, nb.r, o.r_cut);
                for (std::int32_t n = 0; n < c; ++n) {
                    const double x = basis_.zeros[l][n] * nb.r / o.r_cut;
                    spherical_bessel_j(x, l, ws.bessel.data());
                    g[n] = ws.bessel[l] * fc / basis_.normalisers[l][n];
                    if constexpr (Gradients) {
                        // j_0' = -j_1; j_l' = j_(l-1) - (l+1) j_l / x.
                        double jp;
                        if (l == 0) {
                            spherical_bessel_j(x, 1, ws.bessel_one.data());
                            jp = -ws.bessel_one[1];
                        } else {
                            jp = ws.bessel[l - 1] - (l + 1.0) * ws.bessel[l] / x;
                        }
                        ws.dg[offset * n_nb + k * c + n] =
                            (basis_.zeros[l][n] / o.r_cut * jp * fc + ws.bessel[l] * fc_prime) /
                            basis_.normalisers[l][n];
                    }
                }
            }
            offset += c;
        }
        auto basis_values = [&](std::int64_t degree_offset, std::int64_t k, std::int32_t c) {
            return ws.g.data() + degree_offset * n_nb + k * c;
        };

        // Derivative of the raw row (before any scaling) with respect to the vector v of
        // neighbour k, into ws.pair (3 x width), once the row's coefficients are complete.
        // Neighbour k (channel s) adds g_k[q] Y_m(u_k) to C[s c + q][m], so with
        // a[J] = sum_m Y_m C[J][m] and b_c[J] = sum_m (dY_m/dv_c) C[J][m] the derivative of
        // sum_m C[I][m] C[J][m] is T_c[I - s c][J] (I of channel s) + T_c[J - s c][I] (J of
        // channel s), T_c[q][J] = g'[q] u_c a[J] + g[q] b_c[J]; the self term
        // sum_k g_k[q1] g_k[q2] has u_c (g'[q1] g[q2] + g[q1] g'[q2]).
        [[maybe_unused]] auto neighbour_derivative = [&](std::int64_t k) {
            const Neighbour& nb = ws.neighbours[k];
            const double u[3] = {nb.x / nb.r, nb.y / nb.r, nb.z / nb.r};
            double* d = ws.pair.data();
            std::fill(ws.pair.begin(), ws.pair.end(), 0.0);
            const std::int64_t s = nb.channel;
            if (o.include_radial) {
                const std::int32_t c = counts[0];
                const double* dg = ws.dg.data() + k * c;
                for (int dir = 0; dir < 3; ++dir) {
                    double* target = d + dir * width + s * c;
                    for (std::int32_t n = 0; n < c; ++n) target[n] = dg[n] * u[dir] / kSqrtFourPi;
                }
            }
            if (!o.include_angular) return;
            const std::int64_t stride = (l_top + 1) * (l_top + 1);
            const double* y_all = ws.harmonics.data() + k * stride;
            const double* gh = ws.harmonics_gradient.data() + 3 * k * stride;
            std::int64_t degree_offset = 0, coefficient_offset = 0, out_offset = radial_width;
            for (int l = 0; l <= l_top; ++l) {
                const std::int32_t c = counts[l];
                const std::int64_t n = n_species * c;
                const int orders = 2 * l + 1;
                const double pref = std::sqrt(kEightPiSquared / (2.0 * l + 1.0));
                const double h = (2.0 * l + 1.0) / kFourPi;
                const double* coef = ws.all_coefficients.data() + coefficient_offset;
                const double* y = y_all + l * l;
                const double* g = basis_values(degree_offset, k, c);
                const double* dg = ws.dg.data() + degree_offset * n_nb + k * c;
                // d Y_lm(v / r) / d v_c = (dS_lm/dx_c(u) - l S_lm(u) u_c) / r for the solid harmonic S.
                double* dy = ws.dy.data();
                for (int dir = 0; dir < 3; ++dir) {
                    for (int m = 0; m < orders; ++m) {
                        dy[dir * orders + m] = (gh[dir * stride + l * l + m] - l * y[m] * u[dir]) / nb.r;
                    }
                }
                double* av = ws.a.data();
                double* bv = ws.b.data();
                for (std::int64_t j = 0; j < n; ++j) {
                    const double* cj = coef + j * orders;
                    double sa = 0.0, s0 = 0.0, s1 = 0.0, s2 = 0.0;
                    for (int m = 0; m < orders; ++m) {
                        sa += y[m] * cj[m];
                        s0 += dy[m] * cj[m];
                        s1 += dy[orders + m] * cj[m];
                        s2 += dy[2 * orders + m] * cj[m];
                    }
                    av[j] = sa;
                    bv[j] = s0;
                    bv[n + j] = s1;
                    bv[2 * n + j] = s2;
                }
                double* tv = ws.t.data();  // [dir][q][J]
                for (int dir = 0; dir < 3; ++dir) {
                    for (std::int32_t q = 0; q < c; ++q) {
                        double* tq = tv + (dir * c + q) * n;
                        const double* bd = bv + dir * n;
                        const double gu = dg[q] * u[dir], gq = g[q];
                        for (std::int64_t j = 0; j < n; ++j) tq[j] = gu * av[j] + gq * bd[j];
                    }
                }
                const std::int64_t base = s * c;
                const bool exclude = o.exclude_self_interaction;
                const bool lone = exclude && ws.per_channel[s] == 1;  // its own block is exactly 0
                for (int dir = 0; dir < 3; ++dir) {
                    double* target = d + dir * width + out_offset;
                    const double* td = tv + dir * c * n;
                    // Rows I before the channel's block: only columns J inside it.
                    for (std::int64_t i = 0; i < base; ++i) {
                        double* t_row = target + triangle_index(i, base, n);
                        for (std::int32_t qj = 0; qj < c; ++qj) t_row[qj] = pref * td[qj * n + i];
                    }
                    // Rows I inside the block: every column J >= I.
                    for (std::int32_t qi = 0; qi < c; ++qi) {
                        const std::int64_t i = base + qi;
                        double* t_row = target + triangle_index(i, i, n) - i;  // t_row[j], j >= i
                        const double* ti = td + qi * n;
                        for (std::int32_t qj = qi; qj < c; ++qj) {
                            const std::int64_t j = base + qj;
                            if (lone) {
                                t_row[j] = 0.0;
                                continue;
                            }
                            double value = ti[j] + td[qj * n + i];
                            if (exclude) value -= h * (u[dir] * (dg[qi] * g[qj] + g[qi] * dg[qj]));
                            t_row[j] = pref * value;
                        }
                        for (std::int64_t j = base + c; j < n; ++j) t_row[j] = pref * ti[j];
                    }
                }
                out_offset += n * (n + 1) / 2;
                degree_offset += c;
                coefficient_offset += n * orders;
            }
        };

        if (o.include_radial) {
            const std::int32_t c = counts[0];
            for (std::int64_t k = 0; k < n_nb; ++k) {
                const double* g = basis_values(0, k, c);
                double* block = row + ws.neighbours[k].channel * c;
                for (std::int32_t n = 0; n < c; ++n) block[n] += g[n] / kSqrtFourPi;
            }
        }

        if (o.include_angular) {
            double* angular = row + radial_width;
            if (method == AngularSum::addition_theorem) {
                const std::int64_t stride = (l_top + 1) * (l_top + 1);
                ws.harmonics.resize(static_cast<std::size_t>(n_nb * stride));
                if constexpr (Gradients) ws.harmonics_gradient.resize(static_cast<std::size_t>(3 * n_nb * stride));
                for (std::int64_t k = 0; k < n_nb; ++k) {
                    const Neighbour& nb = ws.neighbours[k];
                    if constexpr (Gradients) {
                        // Same bits as evaluate(); gradients of the solid harmonics at the unit vector.
                        double* gh = ws.harmonics_gradient.data() + 3 * k * stride;
                        ws.ylm.evaluate_with_gradient(nb.x / nb.r, nb.y / nb.r, nb.z / nb.r,
                                                      ws.harmonics.data() + k * stride, gh, gh + stride,
                                                      gh + 2 * stride);
                    } else {
                        ws.ylm.evaluate(nb.x / nb.r, nb.y / nb.r, nb.z / nb.r, ws.harmonics.data() + k * stride);
                    }
                }
            }
            std::int64_t degree_offset = 0;
            [[maybe_unused]] std::int64_t coefficient_offset = 0;
            for (int l = 0; l <= l_top; ++l) {
                const std::int32_t c = counts[l];
                const std::int64_t n = n_species * c;
                const double pref = std::sqrt(kEightPiSquared / (2.0 * l + 1.0));
                const double h = (2.0 * l + 1.0) / kFourPi;
                if (method == AngularSum::addition_theorem) {
                    // C[I][m] = sum_k g_k[I] Y_lm(u_k); then sum_(k1,k2) g g h P_l = sum_m C C.
                    const int orders = 2 * l + 1;
                    double* coef = ws.coefficients.data();
                    std::fill(coef, coef + n * orders, 0.0);
                    const std::int64_t stride = (l_top + 1) * (l_top + 1);
                    for (std::int64_t k = 0; k < n_nb; ++k) {
                        const double* g = basis_values(degree_offset, k, c);
                        const double* y = ws.harmonics.data() + k * stride + l * l;
                        double* target = coef + ws.neighbours[k].channel * c * orders;
                        for (std::int32_t q = 0; q < c; ++q) {
                            for (int m = 0; m < orders; ++m) target[q * orders + m] += g[q] * y[m];
                        }
                    }
                    if constexpr (Gradients) {
                        std::copy(coef, coef + n * orders, ws.all_coefficients.data() + coefficient_offset);
                        coefficient_offset += n * orders;
                    }
                    double* self = ws.self.data();
                    const bool exclude = o.exclude_self_interaction;
                    if (exclude) {
                        // The k1 = k2 terms, P_l(1) = 1, only within one channel's block.
                        std::fill(self, self + n * (n + 1) / 2, 0.0);
                        for (std::int64_t k = 0; k < n_nb; ++k) {
                            const double* g = basis_values(degree_offset, k, c);
                            const std::int64_t base = ws.neighbours[k].channel * c;
                            for (std::int32_t q1 = 0; q1 < c; ++q1) {
                                double* t = self + triangle_index(base + q1, base + q1, n);
                                for (std::int32_t q2 = q1; q2 < c; ++q2) t[q2 - q1] += g[q1] * g[q2];
                            }
                        }
                    }
                    std::int64_t idx = 0;
                    for (std::int64_t i = 0; i < n; ++i) {
                        const double* ci = coef + i * orders;
                        // Without self terms a channel seen by a single neighbour has no pair
                        // in its own block: exactly zero, where subtracting the self term
                        // would leave rounding noise.
                        const std::int64_t lone_end =
                            exclude && ws.per_channel[i / c] == 1 ? (i / c + 1) * c : i;
                        for (std::int64_t j = i; j < n; ++j, ++idx) {
                            if (j < lone_end) {
                                angular[idx] = 0.0;
                                continue;
                            }
                            const double* cj = coef + j * orders;
                            double dot = 0.0;
                            for (int m = 0; m < orders; ++m) dot += ci[m] * cj[m];
                            if (exclude) dot -= h * self[idx];
                            angular[idx] = pref * dot;
                        }
                    }
                } else {
                    // Literal double sum, k1 outer and k2 inner for every entry.
                    for (std::int64_t k1 = 0; k1 < n_nb; ++k1) {
                        const Neighbour& a1 = ws.neighbours[k1];
                        const double* g1 = basis_values(degree_offset, k1, c);
                        for (std::int64_t k2 = 0; k2 < n_nb; ++k2) {
                            if (k1 == k2 && o.exclude_self_interaction) continue;
                            const Neighbour& a2 = ws.neighbours[k2];
                            const double dot = (a1.x * a2.x + a1.y * a2.y) + a1.z * a2.z;
                            const double cos_t = std::clamp(dot / (a1.r * a2.r), -1.0, 1.0);
                            legendre_polynomials(cos_t, l, ws.legendre.data());
                            const double p = ws.legendre[l];
                            const double* g2 = basis_values(degree_offset, k2, c);
                            const std::int64_t b1 = a1.channel * c, b2 = a2.channel * c;
                            for (std::int32_t q1 = 0; q1 < c; ++q1) {
                                for (std::int32_t q2 = 0; q2 < c; ++q2) {
                                    const std::int64_t i = b1 + q1, j = b2 + q2;
                                    if (i > j) continue;
                                    angular[triangle_index(i, j, n)] += g2[q2] * g1[q1] * h * p;
                                }
                            }
                        }
                    }
                    const std::int64_t size = n * (n + 1) / 2;
                    for (std::int64_t e = 0; e < size; ++e) angular[e] = pref * angular[e];
                }
                angular += n * (n + 1) / 2;
                degree_offset += c;
            }
        }

        const std::int64_t angular_width = width - radial_width;
        double radial_norm = 0.0, angular_norm = 0.0, row_norm = 0.0;  // 0: left as it was
        if (o.normalize_radial && o.include_radial) radial_norm = scale_block(row, radial_width);
        if (o.normalize_angular && o.include_angular) angular_norm = scale_block(row + radial_width, angular_width);
        if constexpr (Gradients) std::copy(row, row + width, ws.staged.data());
        if (o.super_vector) {
            if (o.include_radial) {
                const double w = std::sqrt(o.radial_weight);
                for (std::int64_t e = 0; e < radial_width; ++e) row[e] *= w;
            }
            if (o.include_angular) {
                const double w = std::sqrt(o.angular_weight);
                for (std::int64_t e = radial_width; e < width; ++e) row[e] *= w;
            }
            row_norm = scale_block(row, width);
        }
        if constexpr (Gradients) {
            for (std::int64_t k = 0; k < n_nb; ++k) {
                if (call.stop_requested()) return;
                neighbour_derivative(k);
                double* d = ws.pair.data();
                if (radial_norm > 0.0) unit_length_derivative(ws.staged.data(), radial_norm, radial_width, d, width);
                if (angular_norm > 0.0) {
                    unit_length_derivative(ws.staged.data() + radial_width, angular_norm, angular_width, d + radial_width,
                                   width);
                }
                if (o.super_vector) {
                    const double wr = std::sqrt(o.radial_weight), wa = std::sqrt(o.angular_weight);
                    for (int c = 0; c < 3; ++c) {
                        double* dc = d + c * width;
                        for (std::int64_t e = 0; e < radial_width; ++e) dc[e] *= wr;
                        for (std::int64_t e = radial_width; e < width; ++e) dc[e] *= wa;
                    }
                    if (row_norm > 0.0) unit_length_derivative(row, row_norm, width, d, width);
                }
                const Neighbour& nb = ws.neighbours[k];
                const double v[3] = {nb.x, nb.y, nb.z};
                rows.add_to_neighbour(a, ws.atoms[k], v, 0, width, d);
            }
            rows.finish_centre(a);  // every term of a row is a pair term
            rows.finish_row(*grad, a);
        }
    };

    // Progress reset, skip-then-throw polled per centre atom (a structure begun is counted), one
    // list over the whole batch.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::whole_batch,
                                true};
    const NeighborSearch search{o.r_cut, neighbor_scheme(o.num_threads), false, true};
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        list = &task.list;
        if constexpr (Gradients) rows.start_structure(task.first, task.count, width);
        for_each_centre(task, call, atom_row);
    });
}

}  // namespace veltrane::c00ps
