#include "descriptors/featomic/featomic_spherical.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "descriptors/featomic/featomic_harmonics.hpp"
#include "descriptors/featomic/featomic_lode.hpp"
#include "core/atomic_species_index.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/featomic/gto_radial_basis.hpp"
#include "neighbors/neighbor_list.hpp"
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

// The density expansion and its spectra once the checks have passed.
void run_featomic_density(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t kind,
                          const std::vector<std::int32_t>& atom_species, std::int64_t width, double* out,
                          CallControl& call);

ResultBuffer compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& p,
                                        std::int32_t kind, CallControl& call) {
    std::vector<std::int32_t> atom_species;  // species position of every batch atom
    std::int64_t width = 0;
    return plan_then_run(
        [&] {
            width = plan_featomic_spherical(p, kind);
            checked_result_bytes({batch.n_atoms, width});  // the array's size, before the species check
            atom_species = batch_species_positions(batch, p.species);
            return ResultShape{batch.n_atoms, width};
        },
        [&](double* out) {
            if (kind == lode_expansion) {
                run_featomic_lode(batch, p, atom_species, out, call);
            } else {
                run_featomic_density(batch, p, kind, atom_species, width, out, call);
            }
        });
}

void run_featomic_density(const StructureBatch& batch, const FeatomicParameters& p, std::int32_t kind,
                          const std::vector<std::int32_t>& atom_species, std::int64_t width, double* out,
                          CallControl& call) {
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
    RadialMemo& memo = cache.expansion_radial;
    memo.retag(0, {static_cast<double>(n_radial), static_cast<double>(max_l), p.cutoff, p.density_width},
               static_cast<std::size_t>(max_l + 1) * n_radial);

    FeatomicHarmonics harmonics(max_l);
    std::vector<double> y(static_cast<std::size_t>(lm_count));
    std::vector<double> scratch(static_cast<std::size_t>(max_l + 1) * n_radial);
    std::vector<double> coefficients(block * n_species);
    std::vector<double> acc(static_cast<std::size_t>(n_radial));
    std::vector<double> weight(static_cast<std::size_t>(max_l + 1));
    for (int l = 0; l <= max_l; ++l) weight[l] = (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * l + 1.0);

    GtoRadialIntegrator integrator(bases, max_l + 1, p.density_width);
    auto fill_radial = [&](double r, double fc, double* row) {
        integrator.evaluate(r, row);
        for (std::size_t k = 0; k < integrator.width(); ++k) row[k] *= fc;
    };

    for_each_structure(batch, call, policy, {}, [&](const StructureTask& task) {
        memo.begin_structure();
        for_each_centre(task, call, [&](std::int64_t i) {
            std::fill(coefficients.begin(), coefficients.end(), 0.0);
            for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
                const double r = std::sqrt(std::max(list.distances_squared[e], 0.0));
                if (r >= p.cutoff) continue;
                const double fc = featomic_cutoff_function(r, p.cutoff);
                if (fc == 0.0) continue;
                const double* v = &list.vectors[3 * e];
                harmonics.evaluate(v[0], v[1], v[2], y.data());
                const double* radial = memo.lookup(double_bits(r), scratch.data(),
                                                   [&](double* row) { fill_radial(r, fc, row); });
                const int sj = atom_species[list.neighbors[e]];
                accumulate_neighbour(coefficients.data() + block * sj, radial, y.data(), max_l, n_radial);
            }
            double* row = out + static_cast<std::size_t>(i) * width;
            const int c = atom_species[i];
            if (kind == radial_spectrum) {
                double* dst = row + static_cast<std::size_t>(c) * n_species * n_radial;
                for (int sp = 0; sp < n_species; ++sp) {
                    for (int k = 0; k < n_radial; ++k) dst[sp * n_radial + k] = coefficients[block * sp + k];
                }
            } else if (kind == power_spectrum) {
                const std::size_t square = static_cast<std::size_t>(n_radial) * n_radial;
                const std::size_t pair_width = static_cast<std::size_t>(max_l + 1) * square;
                const std::size_t pairs = static_cast<std::size_t>(n_species) * (n_species + 1) / 2;
                double* dst = row + static_cast<std::size_t>(c) * pairs * pair_width;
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
        });
    });
}

}  // namespace veltrane::featomic
