#include "descriptors/pyxtal/pyxtal_descriptor.hpp"

#include <memory>
#include <optional>

#include "descriptors/pyxtal/bispectrum.hpp"
#include "descriptors/pyxtal/so3_power_spectrum.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::pyxtal {

PyxtalPlan plan_pyxtal(const StructureBatch& batch, const PyxtalParameters& p) {
    validate_function_batch(batch);
    validate_pyxtal_parameters(p, batch.n_atoms);
    return {batch.n_atoms, pyxtal_feature_count(p)};
}

void run_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, const PyxtalPlan& plan, double* out,
                ComputeControl& control) {
    control.throw_if_cancelled();
    control.reset(batch.n_structures);

    NeighborList list;
    build_neighbor_list(list, batch, &control, 0, false, true, pyxtal_neighbor_cutoff(p));

    // The tables depend only on the parameters; they are built once, when the first atom needs
    // them (a batch without atoms never pays for them).
    std::optional<So3Calculator> so3;
    std::optional<BispectrumCalculator> bispectrum;
    const auto poll = [&control] { control.throw_if_cancelled(); };
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        control.throw_if_cancelled();
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            control.throw_if_cancelled();
            double* row = out + i * plan.columns;
            if (p.kind == 0) {
                if (!so3) so3.emplace(p, poll);
                so3->row(batch, list, i, row);
            } else {
                if (!bispectrum) bispectrum.emplace(p);
                bispectrum->row(batch, list, i, row);
            }
        }
        control.advance();
    }
}

}  // namespace veltrane::pyxtal
