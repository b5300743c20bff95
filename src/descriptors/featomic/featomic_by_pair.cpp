/*
 * Computes one spherical-expansion record per neighbour-list entry for every structure of a batch.
 * The parameters and species are validated, one neighbour list is built over the whole batch, and
 * then the GTO radial bases and the per-thread radial table are built. Structures and centre atoms
 * are then walked in order. Each entry appends a 9-value header to `pairs` and `width`
 * coefficients to `values`. After each structure, the running pair count is appended to
 * `structure_offsets`.
 */
#include "descriptors/featomic/featomic_by_pair.hpp"

#include <cmath>

#include "descriptors/featomic/featomic_harmonics.hpp"
#include "descriptors/featomic/featomic_spherical.hpp"
#include "descriptors/featomic/gto_radial_basis.hpp"
#include "descriptors/featomic/gto_radial_table.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::featomic {

PairExpansion compute_featomic_spherical_by_pair(const StructureBatch& batch, const FeatomicParameters& p,
                                                 CallControl& call) {
    validate_featomic_parameters(p);
    validate_batch_species(batch, p.species);
    // Progress reset; a cancel fails the call at the next structure or centre atom. One list over
    // the whole batch, built here because the bases are built after it (a neighbour-search error
    // comes before a basis error).
    constexpr LoopPolicy policy{Progress::reset, Cancellation::immediate, false, NeighborScope::none};
    const NeighborSearch search{p.cutoff, neighbor_scheme(p.num_threads), false, true};
    start_structure_work(batch, call, policy);
    NeighborList list;
    build_neighbor_list(list, batch, &call.control(), search);

    // Built afresh for every call: this entry keeps no state between calls.
    std::vector<GtoRadialBasis> bases;
    for (std::int32_t l = 0; l <= p.max_angular; ++l) {
        // Builds one basis per l = 0..max_angular, each with max_radial + 1 functions, so `bases`
        // has max_l + 1 entries, matching the integrator and table below.
        bases.push_back(build_gto_radial_basis(std::int64_t{p.max_radial} + 1, l, p.cutoff));
    }
    const int max_l = p.max_angular;
    const int n_radial = p.max_radial + 1;
    const int lm_count = (max_l + 1) * (max_l + 1);
    PairExpansion result;
    // Example: max_angular 2 and max_radial 3 give lm_count 9 and n_radial 4, so width is 36;
    // checked_mul throws instead of wrapping on overflow.
    result.width = checked_mul<std::int64_t>(lm_count, n_radial, "Featomic feature count overflows");
    const std::size_t width = static_cast<std::size_t>(result.width);
    result.structure_offsets.push_back(0);

    FeatomicHarmonics harmonics(max_l);
    std::vector<double> y(static_cast<std::size_t>(lm_count));
    std::vector<double> radial(static_cast<std::size_t>(max_l + 1) * n_radial);
    GtoRadialIntegrator integrator(bases, max_l + 1, p.density_width);
    // The same per-thread radial tables as the expansion (so that the records sum to it).
    GtoRadialTable& table = *featomic_thread_cache().expansion_table;
    // If the table does not become ready, every entry falls back to direct integration below.
    table.prepare(integrator, n_radial, max_l + 1, p.cutoff, p.density_width, false);
    std::vector<double> raw(radial.size());
    std::int64_t count = 0;
    for_each_structure(batch, call, policy, {}, [&](const StructureTask& task) {
        for_each_centre(task, call, [&](std::int64_t i) {
            for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
                const std::int32_t* shift = &list.shifts[3 * e];
                const double* v = &list.vectors[3 * e];
                // Clamps a slightly negative squared distance to zero so that sqrt never yields
                // NaN.
                const double r = std::sqrt(std::max(list.distances_squared[e], 0.0));
                const double header[9] = {static_cast<double>(i), static_cast<double>(list.neighbors[e]),
                                          static_cast<double>(shift[0]), static_cast<double>(shift[1]),
                                          static_cast<double>(shift[2]), v[0], v[1], v[2], r};
                result.pairs.insert(result.pairs.end(), header, header + 9);
                const std::size_t start = result.values.size();
                // The record is zero-filled before the cutoff check, so an entry with f_c = 0
                // still gets a header and an all-zero record, keeping `pairs` and `values`
                // aligned.
                result.values.resize(start + width, 0.0);
                ++count;
                const double fc = featomic_cutoff_function(r, p.cutoff);
                if (fc == 0.0) continue;
                harmonics.evaluate(v[0], v[1], v[2], y.data());
                // An entry with r = 0 (an atom paired with itself) skips the table and is
                // integrated directly; its harmonics use the +z direction.
                if (r > 0.0 && table.ready()) {
                    table.evaluate(integrator, r, raw.data(), radial.data());
                } else {
                    integrator.evaluate(r, radial.data());
                }
                double* record = result.values.data() + start;
                for (int l = 0; l <= max_l; ++l) {
                    const double* rl = radial.data() + static_cast<std::size_t>(l) * n_radial;
                    for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                        for (int n = 0; n < n_radial; ++n) {
                            // Layout is lm-major, then n. Example: with n_radial 4, l = 1, m = 0
                            // (lm 2) and n = 1 land at index 9.
                            record[static_cast<std::size_t>(lm) * n_radial + n] = rl[n] * fc * y[lm];
                        }
                    }
                }
            }
        });
        // Stores a cumulative count, so a structure with no entries repeats the previous offset.
        result.structure_offsets.push_back(count);
    });
    call.control().throw_if_cancelled();  // a cancel after the last structure fails the call too
    return result;
}

}  // namespace veltrane::featomic
