#include "descriptors/soap_turbo/soap_turbo_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "descriptors/soap_turbo/soap_turbo_basis.hpp"
#include "descriptors/soap_turbo/soap_turbo_power_spectrum.hpp"
#include "core/atomic_species_index.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/normalisation_derivative.hpp"

namespace veltrane::soap_turbo {

namespace {

const char* const kGradientOverflow = "gradient result size does not fit in 64 bits";

// The positions are read without the batch checks of the other calculators; a non-finite one
// would silently leave its atom without neighbours, so it is refused.
void check_positions(const StructureBatch& batch) {
    for (std::int64_t i = 0; i < 3 * batch.n_atoms; ++i) {
        if (!is_finite(batch.positions[i])) throw std::invalid_argument("positions must be finite");
    }
}

}  // namespace

ResultBuffer SoapTurboCalculator::compute(const StructureBatch& batch, CallControl& call) {
    std::vector<std::int32_t> species_of;  // species position of every batch atom
    return locked_plan_then_run([&] { return plan(batch, species_of); },
                                [&](double* out) { run<false>(batch, call, species_of, out, nullptr); });
}

GradientResult SoapTurboCalculator::compute_gradients(const StructureBatch& batch, CallControl& call, bool strain) {
    std::vector<std::int32_t> species_of;
    return locked_plan_then_run_gradients(strain, [&] { return plan(batch, species_of); }, [&](GradientResult& out) {
        run<true>(batch, call, species_of, out.values().data(), &out);
    });
}

ResultShape SoapTurboCalculator::plan(const StructureBatch& batch, std::vector<std::int32_t>& species_of) const {
    validate_soap_turbo_options(options_);
    species_of = batch_species_positions(batch, options_.species);
    validate_batch_offsets(batch);
    check_positions(batch);
    return ResultShape{batch.n_atoms, feature_count()};
}

template <bool Gradients>
void SoapTurboCalculator::run(const StructureBatch& batch, CallControl& call, const std::vector<std::int32_t>& species_of,
                              double* out, GradientResult* grad) const {
    const SoapTurboOptions& o = options_;
    const std::int64_t columns = feature_count();
    const CompressionMap map = build_compression_map(o);
    SoapTurboExpansion expansion(o);
    const SpeciesIndex index(o.species);
    std::vector<bool> central(o.species.size(), o.central_species.empty());
    for (const std::int32_t z : o.central_species) central[static_cast<std::size_t>(index.find(z))] = true;

    Coefficients c = expansion.make_coefficients();
    const double origin[3] = {0.0, 0.0, 0.0};
    // Derivatives only: per contributing neighbour its list entry and derivative record, the
    // power spectrum's scratch and one neighbour's derivative of the row (3 x columns).
    RowGradients rows;
    std::vector<std::int64_t> kept;
    std::vector<double> records, scratch, pair;
    const std::int64_t record_size = expansion.record_size();
    if constexpr (Gradients) {
        expansion.prepare_derivatives();
        pair.assign(static_cast<std::size_t>(checked_mul<std::int64_t>(3, columns, kGradientOverflow)), 0.0);
    }
    // Progress is reset only for a batch with atoms (an empty batch leaves the counter to
    // add up); skip-then-throw, polled per centre atom, a structure begun counted. One
    // neighbour list per structure (the whole batch at once when it holds one structure): the
    // same pairs in the same order as one list over the batch, with memory bounded by the
    // largest structure; an atom-less structure's cell is checked as that list would.
    const LoopPolicy policy{batch.n_atoms > 0 ? Progress::reset : Progress::accumulate,
                            Cancellation::skip_then_throw, false, NeighborScope::per_structure, true, true};
    const NeighborSearch search{o.rcut_hard, neighbor_scheme(o.num_threads), false, true};
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        const NeighborList& list = task.list;
        if constexpr (Gradients) rows.start_structure(task.first, task.count, columns);
        for_each_centre(task, call, [&](std::int64_t a) {
            const std::int32_t sp = species_of[static_cast<std::size_t>(a)];
            const std::int64_t row = a - task.list_base;  // the centre's row of the list
            if constexpr (Gradients) {
                // The centre and every atom with an image inside the cutoff (a row that is not
                // computed lists its centre only, with a zero block).
                rows.begin_row(*grad, a);
                rows.atom(a);
                if (central[static_cast<std::size_t>(sp)]) {
                    for (std::int64_t p = list.offsets[row]; p < list.offsets[row + 1]; ++p) {
                        rows.atom(list.neighbors[p] + task.list_base);
                    }
                }
                kept.clear();
                records.clear();
            }
            if (!central[static_cast<std::size_t>(sp)]) {
                if constexpr (Gradients) rows.finish_row(*grad, a);
                return;
            }
            c.zero();
            expansion.add_neighbor(c, static_cast<std::size_t>(sp), origin, true, 0.0);
            for (std::int64_t p = list.offsets[row]; p < list.offsets[row + 1]; ++p) {
                const std::int32_t j = list.neighbors[p];
                const std::int32_t* shift = &list.shifts[3 * p];
                if (j == row && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
                const double r = std::sqrt(std::max(list.distances_squared[p], 0.0));
                const std::int32_t neighbor_species = species_of[static_cast<std::size_t>(j + task.list_base)];
                if constexpr (Gradients) {
                    const std::size_t at = records.size();
                    records.resize(at + static_cast<std::size_t>(record_size));
                    if (expansion.add_neighbor(c, static_cast<std::size_t>(neighbor_species), &list.vectors[3 * p],
                                               false, r, records.data() + at)) {
                        kept.push_back(p);
                    } else {
                        records.resize(at);
                    }
                } else {
                    expansion.add_neighbor(c, static_cast<std::size_t>(neighbor_species), &list.vectors[3 * p], false,
                                           r);
                }
            }
            // The centre's own terms (its contribution at r = 0, the central Gaussian) do not move.
            if (o.basis == 1) expansion.add_central_gaussian(c, static_cast<std::size_t>(sp));
            double* values = out + a * columns;
            const double norm = power_spectrum_row(c, expansion.total_functions(), o.l_max, map, values, columns);
            if constexpr (Gradients) {
                for (std::size_t t = 0; t < kept.size(); ++t) {
                    if (call.stop_requested()) return;
                    const std::int64_t p = kept[t];
                    const double* v = &list.vectors[3 * p];
                    const double r = std::sqrt(std::max(list.distances_squared[p], 0.0));
                    const double u[3] = {v[0] / r, v[1] / r, v[2] / r};
                    const std::size_t s = static_cast<std::size_t>(
                        species_of[static_cast<std::size_t>(list.neighbors[p] + task.list_base)]);
                    power_spectrum_pair_derivative(c, expansion.total_functions(), o.l_max, map,
                                                   expansion.first_function(s), expansion.basis(s).alpha_max,
                                                   expansion.widest(), records.data() + t * record_size, u, scratch,
                                                   pair.data(), columns);
                    if (norm > 0.0) unit_length_derivative(values, norm, columns, pair.data(), columns);
                    rows.add_to_neighbour(a, list.neighbors[p] + task.list_base, v, 0, columns, pair.data());
                }
                // Every moving term is a pair term (the centre's own terms do not move).
                rows.finish_centre(a);
                rows.finish_row(*grad, a);
            }
        });
    });
}

}  // namespace veltrane::soap_turbo
