// Per-mode row evaluation of the MTP calculator (called with the calculator lock held).
#pragma once

#include "descriptors/mtp/mtp_options.hpp"
#include "descriptors/mtp/official_mtp_model.hpp"
#include <cstdint>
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
// over calls (never reset), skip-then-throw; `atom(list, a)` fills the row of batch atom a.
// With a gradient result, `rows` is started per structure and each atom's row of derivatives is
// begun (its centre listed) before `atom` and appended after it; `atom` adds the pairs.
template <class AtomFn>
void for_each_mtp_atom(const StructureBatch& batch, CallControl& call, const NeighborSearch& search,
                       AtomFn&& atom, GradientResult* grad = nullptr, RowGradients* rows = nullptr) {
    constexpr LoopPolicy policy{Progress::accumulate, Cancellation::skip_then_throw, false,
                                NeighborScope::whole_batch};
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        if (grad != nullptr) rows->start_structure(task.first, task.count, grad->columns());
        for_each_centre(task, call, [&](std::int64_t a) {
            if (grad == nullptr) {
                atom(task.list, a);
                return;
            }
            rows->begin_row(*grad, a);
            rows->atom(a);
            atom(task.list, a);
            rows->finish_row(*grad, a);
        });
    });
}

}  // namespace veltrane::mtp
