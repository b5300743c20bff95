// Structure-by-structure neighbour search for calculators whose rows depend on one structure
// at a time (SOAP, ACSF).
#pragma once

#include <cstdint>

#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane {

// A batch of exactly one structure is searched as a whole with the caller's `num_threads`
// scheme; a larger batch is split into one-structure views (local atom indices), each searched
// in one pass. `work(view, list, s, whole_batch)` fills the rows of structure s. Cancellation is
// skip-then-throw: remaining structures are skipped once the flag is set and CancelledError is
// thrown after the loop; `completed` advances by one per finished structure.
template <class Work>
void for_each_structure_with_neighbors(const StructureBatch& batch, ComputeControl& control,
                                       int num_threads, double cutoff, Work&& work) {
    NeighborList list;
    if (batch.n_structures == 1) {
        build_neighbor_list(list, batch, &control, num_threads, false, true, cutoff);
        work(batch, list, std::int64_t{0}, true);
        control.throw_if_cancelled();
        control.advance();
        return;
    }
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (control.cancelled()) continue;
        std::int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        build_neighbor_list(list, view, &control, 1, false, true, cutoff);
        work(view, list, s, false);
        control.advance();
    }
    control.throw_if_cancelled();
}

}  // namespace veltrane
