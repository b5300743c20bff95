#include "descriptors/acsf/acsf_calculator.hpp"

#include <algorithm>
#include <optional>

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

namespace {

// The neighbour rows of a structure are streamed a block of centres at a time: a block holds
// about `pair_budget` pairs (48 bytes each with shifts: about 3 MiB) whatever the cutoff and
// the structure's size; the first block, before the pairs per centre are known, is
// `first_block` centres.
constexpr std::int64_t pair_budget = std::int64_t(1) << 16;
constexpr std::int64_t first_block = 64;

}  // namespace

template <bool Gradients>
void AcsfCalculator::run(const StructureBatch& batch, CallControl& call,
                         const std::vector<std::int32_t>& channel_of_atom, double* out,
                         GradientResult* grad) const {
    // Structure by structure, skip-then-throw. With several structures a structure begun is
    // counted even when a cancel cuts it short; a batch of one counts its structure only when
    // it finished. The loop builds no list: each structure's rows come from a stream, whose
    // pairs, order and bits are those of the structure's whole list, so the call holds one
    // block of pairs instead of every pair of the structure. An atom-less structure gets no
    // search and no rows.
    const LoopPolicy policy{Progress::reset, Cancellation::skip_then_throw, false, NeighborScope::none,
                            batch.n_structures > 1};
    const NeighborSearch search{options_.r_cut, neighbor_scheme(options_.num_threads), false, true};
    const AcsfTables tables(options_);
    AcsfScratch& scratch = acsf_thread_scratch();
    RowGradients rows;
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        if (task.count == 0) return;
        NeighborRowStream stream(task.view, &call.control(), search);
        const std::int32_t* channels = channel_of_atom.data() + task.first;
        std::optional<AcsfGradientSink> sink;
        if constexpr (Gradients) {
            rows.start_structure(task.first, task.count, tables.row_width);
            sink.emplace(AcsfGradientSink{rows, *grad, task.first});
        }
        std::int64_t block = first_block;
        for (std::int64_t begin = 0; begin < task.count && !call.stop_requested();) {
            const std::int64_t end = std::min(task.count, begin + block);
            stream.fill(scratch.rows, begin, end);
            compute_acsf_rows<Gradients>(tables, scratch.rows, begin, channels, end - begin,
                                         out + (task.first + begin) * tables.row_width, call, scratch,
                                         sink ? &*sink : nullptr);
            const std::int64_t per_centre = std::max<std::int64_t>(1, scratch.rows.offsets[end - begin] / (end - begin));
            block = std::max<std::int64_t>(1, pair_budget / per_centre);
            begin = end;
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
