#include "descriptors/pyxtal/pyxtal_descriptor.hpp"

#include <memory>
#include <optional>

#include "descriptors/pyxtal/bispectrum.hpp"
#include "descriptors/pyxtal/so3_power_spectrum.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"

namespace veltrane::pyxtal {

ResultBuffer compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, CallControl& call) {
    return plan_then_run(
        [&] {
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
        },
        [&](double* out) {
            const std::int64_t columns = pyxtal_feature_count(p);
            // A cancel pending after the checks fails at once; then the progress is reset and a
            // cancel fails the call at the next structure, centre atom or eigensolver step. One
            // list over the whole batch.
            constexpr LoopPolicy policy{Progress::reset, Cancellation::immediate, true, NeighborScope::whole_batch};
            const NeighborSearch search{pyxtal_neighbor_cutoff(p), NeighborScheme::count_then_fill, false, true};
            // The tables depend only on the parameters; they are built once, when the first atom
            // needs them (a batch without atoms never pays for them).
            std::optional<So3Calculator> so3;
            std::optional<BispectrumCalculator> bispectrum;
            const auto poll = [&call] { call.stop_requested(); };  // throws in the immediate style
            run_structures(batch, call, policy, search, [&](const StructureTask& task) {
                for_each_centre(task, call, [&](std::int64_t i) {
                    double* row = out + i * columns;
                    if (p.kind == 0) {
                        if (!so3) so3.emplace(p, poll);
                        so3->row(batch, task.list, i, row);
                    } else {
                        if (!bispectrum) bispectrum.emplace(p, poll);
                        bispectrum->row(batch, task.list, i, row);
                    }
                });
            });
        });
}

}  // namespace veltrane::pyxtal
