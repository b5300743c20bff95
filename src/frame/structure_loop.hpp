// The structure loop every family runs: progress, cancellation and neighbour lists as the
// family's documented policy states them, so that a family's loop is one policy line plus the
// work of one structure.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/cell.hpp"

namespace veltrane {

// What the loop does with the control's progress counter.
enum class Progress {
    reset,       // reset(number of structures) at the start, +1 per finished structure
    accumulate,  // no reset, +1 per finished structure (counts add up over calls)
    untouched,   // neither: the control is only polled
};

// Where the neighbour lists come from.
enum class NeighborScope {
    none,           // the family needs no list
    whole_batch,    // one list over the whole batch before the first structure (global indices)
    per_structure,  // a batch of one structure is searched whole with the requested scheme;
                    // otherwise each non-empty structure on its own view in one pass (local
                    // indices); an empty structure gets no list
};

struct LoopPolicy {
    Progress progress = Progress::reset;
    Cancellation cancellation = Cancellation::skip_then_throw;
    // A cancel pending when the work starts (after the checks) fails the call at once, before
    // the progress reset.
    bool refuse_pending_cancel = false;
    NeighborScope neighbors = NeighborScope::none;
    // A structure the loop entered advances the progress even when a stop cut it short (its
    // rows are then incomplete, and the call throws anyway): the count is of structures begun
    // rather than finished. Off: only a structure in which no stop was seen counts.
    bool count_cut_short = false;
    // Per-structure lists: an atom-less structure gets no list, but its cell is still checked
    // ("cell matrix is singular"), as one list over the whole batch would check it. Off for the
    // families that skip atom-less structures altogether.
    bool check_empty_cells = false;
};

// One structure handed to the work.
struct StructureTask {
    std::int64_t index;          // structure index in the batch
    std::int64_t first;          // batch index of its first atom (rows of per-atom results)
    std::int64_t count;          // its atoms
    const StructureBatch& view;  // the structure alone; atom indices local to it
    const NeighborList& list;    // empty for NeighborScope::none
    // Batch index of the list's atom 0: centre a of the structure (batch index) is row
    // a - list_base of the list, and neighbour index j of the list is batch atom j + list_base.
    std::int64_t list_base;
};

// Start of the work, after every check: the pending-cancel test and the progress reset.
inline void start_structure_work(const StructureBatch& batch, CallControl& call, const LoopPolicy& policy) {
    if (policy.refuse_pending_cancel) call.control().throw_if_cancelled();
    if (policy.progress == Progress::reset) call.reset(batch.n_structures);
}

// The loop alone (no start). Before each structure the control is polled; the work polls again
// as often as it likes through `call.stop_requested()` (per centre atom, or inside long inner
// loops), so a single large structure can be stopped too. Skip-then-throw skips the remaining
// structures and throws when the loop is over; immediate throws at the poll. A structure counts
// as finished (and advances the progress) only when no stop was seen during it, unless the policy
// counts the structures it began (`count_cut_short`).
template <class Work>
void for_each_structure(const StructureBatch& batch, CallControl& call, const LoopPolicy& policy,
                        const NeighborSearch& search, Work&& work) {
    call.set_style(policy.cancellation);
    ComputeControl* control = &call.control();
    NeighborList list;
    if (policy.neighbors == NeighborScope::whole_batch) build_neighbor_list(list, batch, control, search);
    const bool whole_batch_list = policy.neighbors == NeighborScope::whole_batch ||
                                  (policy.neighbors == NeighborScope::per_structure && batch.n_structures == 1);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (call.stop_requested()) continue;
        const StructureView view(batch, s);
        const std::int64_t first = batch.offsets[s];
        const std::int64_t count = view.batch().n_atoms;
        // A cancel seen by a search (its own list, or rows streamed by the work) throws from
        // inside the structure: where begun structures count, it is counted as a cancel seen
        // between its rows would be.
        try {
            if (policy.neighbors == NeighborScope::per_structure && count > 0) {
                if (batch.n_structures == 1) {
                    build_neighbor_list(list, batch, control, search);
                } else {
                    NeighborSearch one_pass = search;
                    one_pass.scheme = NeighborScheme::one_pass;
                    build_neighbor_list(list, view, control, one_pass);
                }
            }
            if (policy.neighbors == NeighborScope::per_structure && count == 0 && policy.check_empty_cells &&
                cell_is_singular(view.batch().cells)) {
                throw std::invalid_argument("cell matrix is singular");
            }
            if (count > 0 || policy.neighbors != NeighborScope::per_structure) {
                work(StructureTask{s, first, count, view, list, whole_batch_list ? 0 : first});
            }
        } catch (const CancelledError&) {
            if (policy.count_cut_short && policy.progress != Progress::untouched) call.advance();
            throw;
        }
        if ((policy.count_cut_short || !call.stopped()) && policy.progress != Progress::untouched) call.advance();
    }
    if (policy.cancellation == Cancellation::skip_then_throw) call.throw_if_stopped();
}

// The centre atoms of one structure in order (batch indices), polled before each; returns once
// a stop is requested.
template <class Fn>
void for_each_centre(const StructureTask& task, CallControl& call, Fn&& fn) {
    for (std::int64_t a = task.first; a < task.first + task.count; ++a) {
        if (call.stop_requested()) return;
        fn(a);
    }
}

// start_structure_work, then for_each_structure.
template <class Work>
void run_structures(const StructureBatch& batch, CallControl& call, const LoopPolicy& policy,
                    const NeighborSearch& search, Work&& work) {
    start_structure_work(batch, call, policy);
    for_each_structure(batch, call, policy, search, std::forward<Work>(work));
}

}  // namespace veltrane
