#include "descriptors/soap_turbo/soap_turbo_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "descriptors/soap_turbo/soap_turbo_basis.hpp"
#include "descriptors/soap_turbo/soap_turbo_power_spectrum.hpp"
#include "core/atomic_species_index.hpp"
#include "frame/structure_loop.hpp"

namespace veltrane::soap_turbo {

namespace {

// The positions are read without the batch checks of the other calculators; a non-finite one
// would silently leave its atom without neighbours, so it is refused.
void check_positions(const StructureBatch& batch) {
    for (std::int64_t i = 0; i < 3 * batch.n_atoms; ++i) {
        if (!is_finite(batch.positions[i])) throw std::invalid_argument("positions must be finite");
    }
}

}  // namespace

ResultBuffer SoapTurboCalculator::compute(const StructureBatch& batch, CallControl& call) {
    const SoapTurboOptions& o = options_;
    std::vector<std::int32_t> species_of;  // species position of every batch atom
    return locked_plan_then_run(
        [&] {
            validate_soap_turbo_options(o);
            species_of = batch_species_positions(batch, o.species);
            validate_batch_offsets(batch);
            check_positions(batch);
            return ResultShape{batch.n_atoms, feature_count()};
        },
        [&](double* out) {
            const std::int64_t columns = feature_count();
            const CompressionMap map = build_compression_map(o);
            SoapTurboExpansion expansion(o);
            const SpeciesIndex index(o.species);
            std::vector<bool> central(o.species.size(), o.central_species.empty());
            for (const std::int32_t z : o.central_species) central[static_cast<std::size_t>(index.find(z))] = true;

            Coefficients c = expansion.make_coefficients();
            const double origin[3] = {0.0, 0.0, 0.0};
            // Progress is reset only for a batch with atoms (an empty batch leaves the counter to
            // add up); skip-then-throw, polled per centre atom, a structure begun counted. One
            // neighbour list per structure (the whole batch at once when it holds one structure):
            // the same pairs in the same order as one list over the batch, with memory bounded by
            // the largest structure; an atom-less structure's cell is checked as that list would.
            const LoopPolicy policy{batch.n_atoms > 0 ? Progress::reset : Progress::accumulate,
                                    Cancellation::skip_then_throw, false, NeighborScope::per_structure, true, true};
            const NeighborSearch search{o.rcut_hard, neighbor_scheme(o.num_threads), false, true};
            run_structures(batch, call, policy, search, [&](const StructureTask& task) {
                const NeighborList& list = task.list;
                for_each_centre(task, call, [&](std::int64_t a) {
                    const std::int32_t sp = species_of[static_cast<std::size_t>(a)];
                    if (!central[static_cast<std::size_t>(sp)]) return;
                    const std::int64_t row = a - task.list_base;  // the centre's row of the list
                    c.zero();
                    expansion.add_neighbor(c, static_cast<std::size_t>(sp), origin, true, 0.0);
                    for (std::int64_t p = list.offsets[row]; p < list.offsets[row + 1]; ++p) {
                        const std::int32_t j = list.neighbors[p];
                        const std::int32_t* shift = &list.shifts[3 * p];
                        if (j == row && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
                        const double r = std::sqrt(std::max(list.distances_squared[p], 0.0));
                        const std::int32_t neighbor_species = species_of[static_cast<std::size_t>(j + task.list_base)];
                        expansion.add_neighbor(c, static_cast<std::size_t>(neighbor_species), &list.vectors[3 * p],
                                               false, r);
                    }
                    if (o.basis == 1) expansion.add_central_gaussian(c, static_cast<std::size_t>(sp));
                    power_spectrum_row(c, expansion.total_functions(), o.l_max, map, out + a * columns, columns);
                });
            });
        });
}

}  // namespace veltrane::soap_turbo
