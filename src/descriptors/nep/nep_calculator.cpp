#include "descriptors/nep/nep_calculator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "descriptors/nep/nep_descriptor.hpp"
#include "frame/structure_loop.hpp"

namespace veltrane::nep {

NepCalculator::NepCalculator(const NepOptions& options)
    : Calculator("NEP calculator is closed", CloseCheck::before_lock),
      model_(load_nep_model(options.model_path)),
      type_of_number_(model_->species, SpeciesIndex::Duplicates::first_wins),
      num_threads_(options.num_threads) {
    if (num_threads_ < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
}

// The checks of a call, in order, and the model type of every atom; the shape of the rows.
ResultShape NepCalculator::plan(const StructureBatch& batch, std::vector<int>& types) const {
    const std::int64_t D = model_->descriptor_dimension;
    if (batch.n_atoms == 0) return ResultShape{0, D};
    // The batch checks are not applied here, but the structures are walked through
    // their offsets: offsets that do not start at 0, decrease or point past the atoms
    // are rejected so that every access stays inside the arrays.
    validate_batch_offsets(batch);
    types.resize(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const std::int32_t type = type_of_number_.find(batch.numbers[i]);
        if (type < 0) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[i]));
        }
        types[i] = type;
    }
    return ResultShape{batch.n_atoms, D};
}

// Every row (and with a gradient result its derivatives). Setting 1: one list per structure
// (local indices); otherwise one list for the whole batch built with the setting's scheme. The
// control is only polled.
template <bool Gradients>
void NepCalculator::run(const StructureBatch& batch, const std::vector<int>& types, double* out,
                        CallControl& call, GradientResult* grad) const {
    if (batch.n_atoms == 0) return;
    const NepModel& model = *model_;
    const std::int64_t D = model.descriptor_dimension;
    const LoopPolicy policy{Progress::untouched, Cancellation::skip_then_throw, false,
                            num_threads_ == 1 ? NeighborScope::per_structure : NeighborScope::whole_batch};
    const NeighborSearch search{std::max(model.radial_cutoff, model.angular_cutoff),
                                neighbor_scheme(num_threads_), false, false};
    NepWorkspace work(model);
    RowGradients rows;
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        if constexpr (Gradients) rows.start_structure(task.first, task.count, D);
        for_each_centre(task, call, [&](std::int64_t a) {
            const int* list_types = types.data() + task.list_base;
            if constexpr (Gradients) {
                rows.begin_row(*grad, a);
                nep_atom_descriptor_gradients(model, task.list, a - task.list_base, list_types, work, out + a * D,
                                              rows, task.list_base);
                rows.finish_centre(a);  // every term of a row is a pair term
                rows.finish_row(*grad, a);
            } else {
                nep_atom_descriptor(model, task.list, a - task.list_base, list_types, work, out + a * D);
            }
        });
    });
}

ResultBuffer NepCalculator::compute(const StructureBatch& batch, CallControl& call) {
    std::vector<int> types;
    return locked_plan_then_run([&] { return plan(batch, types); },
                                [&](double* out) { run<false>(batch, types, out, call, nullptr); });
}

GradientResult NepCalculator::compute_gradients(const StructureBatch& batch, CallControl& call, bool strain) {
    std::vector<int> types;
    return locked_plan_then_run_gradients(strain, [&] { return plan(batch, types); }, [&](GradientResult& out) {
        run<true>(batch, types, out.values().data(), call, &out);
    });
}

}  // namespace veltrane::nep
