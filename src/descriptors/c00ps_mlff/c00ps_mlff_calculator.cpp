#include "numerics/constants.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/atomic_species_index.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/legendre_polynomials.hpp"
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

// Position of entry (i, j), i <= j, in the row-by-row upper triangle of an n x n table.
inline std::int64_t triangle_index(std::int64_t i, std::int64_t j, std::int64_t n) {
    return i * n - i * (i - 1) / 2 + (j - i);
}

void scale_block(double* block, std::int64_t size) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < size; ++i) sum += block[i] * block[i];
    if (sum > kNormFloor) {
        const double norm = std::sqrt(sum);
        for (std::int64_t i = 0; i < size; ++i) block[i] /= norm;
    }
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
        [&](double* out) { run(batch, call, method, channel, out); });
}

void C00PSMlffCalculator::run(const StructureBatch& batch, CallControl& call, AngularSum method,
                              const std::vector<std::int32_t>& channel, double* out) const {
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

    const NeighborList* list = nullptr;  // the batch's list, set when the loop starts
    auto atom_row = [&](std::int64_t a) {
        double* row = out + a * width;
        ws.neighbours.clear();
        for (std::int64_t p = list->offsets[a]; p < list->offsets[a + 1]; ++p) {
            const double d2 = list->distances_squared[p];
            if (!(d2 > kCoincident)) continue;
            const double* v = &list->vectors[3 * p];
            ws.neighbours.push_back({v[0], v[1], v[2], std::sqrt(d2), channel[list->neighbors[p]]});
        }
        const std::int64_t n_nb = static_cast<std::int64_t>(ws.neighbours.size());
        if (n_nb == 0) return;
        std::fill(ws.per_channel.begin(), ws.per_channel.end(), 0);
        for (const Neighbour& nb : ws.neighbours) ++ws.per_channel[nb.channel];

        // Basis values g_k,l[n] = j_l(z_l,n r_k / r_c) f_c(r_k) / N_l,n for the neighbour's own
        // channel; degree l of neighbour k starts at (offset_l * n_nb + k * c_l).
        ws.g.resize(static_cast<std::size_t>(functions * n_nb));
        std::int64_t offset = 0;
        for (int l = 0; l <= l_top; ++l) {
            const std::int32_t c = counts[l];
            for (std::int64_t k = 0; k < n_nb; ++k) {
                const Neighbour& nb = ws.neighbours[k];
                const double fc = cutoff_value(o.cutoff_function, nb.r, o.r_cut);
                double* g = ws.g.data() + offset * n_nb + k * c;
                for (std::int32_t n = 0; n < c; ++n) {
                    spherical_bessel_j(basis_.zeros[l][n] * nb.r / o.r_cut, l, ws.bessel.data());
                    g[n] = ws.bessel[l] * fc / basis_.normalisers[l][n];
                }
            }
            offset += c;
        }
        auto basis_values = [&](std::int64_t degree_offset, std::int64_t k, std::int32_t c) {
            return ws.g.data() + degree_offset * n_nb + k * c;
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
                ws.harmonics.resize(static_cast<std::size_t>(n_nb * (l_top + 1) * (l_top + 1)));
                for (std::int64_t k = 0; k < n_nb; ++k) {
                    const Neighbour& nb = ws.neighbours[k];
                    ws.ylm.evaluate(nb.x / nb.r, nb.y / nb.r, nb.z / nb.r,
                                    ws.harmonics.data() + k * (l_top + 1) * (l_top + 1));
                }
            }
            std::int64_t degree_offset = 0;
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
        if (o.normalize_radial && o.include_radial) scale_block(row, radial_width);
        if (o.normalize_angular && o.include_angular) scale_block(row + radial_width, angular_width);
        if (o.super_vector) {
            if (o.include_radial) {
                const double w = std::sqrt(o.radial_weight);
                for (std::int64_t e = 0; e < radial_width; ++e) row[e] *= w;
            }
            if (o.include_angular) {
                const double w = std::sqrt(o.angular_weight);
                for (std::int64_t e = radial_width; e < width; ++e) row[e] *= w;
            }
            scale_block(row, width);
        }
    };

    // Progress reset, skip-then-throw polled per centre atom (a structure begun is counted), one
    // list over the whole batch.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::whole_batch,
                                true};
    const NeighborSearch search{o.r_cut, neighbor_scheme(o.num_threads), false, true};
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        list = &task.list;
        for_each_centre(task, call, atom_row);
    });
}

}  // namespace veltrane::c00ps
