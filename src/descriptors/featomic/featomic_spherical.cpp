#include "descriptors/featomic/featomic_spherical.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "descriptors/featomic/featomic_harmonics.hpp"
#include "descriptors/featomic/featomic_lode.hpp"
#include "core/atomic_species_index.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/featomic/gto_radial_basis.hpp"
#include "descriptors/featomic/gto_radial_table.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"

namespace veltrane::featomic {

namespace {

const char* const kSizeOverflow = "Featomic feature count overflows";

// c[s][lm][n] += R[l][n] y[lm] for one neighbour of species block `cs` (built for the baseline
// instruction set and AVX2; both give the same bits).
VELTRANE_AVX2_CLONES
void accumulate_neighbour(double* cs, const double* radial, const double* y, int max_l, int n) {
    for (int l = 0; l <= max_l; ++l) {
        const double* rl = radial + static_cast<std::size_t>(l) * n;
        for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
            const double yv = y[lm];
            double* dst = cs + static_cast<std::size_t>(lm) * n;
            for (int k = 0; k < n; ++k) dst[k] += rl[k] * yv;
        }
    }
}

// out[n1][n2] = scale * sum_{m=-l..l} c1[lm][n1] c2[lm][n2], m ascending.
VELTRANE_AVX2_CLONES
void power_block(const double* c1, const double* c2, int l, int n, double scale, double* acc,
                 double* out) {
    for (int n1 = 0; n1 < n; ++n1) {
        for (int k = 0; k < n; ++k) acc[k] = 0.0;
        for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
            const double a = c1[static_cast<std::size_t>(lm) * n + n1];
            const double* b = c2 + static_cast<std::size_t>(lm) * n;
            for (int k = 0; k < n; ++k) acc[k] += a * b[k];
        }
        double* row = out + static_cast<std::size_t>(n1) * n;
        for (int k = 0; k < n; ++k) row[k] = scale * acc[k];
    }
}

// A square n x n block plus its transpose, in place.
void add_transpose(double* block, int n, double* scratch) {
    const std::size_t size = static_cast<std::size_t>(n) * n;
    std::copy(block, block + size, scratch);
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) block[a * n + b] = scratch[a * n + b] + scratch[b * n + a];
    }
}

// Derivative of one neighbour's contribution F_ln(r) Y_lm(v/r) with respect to v:
// d[c][lm][n] = F'_ln u_c Y_lm + F_ln dY_lm/dv_c (F = f_c R and F' its r-derivative, [l][n];
// dy[c][lm]; u = v / r).
VELTRANE_AVX2_CLONES
void neighbour_derivative(const double* radial, const double* dradial, const double* y, const double* dy,
                          const double* u, int max_l, int n, double* d) {
    const int lm_count = (max_l + 1) * (max_l + 1);
    for (int c = 0; c < 3; ++c) {
        const double* dyc = dy + c * lm_count;
        double* dc = d + static_cast<std::size_t>(c) * lm_count * n;
        for (int l = 0; l <= max_l; ++l) {
            const double* rl = radial + static_cast<std::size_t>(l) * n;
            const double* drl = dradial + static_cast<std::size_t>(l) * n;
            for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                const double along = u[c] * y[lm];
                const double across = dyc[lm];
                double* dst = dc + static_cast<std::size_t>(lm) * n;
                for (int k = 0; k < n; ++k) dst[k] = drl[k] * along + rl[k] * across;
            }
        }
    }
}

}  // namespace

std::int64_t plan_featomic_spherical(const FeatomicParameters& p, std::int32_t kind) {
    validate_featomic_parameters(p);
    if (p.species.empty()) throw std::invalid_argument("species must not be empty");
    const std::int64_t n = static_cast<std::int64_t>(p.species.size());
    const std::int64_t radial = std::int64_t{p.max_radial} + 1;
    const std::int64_t degrees = std::int64_t{p.max_angular} + 1;
    if (kind == power_spectrum) {
        const std::int64_t pairs = checked_mul(n, n + 1, kSizeOverflow) / 2;
        return checked_mul(checked_mul(checked_mul(n, pairs, kSizeOverflow), degrees, kSizeOverflow),
                           checked_mul(radial, radial, kSizeOverflow), kSizeOverflow);
    }
    if (kind == radial_spectrum) return checked_mul(checked_mul(n, n, kSizeOverflow), radial, kSizeOverflow);
    return checked_mul(checked_mul(checked_mul(n, n, kSizeOverflow),
                                   checked_mul(degrees, degrees, kSizeOverflow), kSizeOverflow),
                       radial, kSizeOverflow);
}

namespace {

// The density expansion and its spectra once the checks have passed; with a gradient result,
// their derivatives too (same pair loop).
template <bool Gradients>
void run_featomic_density(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t kind,
                          const std::vector<std::int32_t>& atom_species, std::int64_t width, double* out,
                          CallControl& call, GradientResult* grad);

// The plan's checks, then the species check; the shape of the rows.
ResultShape plan_rows(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t kind,
                      std::vector<std::int32_t>& atom_species, std::int64_t& width) {
    width = plan_featomic_spherical(p, kind);
    checked_result_bytes({batch.n_atoms, width});  // the array's size, before the species check
    atom_species = batch_species_positions(batch, p.species);
    return ResultShape{batch.n_atoms, width};
}

}  // namespace

ResultBuffer compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& p,
                                        std::int32_t kind, CallControl& call) {
    std::vector<std::int32_t> atom_species;  // species position of every batch atom
    std::int64_t width = 0;
    return plan_then_run([&] { return plan_rows(batch, p, kind, atom_species, width); },
                         [&](double* out) {
                             if (kind == lode_expansion) {
                                 run_featomic_lode(batch, p, atom_species, out, call);
                             } else {
                                 run_featomic_density<false>(batch, p, kind, atom_species, width, out, call,
                                                             nullptr);
                             }
                         });
}

GradientResult compute_featomic_spherical_gradients(const StructureBatch& batch, const FeatomicParameters& p,
                                                    std::int32_t kind, CallControl& call, bool strain) {
    std::vector<std::int32_t> atom_species;
    std::int64_t width = 0;
    return plan_then_run_gradients(
        strain, [&] { return plan_rows(batch, p, kind, atom_species, width); },
        [&](GradientResult& out) {
            if (kind == lode_expansion) {
                run_featomic_lode_gradients(batch, p, atom_species, out, call);
            } else {
                run_featomic_density<true>(batch, p, kind, atom_species, width, out.values().data(), call, &out);
            }
        });
}

namespace {

template <bool Gradients>
void run_featomic_density(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t kind,
                          const std::vector<std::int32_t>& atom_species, std::int64_t width, double* out,
                          CallControl& call, GradientResult* grad) {
    // Progress reset, skip-then-throw polled per centre atom (a structure begun is counted), one
    // list over the whole batch. The reset and the neighbour search come before the bases, so a
    // cell or cancellation error is reported before a basis error, and the progress total is the
    // batch's even then.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::none, true};
    const NeighborSearch search{p.cutoff, neighbor_scheme(p.num_threads), false, true};
    start_structure_work(batch, call, policy);
    NeighborList list;
    build_neighbor_list(list, batch, &call.control(), search);

    FeatomicThreadCache& cache = featomic_thread_cache();
    const std::vector<GtoRadialBasis>& bases =
        cache.expansion_bases.fetch(p.max_radial, p.max_angular, p.cutoff);

    // The radial spectrum needs l = 0 only (the cached bases still span max_angular).
    const int max_l = kind == radial_spectrum ? 0 : p.max_angular;
    const int n_radial = p.max_radial + 1;
    const int n_species = static_cast<int>(p.species.size());
    const int lm_count = (max_l + 1) * (max_l + 1);
    const std::size_t block = static_cast<std::size_t>(lm_count) * n_radial;  // one species

    // Radial values (times f_c) depend on the distance alone; crystals repeat distances exactly,
    // so they are memoised per thread under everything they depend on.
    // With derivatives a row holds the values, then their d/dr (a separate memo identity).
    const std::size_t radial_width = static_cast<std::size_t>(max_l + 1) * n_radial;
    RadialMemo& memo = cache.expansion_radial;
    memo.retag(Gradients ? 2 : 0,
               {static_cast<double>(n_radial), static_cast<double>(max_l), p.cutoff, p.density_width},
               Gradients ? 2 * radial_width : radial_width);

    FeatomicHarmonics harmonics(max_l);
    std::vector<double> y(static_cast<std::size_t>(lm_count));
    std::vector<double> scratch(Gradients ? 2 * radial_width : radial_width);
    std::vector<double> coefficients(block * n_species);
    std::vector<double> acc(static_cast<std::size_t>(n_radial));
    std::vector<double> weight(static_cast<std::size_t>(max_l + 1));
    for (int l = 0; l <= max_l; ++l) weight[l] = (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * l + 1.0);

    GtoRadialIntegrator integrator(bases, max_l + 1, p.density_width);
    // Fresh distances read the per-thread tables of the raw radial functions (built once per
    // basis and width; the centre's own r = 0 term and a basis whose table could not be verified
    // are evaluated directly).
    GtoRadialTable& table = *cache.expansion_table;
    table.prepare(integrator, n_radial, max_l + 1, p.cutoff, p.density_width, Gradients);
    std::vector<double> raw(radial_width), direct(Gradients ? radial_width : 0);
    auto fill_radial = [&](double r, double fc, double* row) {
        const bool tabulated = r > 0.0 && table.ready();
        if (tabulated) {
            table.evaluate(integrator, r, raw.data(), row);
        }
        if constexpr (Gradients) {
            // (f_c R)' = f_c' R + f_c R', next to f_c R.
            double* derivative = row + radial_width;
            if (tabulated && table.derivative_ready()) {
                table.evaluate_derivative(integrator, r, raw.data(), derivative);
            } else if (tabulated) {
                integrator.evaluate_with_derivative(r, direct.data(), derivative);
            } else {
                integrator.evaluate_with_derivative(r, row, derivative);
            }
            const double dfc = featomic_cutoff_derivative(r, p.cutoff);
            for (std::size_t k = 0; k < radial_width; ++k) derivative[k] = dfc * row[k] + fc * derivative[k];
        } else if (!tabulated) {
            integrator.evaluate(r, row);
        }
        for (std::size_t k = 0; k < radial_width; ++k) row[k] *= fc;
    };

    // Derivative pass only: per pair, the harmonics' derivatives d Y / d v (3 x lm) and the
    // derivative of its contribution to its species block, d[c][lm][n] (3 x block). The power
    // spectrum is quadratic in the coefficients, so their derivatives are gathered first, per
    // atom (the images of one atom summed; the centre gets minus every pair's) and for the strain
    // (sum over pairs of d[a] v[b], 9 x block), then contracted once the coefficients are complete.
    RowGradients rows;
    std::vector<double> dy, contribution;
    std::vector<std::int64_t> slot_of;      // power spectrum: slot of each atom of the structure, -1 unused
    std::vector<std::int64_t> slot_atoms;   // the atoms of the slots (batch indices)
    std::vector<double> atom_coefficients;  // per slot, 3 x block: d c[s_atom] / d r_atom (not the centre)
    std::vector<double> strain_coefficients;  // 9 x block: d c[s] / d eps_ab of species block s
    std::vector<double> transposed, pair_scratch;
    std::vector<char> present;
    const std::size_t square = static_cast<std::size_t>(n_radial) * n_radial;
    const std::size_t pair_width = static_cast<std::size_t>(max_l + 1) * square;
    const std::size_t species_pairs = static_cast<std::size_t>(n_species) * (n_species + 1) / 2;
    if constexpr (Gradients) {
        dy.resize(3 * static_cast<std::size_t>(lm_count));
        contribution.resize(3 * block);
        if (kind == power_spectrum) {
            transposed.resize(pair_width);
            pair_scratch.resize(pair_width);
            present.resize(static_cast<std::size_t>(n_species));
        }
    }
    // The gathered derivative block of batch atom a (zeroed when first used in this row).
    auto atom_slot = [&](std::int64_t first, std::int64_t a) {
        std::int64_t& s = slot_of[static_cast<std::size_t>(a - first)];
        if (s < 0) {
            s = static_cast<std::int64_t>(slot_atoms.size());
            slot_atoms.push_back(a);
            const std::size_t needed = (slot_atoms.size()) * 3 * block;
            if (atom_coefficients.size() < needed) {
                require_allocatable(static_cast<double>(needed) * 2.0 * sizeof(double),
                                    "gradient result does not fit in memory");
                atom_coefficients.resize(std::max(needed, 2 * atom_coefficients.size()));
            }
            std::fill(atom_coefficients.begin() + static_cast<std::ptrdiff_t>(s * 3 * block),
                      atom_coefficients.begin() + static_cast<std::ptrdiff_t>((s + 1) * 3 * block), 0.0);
        }
        return atom_coefficients.data() + static_cast<std::size_t>(s) * 3 * block;
    };
    // Adds d p / d x for one derivative direction x of c[s_x] (dx: block, lm-major) into the
    // row's blocks (s_x, s) for every species s present; `dst` points at the centre block.
    auto contract = [&](const double* dx, int sx, double* dst) {
        for (int s = 0; s < n_species; ++s) {
            if (!present[static_cast<std::size_t>(s)]) continue;  // c[s] = 0: the blocks stay 0
            const int s1 = std::min(s, sx), s2 = std::max(s, sx);
            const double g = s1 == s2 ? 1.0 : 1.4142135623730951;
            const double* cs = coefficients.data() + block * s;
            const std::size_t index =
                static_cast<std::size_t>(s1) * n_species - static_cast<std::size_t>(s1) * (s1 - 1) / 2 + (s2 - s1);
            double* out_pair = dst + index * pair_width;
            for (int l = 0; l <= max_l; ++l) {
                double* out_l = pair_scratch.data() + l * square;
                // p[s1 s2 l n1 n2] = g w_l sum_m c[s1][lm][n1] c[s2][lm][n2].
                if (s >= sx) {
                    power_block(dx, cs, l, n_radial, g * weight[l], acc.data(), out_l);
                } else {
                    power_block(cs, dx, l, n_radial, g * weight[l], acc.data(), out_l);
                }
                if (s == sx) add_transpose(out_l, n_radial, transposed.data());
            }
            for (std::size_t k = 0; k < pair_width; ++k) out_pair[k] += pair_scratch[k];
        }
    };

    for_each_structure(batch, call, policy, {}, [&](const StructureTask& task) {
        memo.begin_structure();
        if constexpr (Gradients) {
            rows.start_structure(task.first, task.count, width);
            slot_of.assign(static_cast<std::size_t>(task.count), -1);
            slot_atoms.clear();
        }
        for_each_centre(task, call, [&](std::int64_t i) {
            std::fill(coefficients.begin(), coefficients.end(), 0.0);
            const int c = atom_species[i];
            if constexpr (Gradients) {
                // The centre and every atom with an image within the cutoff.
                rows.begin_row(*grad, i);
                rows.atom(i);
                for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) rows.atom(list.neighbors[e]);
                if (kind == power_spectrum) {
                    std::fill(present.begin(), present.end(), 0);
                    for (std::int64_t a : slot_atoms) slot_of[static_cast<std::size_t>(a - task.first)] = -1;
                    slot_atoms.clear();
                    if (grad->with_strain()) strain_coefficients.assign(9 * block * n_species, 0.0);
                }
            }
            for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
                const double r = std::sqrt(std::max(list.distances_squared[e], 0.0));
                if (r >= p.cutoff) continue;
                const double fc = featomic_cutoff_function(r, p.cutoff);
                if (fc == 0.0) continue;
                const double* v = &list.vectors[3 * e];
                // The centre's own term (and a coincident atom, whose direction is undefined)
                // has no derivative; every other pair's contribution f_c R_ln(r) Y_lm(v/r) does.
                const bool differentiate = Gradients && r >= 1e-6;
                if (differentiate) {
                    harmonics.evaluate_with_gradient(v[0], v[1], v[2], y.data(), dy.data());
                } else {
                    harmonics.evaluate(v[0], v[1], v[2], y.data());
                }
                const double* radial = memo.lookup(double_bits(r), scratch.data(),
                                                   [&](double* row) { fill_radial(r, fc, row); });
                const int sj = atom_species[list.neighbors[e]];
                accumulate_neighbour(coefficients.data() + block * sj, radial, y.data(), max_l, n_radial);
                if constexpr (Gradients) {
                    if (kind == power_spectrum) present[static_cast<std::size_t>(sj)] = 1;
                    if (!differentiate) continue;
                    const double u[3] = {v[0] / r, v[1] / r, v[2] / r};
                    neighbour_derivative(radial, radial + radial_width, y.data(), dy.data(), u, max_l, n_radial,
                                         contribution.data());
                    if (kind == power_spectrum) {
                        // The centre's own images move with it (no position derivative); the
                        // centre's is the others' sum negated (translation invariance), below.
                        const std::int64_t j = list.neighbors[e];
                        if (j != i) {
                            double* dj = atom_slot(task.first, j);
                            for (std::size_t k = 0; k < 3 * block; ++k) dj[k] += contribution[k];
                        }
                        if (grad->with_strain()) {
                            double* sc = strain_coefficients.data() + static_cast<std::size_t>(sj) * 9 * block;
                            for (int a = 0; a < 3; ++a) {
                                for (int b = 0; b < 3; ++b) {
                                    double* dst = sc + static_cast<std::size_t>(3 * a + b) * block;
                                    const double* src = contribution.data() + static_cast<std::size_t>(a) * block;
                                    for (std::size_t k = 0; k < block; ++k) dst[k] += src[k] * v[b];
                                }
                            }
                        }
                    } else {
                        // Expansion: the species block (c, s_j); radial spectrum: its l = 0 part.
                        const std::int64_t begin = (static_cast<std::int64_t>(c) * n_species + sj) *
                                                   static_cast<std::int64_t>(block);
                        rows.add_pair(i, list.neighbors[e], v, begin, begin + static_cast<std::int64_t>(block),
                                      contribution.data());
                    }
                }
            }
            double* row = out + static_cast<std::size_t>(i) * width;
            if (kind == radial_spectrum) {
                double* dst = row + static_cast<std::size_t>(c) * n_species * n_radial;
                for (int sp = 0; sp < n_species; ++sp) {
                    for (int k = 0; k < n_radial; ++k) dst[sp * n_radial + k] = coefficients[block * sp + k];
                }
            } else if (kind == power_spectrum) {
                double* dst = row + static_cast<std::size_t>(c) * species_pairs * pair_width;
                for (int s1 = 0; s1 < n_species; ++s1) {
                    for (int s2 = s1; s2 < n_species; ++s2) {
                        const double g = s1 == s2 ? 1.0 : 1.4142135623730951;
                        for (int l = 0; l <= max_l; ++l) {
                            power_block(coefficients.data() + block * s1, coefficients.data() + block * s2,
                                        l, n_radial, g * weight[l], acc.data(), dst + l * square);
                        }
                        dst += pair_width;
                    }
                }
            } else {
                std::copy(coefficients.begin(), coefficients.end(),
                          row + static_cast<std::size_t>(c) * coefficients.size());
            }
            if constexpr (Gradients) {
                if (kind == power_spectrum) {
                    // Each gathered derivative of c[s_x] changes the blocks (s_x, s) of the
                    // centre's species block.
                    const std::size_t centre_block = static_cast<std::size_t>(c) * species_pairs * pair_width;
                    const std::size_t centre_width = species_pairs * pair_width;
                    for (const std::int64_t a : slot_atoms) {
                        if (call.stop_requested()) return;
                        const double* da = atom_slot(task.first, a);
                        double* ga = rows.atom(a);
                        double* gi = rows.atom(i);
                        for (int dir = 0; dir < 3; ++dir) {
                            double* dst = ga + static_cast<std::size_t>(dir) * width + centre_block;
                            contract(da + dir * block, atom_species[a], dst);
                            double* centre = gi + static_cast<std::size_t>(dir) * width + centre_block;
                            for (std::size_t k = 0; k < centre_width; ++k) centre[k] -= dst[k];
                        }
                    }
                    if (double* strain = rows.strain()) {
                        for (int sx = 0; sx < n_species; ++sx) {
                            if (!present[static_cast<std::size_t>(sx)]) continue;
                            for (int ab = 0; ab < 9; ++ab) {
                                contract(strain_coefficients.data() + (static_cast<std::size_t>(sx) * 9 + ab) * block,
                                         sx, strain + static_cast<std::size_t>(ab) * width + centre_block);
                            }
                        }
                    }
                }
                rows.finish_row(*grad, i);
            }
        });
    });
}

}  // namespace

}  // namespace veltrane::featomic
