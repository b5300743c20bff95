// Pieces every MTP evaluation shares: the species map, the pair filter and the structure loop
// with its cancellation and progress.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "module/compute_control.hpp"
#include "module/structure_batch.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::mtp {

// Species index of every atom of the batch (-1 when its number is not in `species`), from a
// map built in list order.
inline std::vector<std::int32_t> atom_species_indices(const StructureBatch& batch,
                                                      const std::vector<std::int32_t>& species) {
    std::unordered_map<std::int32_t, std::int32_t> index;
    index.reserve(species.size());
    for (std::size_t k = 0; k < species.size(); ++k) {
        if (!index.emplace(species[k], static_cast<std::int32_t>(k)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    std::vector<std::int32_t> out(static_cast<std::size_t>(batch.n_atoms), -1);
    for (std::int64_t a = 0; a < batch.n_atoms; ++a) {
        auto it = index.find(batch.numbers[a]);
        if (it != index.end()) out[a] = it->second;
    }
    return out;
}

// One neighbour of a centre atom after filtering.
struct MtpPair {
    std::int32_t neighbor;
    double x, y, z;  // neighbour image minus centre, Angstrom
    double d;        // its length
};

// Calls fn(pair) for every pair of centre atom `a` except the atom's own home image; images of
// the atom in other cells are ordinary neighbours. Pairs of zero length are skipped.
template <class Fn>
void for_each_pair(const NeighborList& list, std::int64_t a, Fn&& fn) {
    for (std::int64_t p = list.offsets[a]; p < list.offsets[a + 1]; ++p) {
        const std::int32_t* shift = &list.shifts[3 * p];
        if (list.neighbors[p] == a && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const double d = std::sqrt(std::max(0.0, list.distances_squared[p]));
        if (!(d > 0.0)) continue;
        const double* v = &list.vectors[3 * p];
        fn(MtpPair{list.neighbors[p], v[0], v[1], v[2], d});
    }
}

// Structure loop: a structure seen after cancellation is skipped without progress; otherwise
// its atoms are processed in order (stopping early once cancelled) and `completed` advances by
// one. The control is never reset, so progress accumulates over calls. A cancelled run throws
// after the loop and returns nothing.
template <class AtomFn>
void for_each_atom(const StructureBatch& batch, ComputeControl& control, AtomFn&& atom) {
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (control.cancelled()) continue;
        for (std::int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
            if (control.cancelled()) break;
            atom(a);
        }
        control.advance();
    }
    if (control.cancelled()) throw CancelledError();
}

}  // namespace veltrane::mtp
