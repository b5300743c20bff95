// compute_pyxtal: per-atom PyXtal-compatible descriptors of a structure batch (SO3 power
// spectrum for kind 0, SO4/SNAP bispectra otherwise), planned, then run.
#pragma once

#include <cstdint>

#include "descriptors/pyxtal/pyxtal_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::pyxtal {

// Every check, in order: the batch (validate_function_batch), then the parameters; then the rows
// (one per atom, pyxtal_feature_count wide).
ResultBuffer compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, CallControl& call);

}  // namespace veltrane::pyxtal
