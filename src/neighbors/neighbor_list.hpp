// Periodic neighbour search: every image of every atom within a cutoff of each centre atom.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace veltrane {

// Allocator of arrays whose elements are left uninitialised when the array grows without a
// value (resize(n)): the search lengthens its row arrays and then writes every new element, so
// filling them with zeros first would only cost a second sweep over the memory. Copies and
// values given explicitly are constructed as usual.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// One array of pair rows: a std::vector in every respect except that resize(n) does not zero.
template <class T>
using RowArray = std::vector<T, UninitializedAllocator<T>>;

// Compressed-row pair table keyed by centre atom. Pairs with |v|^2 <= cutoff^2 are kept,
// self pairs (an atom's own home image, and its own periodic images) included.
struct NeighborList {
    double cutoff = 0.0;
    std::vector<std::int64_t> offsets;          // N + 1
    RowArray<std::int32_t> neighbors;           // P, atom indices of the batch passed in
    RowArray<std::int32_t> shifts;              // 3P lattice shifts, only when requested
    RowArray<double> vectors;                   // 3P, neighbour image minus centre
    RowArray<double> distances_squared;         // P
};

// How the pair arrays are built. Both schemes give identical lists on the calling thread.
enum class NeighborScheme {
    one_pass,         // a few centres at a time: count their pairs, then write them; the arrays
                      // grow geometrically, no count of the whole structure is held
    count_then_fill,  // count every centre's pairs, size the arrays once, then write the rows
};

// The meaning of a caller's `num_threads` setting, translated once where it enters: exactly 1
// is one pass, any other value (0, negative, several) count then fill. No thread is created.
constexpr NeighborScheme neighbor_scheme(std::int64_t num_threads) {
    return num_threads == 1 ? NeighborScheme::one_pass : NeighborScheme::count_then_fill;
}

// What a caller asks of the search.
struct NeighborSearch {
    double cutoff = 0.0;                                 // inclusive radius, Angstrom
    NeighborScheme scheme = NeighborScheme::count_then_fill;
    bool compact_images = false;  // filter the image list to images near the structure first
    bool with_shifts = true;      // fill NeighborList::shifts
    // Radius the periodic images and the bin grid are built for, and so the order of each
    // centre's pairs: 0 means the cutoff; otherwise finite and at least the cutoff. A list built
    // with cutoff c and order radius R holds exactly the pairs of the list built with cutoff R
    // that lie within c, in the same order and with the same bits: a caller that needs only
    // the pairs within c, but in the order of the wider list, searches at the cost of c.
    double order_radius = 0.0;
};

// Low-level form of the search with positional settings (the named form below is the one
// families use). num_threads == 1 gathers pairs in one pass; any other value counts then fills. Both give
// identical lists; all work runs on the calling thread. `control` may be empty.
void build_neighbor_list(NeighborList& out, const StructureBatch& batch,
                         const std::shared_ptr<ComputeControl>& control, int num_threads,
                         bool compact_images, bool with_shifts, double cutoff);

// Same, with a plain pointer to the control (may be null).
void build_neighbor_list(NeighborList& out, const StructureBatch& batch, const ComputeControl* control,
                         int num_threads, bool compact_images, bool with_shifts, double cutoff);

// The search with named settings. `control` may be null (no cancellation).
void build_neighbor_list(NeighborList& out, const StructureBatch& batch, const ComputeControl* control,
                         const NeighborSearch& search);

// Arrays a caller owns that receive a one-structure list (the memory of result arrays, for
// example): rows in the layout of NeighborList, pairs counted from offsets[0] = 0.
struct NeighborArrays {
    std::int64_t* offsets = nullptr;           // atoms + 1
    std::int32_t* neighbors = nullptr;         // P
    std::int32_t* shifts = nullptr;            // 3P; may be null when shifts are not asked for
    double* vectors = nullptr;                 // 3P
    double* distances_squared = nullptr;       // P
};

// Called once per search, after the pairs are counted, with the atom count and the pair count
// P; returns room for exactly that many rows. It may throw (the search then stops with it).
using NeighborArraysAllocator = std::function<NeighborArrays(std::int64_t atoms, std::int64_t pairs)>;

// The list of a one-structure batch written straight into the caller's arrays: pass 1 counts
// each centre's pairs, `allocate` provides the room, pass 2 writes every row once in its final
// place (no intermediate list, no second copy). Checks, errors, pairs, order and bits are those
// of build_neighbor_list with the same search; the scheme is always count then fill. A
// cancelled search throws CancelledError after `allocate` may have been called: what was
// written is then incomplete.
void build_neighbor_arrays(const StructureBatch& structure, const ComputeControl* control,
                           const NeighborSearch& search, const NeighborArraysAllocator& allocate);

// The neighbour list of a one-structure batch, built a block of centre atoms at a time: the
// periodic images and their bins are prepared once, and `fill` writes the rows of any range of
// centres with exactly the pairs, order and bits build_neighbor_list gives those centres. A
// caller that consumes rows as it goes holds one block of pairs instead of the whole list.
class NeighborRowStream {
public:
    // Checks and errors as build_neighbor_list; the batch must hold exactly one structure.
    NeighborRowStream(const StructureBatch& structure, const ComputeControl* control, const NeighborSearch& search);
    ~NeighborRowStream();
    NeighborRowStream(const NeighborRowStream&) = delete;
    NeighborRowStream& operator=(const NeighborRowStream&) = delete;

    // Rows of centres [begin, end) into `rows`, replacing its pairs (their capacity is kept):
    // centre a is row a - begin, offsets count from 0. Polls the control per centre and throws
    // CancelledError once it is cancelled.
    void fill(NeighborList& rows, std::int64_t begin, std::int64_t end);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace veltrane
