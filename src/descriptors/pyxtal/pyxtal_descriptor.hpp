// compute_pyxtal: per-atom PyXtal-compatible descriptors of a structure batch (SO3 power
// spectrum for kind 0, SO4/SNAP bispectra otherwise), shaped as plan then run.
#pragma once

#include <cstdint>

#include "descriptors/pyxtal/pyxtal_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::pyxtal {

struct PyxtalPlan {
    std::int64_t rows = 0;     // atoms of the batch
    std::int64_t columns = 0;  // features per atom
};

// Every check, in order: the batch (validate_function_batch), then the parameters. Returns the
// shape of the result.
PyxtalPlan plan_pyxtal(const StructureBatch& batch, const PyxtalParameters& p);

// Fills the rows of a zero-filled rows × columns buffer. Honours a cancellation requested
// before the call, resets the control to the number of structures and advances it per
// structure.
void run_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, const PyxtalPlan& plan, double* out,
                ComputeControl& control);

}  // namespace veltrane::pyxtal
