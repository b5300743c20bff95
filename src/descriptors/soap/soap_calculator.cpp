#include "descriptors/soap/soap_calculator.hpp"

#include <stdexcept>

#include "core/atomic_species_index.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/soap/soap_expansion.hpp"

namespace veltrane::soap {

namespace {

// Distance at which a Gaussian of width sigma has fallen to 1/1000 of its peak, in units of
// sigma: sqrt(2 ln 1000). Neighbours up to r_cut plus this margin still reach inside r_cut.
constexpr double gaussian_tail = 3.7169221888498383;

}  // namespace

ResultShape SoapCalculator::plan(const StructureBatch& batch, bool inner_average, bool outer_average,
                                 std::vector<std::int32_t>& channel_of_atom) const {
    const SoapOptions& o = options_;
    const bool averaged = o.inner_average || o.outer_average;
    channel_of_atom = calculator_batch_species(batch, o.species);
    validate_soap_options(o);
    // Rows of one kind written as the other would run past the end of the result.
    if ((inner_average || outer_average) != averaged) {
        throw std::invalid_argument(
            "SOAP compute averaging arguments (inner_average, outer_average) do not match the options");
    }
    return ResultShape{averaged ? batch.n_structures : batch.n_atoms, feature_count()};
}

template <bool Gradients>
void SoapCalculator::run(const StructureBatch& batch, CallControl& call,
                         const std::vector<std::int32_t>& channel_of_atom, double* out, GradientResult* grad) const {
    const SoapOptions& o = options_;
    const bool averaged = o.inner_average || o.outer_average;
    // The neighbour rows of each structure are streamed a block of centres at a time
    // (see soap_compute_structure), so the loop itself builds no list; an empty
    // structure gets no work and its averaged row stays zero. With several structures a
    // structure begun is counted even when a cancel cuts it short; a batch of one counts its
    // structure only when it finished.
    const LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::none,
                            batch.n_structures > 1};
    // Gradient rows list every atom this radius reaches: a neighbour beyond r_cut still moves
    // the density inside it through its Gaussian's tail.
    const NeighborSearch search{o.r_cut + gaussian_tail * o.sigma, neighbor_scheme(o.num_threads), false, true};
    const SoapTables tables = build_soap_tables(o);
    const std::int64_t columns = tables.feature_count;
    const SoapMode mode = batch.n_structures == 1 ? SoapMode::one_structure : SoapMode::per_structure;
    SoapGradientScratch scratch;  // gradient calls only
    // Averaged rows are indexed by structure, per-atom rows by the structure's first atom.
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        if (task.count == 0) return;
        const std::int64_t first_row = averaged ? task.index : task.first;
        double* rows_out = out + first_row * columns;
        NeighborRowStream stream(task.view, &call.control(), search);
        const SoapStructure structure{o, tables, task.view, channel_of_atom.data() + task.first};
        const NeighborRowSource source = [&](std::int64_t begin, std::int64_t end, NeighborList& rows) {
            stream.fill(rows, begin, end);
        };
        if constexpr (Gradients) {
            soap_compute_structure_gradients(structure, source, rows_out, call, mode, *grad, scratch, first_row,
                                             task.first);
        } else {
            soap_compute_structure(structure, source, rows_out, call, mode);
        }
    });
}

ResultBuffer SoapCalculator::compute(const StructureBatch& batch, CallControl& call, bool inner_average,
                                     bool outer_average) {
    std::vector<std::int32_t> channel_of_atom;
    return locked_plan_then_run([&] { return plan(batch, inner_average, outer_average, channel_of_atom); },
                                [&](double* out) { run<false>(batch, call, channel_of_atom, out, nullptr); });
}

GradientResult SoapCalculator::compute_gradients(const StructureBatch& batch, CallControl& call, bool inner_average,
                                                 bool outer_average, bool strain) {
    std::vector<std::int32_t> channel_of_atom;
    return locked_plan_then_run_gradients(
        strain, [&] { return plan(batch, inner_average, outer_average, channel_of_atom); },
        [&](GradientResult& out) { run<true>(batch, call, channel_of_atom, out.values().data(), &out); });
}

}  // namespace veltrane::soap
