// Per-atom NEP descriptor: Chebyshev-based radial functions, three-body invariants built from
// spherical-harmonic-like accumulators, and the optional many-body invariants.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/nep/nep_model.hpp"
#include "frame/row_gradients.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::nep {

// Values kept per angular index n: for l = 1 ... 8, S_l0 then (R_lm, I_lm) for m = 1 ... l.
// Order l starts at l*l - 1.
constexpr int kAccumulatorSize = 80;

// Scratch of one compute call, reused across its atoms.
struct NepWorkspace {
    std::vector<double> radial_sums;    // q_n, n = 0 ... n_max radial
    std::vector<double> pair_radial;    // one neighbour's contribution to q_n
    std::vector<double> accumulators;   // kAccumulatorSize per angular n
    std::vector<double> radial_basis;   // f_k on the pair radial cutoff
    std::vector<double> angular_basis;  // f_k on the pair angular cutoff
    std::vector<double> chebyshev;      // T_k(x) scratch
    std::vector<double> g;              // angular radial functions g_n of one pair
    // Gradient calls only (sized by prepare_gradients): derivatives of the bases and of one
    // pair's q_n, the scaled derivatives of each angular descriptor with respect to the
    // accumulators, the angular pairs of the current centre (list entry, g_n, g_n') and one
    // pair's derivative of the angular columns.
    std::vector<double> radial_derivative, angular_derivative, chebyshev_derivative, pair_derivative;
    std::vector<double> accumulator_weights, angular_pairs, angular_gradient, pair_factors;
    std::size_t weights_per_index = 0;
    std::vector<int> block_bounds;   // entry ranges of the blocks in the weight layout
    std::vector<double> block_sums;  // 4 per (angular index, block) of one pair
    explicit NepWorkspace(const NepModel& model);
    void prepare_gradients(const NepModel& model);
};

// Writes the descriptor_dimension values of atom `centre` of `list` to `row`. `types` maps the
// atom indices of the list (its centre and neighbour indices) to model types.
void nep_atom_descriptor(const NepModel& model, const NeighborList& list, std::int64_t centre,
                         const int* types, NepWorkspace& work, double* row);

// The same row, and its derivatives appended to the row of `rows` begun by the caller: the
// centre and every neighbour inside its pair cutoff are listed (list atom j is batch atom
// j + list_base).
void nep_atom_descriptor_gradients(const NepModel& model, const NeighborList& list, std::int64_t centre,
                                   const int* types, NepWorkspace& work, double* row, RowGradients& rows,
                                   std::int64_t list_base);

}  // namespace veltrane::nep
