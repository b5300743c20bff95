#include "descriptors/acsf/acsf_calculator.hpp"

#include "core/atomic_species_index.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/acsf/acsf_symmetry_functions.hpp"

namespace veltrane::acsf {

ResultShape AcsfCalculator::plan(const StructureBatch& batch, std::vector<std::int32_t>& channel_of_atom) const {
    channel_of_atom = calculator_batch_species(batch, options_.species);
    validate_acsf_options(options_);
    return ResultShape{batch.n_atoms, feature_count()};
}

template <bool Gradients>
void AcsfCalculator::run(const StructureBatch& batch, CallControl& call,
                         const std::vector<std::int32_t>& channel_of_atom, double* out,
                         GradientResult* grad) const {
    // Structure by structure on its own neighbour list, skip-then-throw. With several
    // structures a structure begun is counted even when a cancel cuts it short; a batch
    // of one counts its structure only when it finished.
    const LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false,
                            NeighborScope::per_structure, batch.n_structures > 1};
    const NeighborSearch search{options_.r_cut, neighbor_scheme(options_.num_threads), false, true};
    const AcsfTables tables(options_);
    AcsfScratch& scratch = acsf_thread_scratch();
    RowGradients rows;
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        double* first_row = out + task.first * tables.row_width;
        if constexpr (Gradients) {
            rows.start_structure(task.first, task.count, tables.row_width);
            AcsfGradientSink sink{rows, *grad, task.first};
            compute_acsf_rows<true>(tables, task.list, channel_of_atom.data() + task.first, task.count,
                                    first_row, call, scratch, &sink);
        } else {
            compute_acsf_rows<false>(tables, task.list, channel_of_atom.data() + task.first, task.count,
                                     first_row, call, scratch);
        }
    });
}

ResultBuffer AcsfCalculator::compute(const StructureBatch& batch, CallControl& call) {
    std::vector<std::int32_t> channel_of_atom;
    return locked_plan_then_run([&] { return plan(batch, channel_of_atom); },
                                [&](double* out) { run<false>(batch, call, channel_of_atom, out, nullptr); });
}

GradientResult AcsfCalculator::compute_gradients(const StructureBatch& batch, CallControl& call, bool strain) {
    std::vector<std::int32_t> channel_of_atom;
    return locked_plan_then_run_gradients(strain, [&] { return plan(batch, channel_of_atom); },
                                          [&](GradientResult& out) {
                                              run<true>(batch, call, channel_of_atom, out.values().data(), &out);
                                          });
}

}  // namespace veltrane::acsf
