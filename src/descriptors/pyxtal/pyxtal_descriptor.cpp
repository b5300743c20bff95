#include "descriptors/pyxtal/pyxtal_descriptor.hpp"

#include <memory>
#include <optional>

#include "descriptors/pyxtal/bispectrum.hpp"
#include "descriptors/pyxtal/so3_power_spectrum.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"

namespace veltrane::pyxtal {

namespace {

// The documented checks in order, then the shape of the rows.
ResultShape plan_pyxtal(const StructureBatch& batch, const PyxtalParameters& p) {
    validate_function_batch(batch);
    validate_pyxtal_parameters(p, batch.n_atoms);
    const ResultShape shape{batch.n_atoms, pyxtal_feature_count(p)};
    // Beyond 12 functions the SO3 radial overlap is not positive definite in double
    // precision (rows would be NaN or meaningless); the bispectrum kinds ignore n_max.
    // Checked after the documented checks and the width, whose errors come first.
    if (p.kind == 0 && p.n_max > kLargestSo3RadialCount) {
        throw std::invalid_argument("SO3 n_max must be at most 12 (the radial overlap matrix is singular beyond)");
    }
    // The SO3 tables grow as l_max² (harmonics, coefficients) and l_max·Q (Bessel values
    // at Q = 10·(l_max + n_max + 1) nodes), built when the first atom needs them.
    if (p.kind == 0 && batch.n_atoms > 0) {
        const double lp = static_cast<double>(p.l_max) + 1.0;
        const double n = static_cast<double>(p.n_max);
        const double nodes = 10.0 * (lp + n);
        require_allocatable(8.0 * lp * nodes + 16.0 * (n + 1.0) * lp * lp + 24.0 * lp * lp +
                                8.0 * nodes * (2.0 * n + 3.0) + 8.0 * n * n,
                            "PyXtal SO3 tables do not fit in memory, lower l_max");
    }
    // The bispectrum tables (Clebsch–Gordan coefficients, U sums) grow as 2j_max⁵ and
    // are built when the first atom needs them: with atoms to compute, they must fit.
    if (p.kind != 0 && batch.n_atoms > 0) {
        require_allocatable(bispectrum_table_bytes(bispectrum_two_j_max(p), p.diagonal, p.kind == 3),
                            p.kind == 3 ? "PyXtal bispectrum tables do not fit in memory, lower twojmax"
                                        : "PyXtal bispectrum tables do not fit in memory, lower l_max");
    }
    return shape;
}

// The rows once the checks have passed; with a gradient result, their derivatives too (the
// same neighbour loop, which then keeps each pair's terms for a second pass).
template <bool Gradients>
void run_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, double* out, CallControl& call,
                GradientResult* grad) {
    const std::int64_t columns = pyxtal_feature_count(p);
    // A cancel pending after the checks fails at once; then the progress is reset and a
    // cancel fails the call at the next structure, centre atom, neighbour or eigensolver step.
    // One list over the whole batch.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::immediate, true, NeighborScope::whole_batch};
    const NeighborSearch search{pyxtal_neighbor_cutoff(p), NeighborScheme::count_then_fill, false, true};
    // The tables depend only on the parameters; they are built once, when the first atom
    // needs them (a batch without atoms never pays for them).
    std::optional<So3Calculator> so3;
    std::optional<BispectrumCalculator> bispectrum;
    RowGradients rows;
    const auto poll = [&call] { call.stop_requested(); };  // throws in the immediate style
    run_structures(batch, call, policy, search, [&](const StructureTask& task) {
        if constexpr (Gradients) rows.start_structure(task.first, task.count, columns);
        for_each_centre(task, call, [&](std::int64_t i) {
            double* row = out + i * columns;
            if (p.kind == 0) {
                if (!so3) so3.emplace(p, poll);
                if constexpr (Gradients) {
                    so3->row_with_gradients(batch, task.list, i, row, rows, *grad);
                } else {
                    so3->row(batch, task.list, i, row);
                }
            } else {
                if (!bispectrum) bispectrum.emplace(p, poll);
                if constexpr (Gradients) {
                    bispectrum->row_with_gradients(batch, task.list, i, row, rows, *grad);
                } else {
                    bispectrum->row(batch, task.list, i, row);
                }
            }
        });
    });
}

}  // namespace

ResultBuffer compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, CallControl& call) {
    return plan_then_run([&] { return plan_pyxtal(batch, p); },
                         [&](double* out) { run_pyxtal<false>(batch, p, out, call, nullptr); });
}

GradientResult compute_pyxtal_gradients(const StructureBatch& batch, const PyxtalParameters& p, CallControl& call,
                                        bool strain) {
    return plan_then_run_gradients(
        strain,
        [&] {
            const ResultShape shape = plan_pyxtal(batch, p);
            // The SO3 derivatives take the angular part from the real solid harmonics, whose
            // normalisation underflows beyond degree 85 (the values switch to normalised
            // recurrences there).
            if (p.kind == 0 && p.l_max > kLargestPlainDegree) {
                throw std::invalid_argument("SO3 gradients need l_max at most 85");
            }
            // Per row the derivative pass holds d B / d U of every coupling on the half-matrices
            // of its (up to three) blocks.
            if (p.kind != 0 && batch.n_atoms > 0) {
                const double big_j = static_cast<double>(bispectrum_two_j_max(p));
                require_allocatable(2.0 * bispectrum_table_bytes(bispectrum_two_j_max(p), p.diagonal, p.kind == 3) +
                                        48.0 * static_cast<double>(shape.columns) * (big_j / 2.0 + 1.0) * (big_j + 1.0),
                                    "PyXtal bispectrum gradient tables do not fit in memory");
            }
            return shape;
        },
        [&](GradientResult& out) { run_pyxtal<true>(batch, p, out.values().data(), call, &out); });
}

}  // namespace veltrane::pyxtal
