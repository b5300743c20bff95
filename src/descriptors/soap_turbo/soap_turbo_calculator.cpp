#include "descriptors/soap_turbo/soap_turbo_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "descriptors/soap_turbo/soap_turbo_basis.hpp"
#include "descriptors/soap_turbo/soap_turbo_power_spectrum.hpp"
#include "neighbors/structure_dispatch.hpp"

namespace veltrane::soap_turbo {

namespace {

// Species position of every atom of a one-structure view, by binary search in the species
// sorted by atomic number (the batch species check has already passed).
void assign_species(const std::vector<std::pair<std::int32_t, std::int32_t>>& sorted, const StructureBatch& view,
                    std::vector<std::int32_t>& species_of) {
    species_of.resize(static_cast<std::size_t>(view.n_atoms));
    for (std::int64_t a = 0; a < view.n_atoms; ++a) {
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(view.numbers[a], std::int32_t{0}));
        species_of[static_cast<std::size_t>(a)] = it->second;
    }
}

// The positions are read without the batch checks of the other calculators; a non-finite one
// would silently leave its atom without neighbours, so it is refused.
void check_positions(const StructureBatch& batch) {
    for (std::int64_t i = 0; i < 3 * batch.n_atoms; ++i) {
        if (!is_finite(batch.positions[i])) throw std::invalid_argument("positions must be finite");
    }
}

}  // namespace

std::int64_t SoapTurboCalculator::result_columns() const {
    try {
        validate_soap_turbo_options(options_);
        return feature_count();
    } catch (const std::exception&) {
        return 0;
    }
}

void SoapTurboCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    if (closed()) throw std::runtime_error("SOAPTurbo calculator is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    const SoapTurboOptions& o = options_;
    validate_soap_turbo_options(o);
    validate_batch_species(batch, o.species);
    validate_batch_offsets(batch);
    check_positions(batch);
    if (batch.n_atoms > 0) control.reset(batch.n_structures);

    const std::int64_t columns = feature_count();
    const CompressionMap map = build_compression_map(o);
    SoapTurboExpansion expansion(o);
    std::vector<bool> central(o.species.size(), o.central_species.empty());
    for (const std::int32_t z : o.central_species) {
        central[std::find(o.species.begin(), o.species.end(), z) - o.species.begin()] = true;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> sorted;
    for (std::size_t s = 0; s < o.species.size(); ++s) sorted.emplace_back(o.species[s], static_cast<std::int32_t>(s));
    std::sort(sorted.begin(), sorted.end());

    Coefficients c = expansion.make_coefficients();
    std::vector<std::int32_t> species_of;
    const double origin[3] = {0.0, 0.0, 0.0};
    // One neighbour list per structure (the whole batch at once when it holds one structure):
    // the same pairs in the same order as one list over the batch, with memory bounded by the
    // largest structure.
    for_each_structure_with_neighbors(
        batch, control, o.num_threads, o.rcut_hard,
        [&](const StructureBatch& view, const NeighborList& list, std::int64_t s, bool) {
            assign_species(sorted, view, species_of);
            double* rows = out + batch.offsets[s] * columns;
            for (std::int64_t a = 0; a < view.n_atoms; ++a) {
                if (control.cancelled()) return;  // the caller throws after the structure loop
                const std::int32_t sp = species_of[static_cast<std::size_t>(a)];
                if (!central[static_cast<std::size_t>(sp)]) continue;
                c.zero();
                expansion.add_neighbor(c, static_cast<std::size_t>(sp), origin, true, 0.0);
                for (std::int64_t p = list.offsets[a]; p < list.offsets[a + 1]; ++p) {
                    const std::int32_t j = list.neighbors[p];
                    const std::int32_t* shift = &list.shifts[3 * p];
                    if (j == a && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
                    const double r = std::sqrt(std::max(list.distances_squared[p], 0.0));
                    expansion.add_neighbor(c, static_cast<std::size_t>(species_of[static_cast<std::size_t>(j)]),
                                           &list.vectors[3 * p], false, r);
                }
                if (o.basis == 1) expansion.add_central_gaussian(c, static_cast<std::size_t>(sp));
                power_spectrum_row(c, expansion.total_functions(), o.l_max, map, rows + a * columns, columns);
            }
        });
}

}  // namespace veltrane::soap_turbo
