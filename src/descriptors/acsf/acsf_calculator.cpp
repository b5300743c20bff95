#include "descriptors/acsf/acsf_calculator.hpp"

#include "core/atomic_species_index.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/acsf/acsf_symmetry_functions.hpp"

namespace veltrane::acsf {

ResultBuffer AcsfCalculator::compute(const StructureBatch& batch, CallControl& call) {
    std::vector<std::int32_t> channel_of_atom;
    return locked_plan_then_run(
        [&] {
            channel_of_atom = calculator_batch_species(batch, options_.species);
            validate_acsf_options(options_);
            return ResultShape{batch.n_atoms, feature_count()};
        },
        [&](double* out) {
            // Structure by structure on its own neighbour list, skip-then-throw. With several
            // structures a structure begun is counted even when a cancel cuts it short; a batch
            // of one counts its structure only when it finished.
            const LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false,
                                    NeighborScope::per_structure, batch.n_structures > 1};
            const NeighborSearch search{options_.r_cut, neighbor_scheme(options_.num_threads), false, true};
            const AcsfTables tables(options_);
            AcsfScratch& scratch = acsf_thread_scratch();
            run_structures(batch, call, policy, search, [&](const StructureTask& task) {
                compute_acsf_rows(tables, task.list, channel_of_atom.data() + task.first, task.count,
                                  out + task.first * tables.row_width, call, scratch);
            });
        });
}

}  // namespace veltrane::acsf
