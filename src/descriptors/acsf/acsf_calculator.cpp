#include "descriptors/acsf/acsf_calculator.hpp"

#include <stdexcept>
#include <unordered_map>

#include "descriptors/acsf/acsf_symmetry_functions.hpp"
#include "neighbors/structure_dispatch.hpp"

namespace veltrane {

namespace {

// Species channel of every atom of a (sub-)batch's first structure.
void assign_channels(const std::unordered_map<std::int32_t, std::int32_t>& channel_of,
                     const StructureBatch& view, std::vector<std::int32_t>& channels) {
    channels.resize(static_cast<std::size_t>(view.n_atoms));
    for (std::int64_t a = 0; a < view.n_atoms; ++a) {
        const auto found = channel_of.find(view.numbers[a]);
        if (found == channel_of.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
        channels[static_cast<std::size_t>(a)] = found->second;
    }
}

}  // namespace

void AcsfCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed()) throw std::runtime_error("ACSF calculator is closed");
    validate_calculator_batch(batch);
    validate_batch_species(batch, options_.species);
    validate_acsf_options(options_);
    control.reset(batch.n_structures);

    const AcsfTables tables(options_);
    std::unordered_map<std::int32_t, std::int32_t> channel_of;
    for (std::size_t k = 0; k < options_.species.size(); ++k) {
        channel_of.emplace(options_.species[k], static_cast<std::int32_t>(k));
    }
    AcsfScratch& scratch = acsf_thread_scratch();
    for_each_structure_with_neighbors(
        batch, control, options_.num_threads, options_.r_cut,
        [&](const StructureBatch& view, const NeighborList& list, std::int64_t s, bool) {
            assign_channels(channel_of, view, scratch.atom_channel);
            compute_acsf_rows(tables, list, scratch.atom_channel.data(), view.n_atoms,
                              out + batch.offsets[s] * tables.row_width, control, scratch);
        });
}

}  // namespace veltrane
