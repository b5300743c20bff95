// The pair filter every MTP evaluation shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/compute_control.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::mtp {

// One neighbour of a centre atom after filtering.
struct MtpPair {
    std::int32_t neighbor;
    double x, y, z;  // neighbour image minus centre, Angstrom
    double d;        // its length
};

// Calls fn(pair) for every pair of centre atom `a` except the atom's own home image; images of
// the atom in other cells are ordinary neighbours. Pairs of zero length are skipped. A pair of
// a wide basis costs thousands of operations and a centre in a small cell has hundreds of
// thousands of pairs, so the control is polled per pair; the loop ends once a stop is requested.
template <class Fn>
void for_each_pair(const NeighborList& list, std::int64_t a, CallControl& call, Fn&& fn) {
    for (std::int64_t p = list.offsets[a]; p < list.offsets[a + 1]; ++p) {
        if (call.stop_requested()) return;
        const std::int32_t* shift = &list.shifts[3 * p];
        if (list.neighbors[p] == a && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const double d = std::sqrt(std::max(0.0, list.distances_squared[p]));
        if (!(d > 0.0)) continue;
        const double* v = &list.vectors[3 * p];
        fn(MtpPair{list.neighbors[p], v[0], v[1], v[2], d});
    }
}

}  // namespace veltrane::mtp
