#include "descriptors/nep/nep_calculator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "descriptors/nep/nep_descriptor.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::nep {

NepCalculator::NepCalculator(const NepOptions& options)
    : model_(load_nep_model(options.model_path)), num_threads_(options.num_threads) {
    if (num_threads_ < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
}

void NepCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    if (closed()) throw std::runtime_error("NEP calculator is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    if (batch.n_atoms == 0) return;
    // The batch checks are not applied here, but the structures are walked through their
    // offsets: offsets that do not start at 0, decrease or point past the atoms are rejected so
    // that every access stays inside the arrays.
    validate_batch_offsets(batch);

    const NepModel& model = *model_;
    std::vector<int> types(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = model.element_map.find(batch.numbers[i]);
        if (found == model.element_map.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[i]));
        }
        types[i] = found->second;
    }

    const double cutoff = std::max(model.radial_cutoff, model.angular_cutoff);
    const std::int64_t D = model.descriptor_dimension;
    NepWorkspace work(model);
    NeighborList list;

    if (num_threads_ == 1) {
        // One list per structure, indices local to the structure.
        for (std::int64_t s = 0; s < batch.n_structures; ++s) {
            if (control.cancelled()) break;
            const std::int64_t first = batch.offsets[s];
            if (batch.offsets[s + 1] == first) continue;
            std::int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            build_neighbor_list(list, view, &control, 1, false, false, cutoff);
            for (std::int64_t a = 0; a < view.n_atoms; ++a) {
                nep_atom_descriptor(model, list, a, types.data() + first, work,
                                    out + (first + a) * D);
            }
        }
    } else {
        build_neighbor_list(list, batch, &control, num_threads_, false, false, cutoff);
        for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
            if (control.cancelled()) break;
            nep_atom_descriptor(model, list, i, types.data(), work, out + i * D);
        }
    }
    control.throw_if_cancelled();
}

}  // namespace veltrane::nep
