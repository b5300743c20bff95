// Per-mode row evaluation of the MTP calculator (called with the calculator lock held).
#pragma once

#include "descriptors/mtp/mtp_options.hpp"
#include "descriptors/mtp/official_mtp_model.hpp"
#include <cstdint>
#include <utility>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "core/gradient_result.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"

namespace veltrane::mtp {

// Built-in moment tensors; out is n_atoms x builtin feature count. `species_of_atom` holds the
// species position of every batch atom.
void compute_builtin_mtp_rows(const MtpOptions& options, const StructureBatch& batch,
                              const std::vector<std::int32_t>& species_of_atom, double* out, CallControl& call,
                              GradientResult* grad = nullptr);

// Scalar basis functions of an MLIP-2 potential; out is n_atoms x (mapping size + 1).
void compute_mlip2_rows(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                        const std::vector<std::int32_t>& species_of_atom, double* out, CallControl& call,
                        GradientResult* grad = nullptr);

// The structure loop of every MTP evaluation: one list over the whole batch, progress added up
// over calls (never reset; a structure begun counts, also when a cancel cut it short),
// skip-then-throw; `prepare()` runs once the list is built (a step documented after the
// neighbour search, such as a species map whose errors come after a pending cancel), then
// `atom(list, a)` fills the row of batch atom a. With a gradient result, `rows` is started per
// structure and each atom's row of derivatives is begun (its centre listed) before `atom` and
// appended after it; `atom` adds the pairs to the neighbours (RowGradients::add_to_neighbour),
// the centre's block is formed once at the end.
template <class Prepare, class AtomFn>
void for_each_mtp_atom(const StructureBatch& batch, CallControl& call, const NeighborSearch& search,
                       Prepare&& prepare, AtomFn&& atom, GradientResult* grad = nullptr,
                       RowGradients* rows = nullptr) {
    constexpr LoopPolicy policy{Progress::accumulate, Cancellation::skip_then_throw, false, NeighborScope::none,
                                true};
    start_structure_work(batch, call, policy);
    NeighborList list;
    build_neighbor_list(list, batch, &call.control(), search);
    prepare();
    for_each_structure(batch, call, policy, search, [&](const StructureTask& task) {
        if (grad != nullptr) rows->start_structure(task.first, task.count, grad->columns());
        for_each_centre(task, call, [&](std::int64_t a) {
            if (grad == nullptr) {
                atom(list, a);
                return;
            }
            rows->begin_row(*grad, a);
            rows->atom(a);
            atom(list, a);
            rows->finish_centre(a);  // every term of an MTP row is a pair term
            rows->finish_row(*grad, a);
        });
    });
}

template <class AtomFn>
void for_each_mtp_atom(const StructureBatch& batch, CallControl& call, const NeighborSearch& search,
                       AtomFn&& atom, GradientResult* grad = nullptr, RowGradients* rows = nullptr) {
    for_each_mtp_atom(batch, call, search, [] {}, std::forward<AtomFn>(atom), grad, rows);
}

}  // namespace veltrane::mtp
