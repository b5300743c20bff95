#include "descriptors/soap/soap_calculator.hpp"

#include <stdexcept>

#include "descriptors/soap/soap_expansion.hpp"
#include "neighbors/structure_dispatch.hpp"

namespace veltrane {

namespace {

// Distance at which a Gaussian of width sigma has fallen to 1/1000 of its peak, in units of
// sigma: sqrt(2 ln 1000). Neighbours up to r_cut plus this margin still reach inside r_cut.
constexpr double gaussian_tail = 3.7169221888498383;

}  // namespace

void SoapCalculator::compute(const StructureBatch& batch, double* out, std::int64_t rows,
                             std::int64_t columns, ComputeControl& control, bool inner_average,
                             bool outer_average) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed()) throw std::runtime_error("SOAP calculator is closed");
    validate_calculator_batch(batch);
    validate_batch_species(batch, options_.species);
    const SoapOptions& o = options_;
    validate_soap_options(o);
    // The result's row count follows the arguments (one row per structure when either asks
    // for averaging), the averaging itself the options (inner wins over outer). Arguments that
    // ask for the other kind of rows than the options fill would have rows of one kind written
    // as the other, past the end of the result, so the call is refused.
    if ((inner_average || outer_average) != (o.inner_average || o.outer_average)) {
        throw std::invalid_argument(
            "SOAP compute averaging arguments (inner_average, outer_average) do not match the options");
    }
    // The buffer was sized by the caller; never write outside it.
    if (columns != soap_feature_count(o) || rows != result_rows(batch, inner_average, outer_average)) {
        throw std::logic_error("SOAP result buffer does not match the feature layout");
    }
    control.reset(batch.n_structures);
    if (batch.n_structures == 0) return;

    const SoapTables tables = build_soap_tables(o);
    const double cutoff = o.r_cut + gaussian_tail * o.sigma;
    const bool averaged = o.inner_average || o.outer_average;
    // Averaged rows are indexed by structure, per-atom rows by the structure's first atom.
    for_each_structure_with_neighbors(
        batch, control, o.num_threads, cutoff,
        [&](const StructureBatch& view, const NeighborList& list, std::int64_t s, bool whole_batch) {
            double* rows_out = out + (averaged ? s : batch.offsets[s]) * columns;
            soap_compute_structure(view, 0, view.n_atoms, o, list, rows_out, control,
                                   whole_batch ? SoapMode::one_structure : SoapMode::per_structure,
                                   tables);
        });
}

}  // namespace veltrane
