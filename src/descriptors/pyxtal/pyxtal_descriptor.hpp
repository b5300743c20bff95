// compute_pyxtal: per-atom PyXtal-compatible descriptors of a structure batch (SO3 power
// spectrum for kind 0, SO4/SNAP bispectra otherwise), planned, then run.
#pragma once

#include <cstdint>

#include "descriptors/pyxtal/pyxtal_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::pyxtal {

// Every check, in order: the batch (validate_function_batch), then the parameters; then the rows
// (one per atom, pyxtal_feature_count wide).
ResultBuffer compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, CallControl& call);

// The same rows (same bits, checks, cancellation and progress) and their derivatives with
// respect to the positions (and, with `strain`, a homogeneous strain): per row the centre and
// every atom with an image inside the (pair) cutoff.
GradientResult compute_pyxtal_gradients(const StructureBatch& batch, const PyxtalParameters& p, CallControl& call,
                                        bool strain);

}  // namespace veltrane::pyxtal
