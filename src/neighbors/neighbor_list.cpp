#include "neighbors/neighbor_list.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/huge_pages.hpp"

namespace veltrane {

namespace {

// Huge pages for the 2 MiB-aligned interior of a freshly reserved, not yet written array. A
// large neighbour list is written once, straight after this; with 4 KiB pages every 85 pairs
// would cost a page fault, which made the cost per pair grow with the system.
template <class T, class A>
void advise_huge_pages(std::vector<T, A>& v) {
    veltrane::advise_huge_pages(static_cast<const void*>(v.data()), v.capacity() * sizeof(T));
}

// Reserves room for n elements; memory newly taken for it is advised onto huge pages.
template <class T, class A>
void reserve_fresh(std::vector<T, A>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    v.reserve(n);
    advise_huge_pages(v);
}

using Vec3 = std::array<double, 3>;

Vec3 cross(const double* u, const double* v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

double dot(const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// Largest number of periodic images (over all shifts and atoms) one structure may generate:
// image and bin indices are 32-bit.
constexpr double kMaxImages = 2147483647.0;

// Upper bound on a single bin count before the grid cap is applied; keeps every float-to-int
// conversion in range.
constexpr double kMaxBinsPerAxis = 1073741824.0;

struct PeriodicImage {
    std::int32_t atom;
    std::int32_t shift[3];
    double position[3];
};

// Memory one image costs while the search holds it: the image itself, its bin index and slot
// in the sorted order, its coordinates copied in bin order, and up to eight bins of start and
// fill tables (the grid has at most 8 bins per image beyond its 4096-bin floor).
constexpr double kBytesPerImage =
    sizeof(PeriodicImage) + 2.0 * sizeof(std::int32_t) + 3.0 * sizeof(double) + 16.0 * sizeof(std::int32_t);

constexpr const char* kTooManyImagesMessage =
    "neighbor search needs too many periodic images (cutoff too large for the cell, "
    "or atoms too far outside it)";

constexpr const char* kImageMemoryMessage =
    "neighbor search needs more memory for its periodic images than can be allocated "
    "(cutoff too large for the cell)";

// How pass 2 writes rows: ordinary stores, or stores that bypass the caches (x86-64; plain
// stores elsewhere). Both write the same bits.
struct CachedStores {
    template <class T>
    static void put(T* at, T value) { *at = value; }
    static void finish() {}
};

struct StreamingStores {
#if defined(__x86_64__) || defined(_M_X64)
    static void put(std::int32_t* at, std::int32_t value) { _mm_stream_si32(reinterpret_cast<int*>(at), value); }
    static void put(double* at, double value) {
        _mm_stream_si64(reinterpret_cast<long long*>(at), std::bit_cast<long long>(value));
    }
    // Streaming stores are weakly ordered: fence them before the rows are handed over.
    static void finish() { _mm_sfence(); }
#else
    template <class T>
    static void put(T* at, T value) { *at = value; }
    static void finish() {}
#endif
};

// Bytes of one row of the caller's arrays (neighbour, shift, vector, squared distance), and the
// size of a list above which its rows are streamed: well beyond the 1-2 MiB a core caches.
constexpr double kBytesPerRow = 4.0 + 12.0 + 24.0 + 8.0;
constexpr double kStreamingBytes = 8.0 * 1024.0 * 1024.0;

// How the row arrays of a list grow when a group of rows does not fit: to exactly the rows
// asked for (they are the last), or geometrically (more follow, and their number is unknown).
enum class RowGrowth { exact, geometric };

// Centres counted at a time by the one-pass scheme: their accepted images (a few kB) stay in
// cache until their rows are written.
constexpr std::int64_t kOnePassCentres = 64;

// Bin coordinate along one axis of a uniform grid: truncation of the scaled offset, limited to
// the grid. The limits are applied in floating point, so NaN or huge coordinates never reach an
// integer conversion out of range. Monotone in p (NaN aside), which the image filter relies on.
std::int64_t bin_in(double p, double lower, double width, std::int64_t count) {
    double t = (p - lower) / width;
    const double top = static_cast<double>(count - 1);
    if (!(t <= top)) t = top;
    if (!(t >= 0.0)) t = 0.0;
    return static_cast<std::int64_t>(t);
}

// Uniform bins over the bounding box [lo, hi] of a point set, never narrower than `min_width`,
// so the 3x3x3 block of bins around a point contains every point within `min_width` of it.
// This grid fixes the order in which a search visits points (bin z, y, x, then point order).
struct BinGeometry {
    std::int64_t n[3] = {1, 1, 1};
    double lower[3] = {0.0, 0.0, 0.0};
    double extent[3] = {0.0, 0.0, 0.0};
    double width[3] = {1.0, 1.0, 1.0};

    // lo > hi along an axis (no finite point) gives a one-bin axis at the origin.
    void set_bounds(const double (&lo_in)[3], const double (&hi_in)[3], double min_width) {
        for (int k = 0; k < 3; ++k) {
            double lo = lo_in[k], hi = hi_in[k];
            if (lo > hi) lo = hi = 0.0;
            lower[k] = lo - 1e-10;
            extent[k] = (hi + 1e-10) - lower[k];
            double bins = std::trunc(extent[k] / min_width);
            if (!(bins >= 1.0)) bins = 1.0;
            if (bins > kMaxBinsPerAxis) bins = kMaxBinsPerAxis;
            n[k] = static_cast<std::int64_t>(bins);
            width[k] = std::max(extent[k] / static_cast<double>(n[k]), min_width);
        }
    }

    std::int64_t bin_along(int k, double p) const { return bin_in(p, lower[k], width[k], n[k]); }
};

// Running per-axis bounds of the finite coordinates of a point set.
struct Bounds {
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()};
    // True when adding p would change no bound.
    bool holds(const double* p) const {
        for (int k = 0; k < 3; ++k) {
            if (is_finite(p[k]) && !(p[k] >= lo[k] && p[k] <= hi[k])) return false;
        }
        return true;
    }
    void add(const double* p) {
        for (int k = 0; k < 3; ++k) {
            if (!is_finite(p[k])) continue;   // non-finite points never pair; ignore them here
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
};

// Most bins a search grid may have per point it holds (beyond a floor of 4096): a sparse set of
// points in a large box would otherwise ask for far more bins than points.
std::int64_t bin_cap(std::int64_t points) {
    constexpr std::int64_t kCeiling = std::int64_t{1} << 30;   // linear bin indices stay 32-bit
    const double cap = std::max(4096.0, 8.0 * static_cast<double>(points));
    return cap >= static_cast<double>(kCeiling) ? kCeiling : static_cast<std::int64_t>(cap);
}

// Bin grid over a small point set (the home atoms of compact mode), coarsened to the cap by
// halving the busiest axis. Bins only grow wider, so the 3x3x3 block still holds every point
// within `min_width`.
struct CellGrid {
    BinGeometry geometry;
    std::int64_t n[3] = {1, 1, 1};
    double width[3] = {1.0, 1.0, 1.0};
    std::vector<std::int32_t> start;   // n0*n1*n2 + 1 entries
    std::vector<std::int32_t> order;   // point indices sorted by bin, stable

    const double* lower() const { return geometry.lower; }
    std::int64_t bin_along(int k, double p) const { return bin_in(p, geometry.lower[k], width[k], n[k]); }
    std::int64_t linear(std::int64_t bx, std::int64_t by, std::int64_t bz) const {
        return bx + n[0] * (by + n[1] * bz);
    }

    template <class PositionOf>
    void build(std::int64_t count, double min_width, PositionOf position_of) {
        Bounds bounds;
        for (std::int64_t i = 0; i < count; ++i) bounds.add(position_of(i));
        geometry.set_bounds(bounds.lo, bounds.hi, min_width);
        for (int k = 0; k < 3; ++k) n[k] = geometry.n[k];
        const double cap = static_cast<double>(bin_cap(count));
        while (static_cast<double>(n[0]) * static_cast<double>(n[1]) * static_cast<double>(n[2]) > cap) {
            int widest = 0;
            for (int k = 1; k < 3; ++k) if (n[k] > n[widest]) widest = k;
            n[widest] = (n[widest] + 1) / 2;
        }
        for (int k = 0; k < 3; ++k) {
            width[k] = std::max(geometry.extent[k] / static_cast<double>(n[k]), min_width);
        }
        const std::int64_t n_bins = n[0] * n[1] * n[2];
        start.assign(static_cast<std::size_t>(n_bins + 1), 0);
        std::vector<std::int32_t> bin_of(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            const double* p = position_of(i);
            const std::int64_t b = linear(bin_along(0, p[0]), bin_along(1, p[1]), bin_along(2, p[2]));
            bin_of[i] = static_cast<std::int32_t>(b);
            ++start[b + 1];
        }
        for (std::int64_t b = 0; b < n_bins; ++b) start[b + 1] += start[b];
        order.resize(static_cast<std::size_t>(count));
        std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < count; ++i) order[fill[bin_of[i]]++] = static_cast<std::int32_t>(i);
    }
};

// Atom and lattice shift of an image, stored in bin order next to its coordinates so that a
// pair found by the scan is delivered without a jump back into the image list.
struct ImageTag {
    std::int32_t atom;
    std::int32_t shift[3];
};

// A pair accepted by the coarse-grid scan, with the key that restores the fine grid's order.
struct FoundPair {
    std::uint64_t key;
    std::int32_t q;
    double vx, vy, vz, d2;
};

// Working memory of one structure's search. One instance per thread is reused from call to
// call, so that a warm thread neither asks the system for pages nor zeroes them again; it is
// given back once it holds more than kKeptScratchBytes, which bounds what an idle thread keeps.
struct SearchScratch {
    std::vector<PeriodicImage> images;   // kept images, image-list order
    std::vector<std::int32_t> bin_of;    // search bin of each kept image
    std::vector<std::int32_t> start;     // search bins + 1 entries
    std::vector<std::int32_t> fill;
    std::vector<std::int32_t> order;     // kept-image index of each sorted slot
    std::vector<double> xyz;             // sorted coordinates, x y z of each image together
    std::vector<ImageTag> tags;          // sorted atoms and shifts
    std::vector<std::int32_t> fine_bins; // keyed scan: ordering-grid bin of each sorted image (x y z)
    std::vector<FoundPair> found;        // coarse scan, one centre
    std::vector<std::int32_t> accepted;  // count-then-fill, sorted image of every pair
    std::vector<std::int64_t> offsets;   // count-then-fill into caller arrays, per-centre offsets
    std::vector<double> frac;            // compact mode, fractional coordinates of the atoms
    bool in_use = false;

    std::size_t capacity_bytes() const {
        return images.capacity() * sizeof(PeriodicImage) +
               (bin_of.capacity() + start.capacity() + fill.capacity() + order.capacity() + accepted.capacity() +
                fine_bins.capacity()) *
                   sizeof(std::int32_t) +
               offsets.capacity() * sizeof(std::int64_t) +
               (xyz.capacity() + frac.capacity()) * sizeof(double) +
               tags.capacity() * sizeof(ImageTag) + found.capacity() * sizeof(FoundPair);
    }
};

constexpr std::size_t kKeptScratchBytes = std::size_t{64} << 20;

// The calling thread's scratch for the lifetime of one search; a nested search on the same
// thread (none exists today) would get a private one.
class ScratchLease {
public:
    ScratchLease() {
        thread_local SearchScratch shared;
        if (shared.in_use) {
            own_ = std::make_unique<SearchScratch>();
            scratch_ = own_.get();
        } else {
            scratch_ = &shared;
        }
        scratch_->in_use = true;
        scratch_->images.clear();
    }
    ~ScratchLease() {
        scratch_->in_use = false;
        if (!own_ && scratch_->capacity_bytes() > kKeptScratchBytes) *scratch_ = SearchScratch{};
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    SearchScratch& operator*() const { return *scratch_; }
    SearchScratch* operator->() const { return scratch_; }

private:
    std::unique_ptr<SearchScratch> own_;
    SearchScratch* scratch_ = nullptr;
};

// Shift range along each lattice direction. |b_k| is the inverse spacing of the lattice planes
// spanned by the other two vectors, so shifts up to |b_k|*cutoff + 1 reach every image within
// the cutoff when the atoms lie within one cell length along k. The search wraps atoms spread
// over more than one cell first; the range still grows with any spread left (rounding).
std::array<std::int32_t, 3> shift_ranges(const Vec3 (&b)[3], const double* positions,
                                         std::int64_t count, double cutoff) {
    std::array<std::int32_t, 3> ranges{};
    double images = static_cast<double>(count);
    for (int k = 0; k < 3; ++k) {
        double f_min = std::numeric_limits<double>::infinity();
        double f_max = -std::numeric_limits<double>::infinity();
        for (std::int64_t j = 0; j < count; ++j) {
            const double f = dot(positions + 3 * j, b[k].data());
            if (!is_finite(f)) continue;
            f_min = std::min(f_min, f);
            f_max = std::max(f_max, f);
        }
        const double spread = f_max > f_min ? f_max - f_min : 0.0;
        const double reach = std::sqrt(dot(b[k].data(), b[k].data())) * cutoff;
        const double range = std::floor(std::max(1.0, spread) + reach);
        if (!(range <= kMaxImages)) {
            throw std::invalid_argument(kTooManyImagesMessage);
        }
        ranges[k] = static_cast<std::int32_t>(range);
        images *= 2.0 * range + 1.0;
    }
    if (count > 0 && !(images <= kMaxImages)) {
        throw std::invalid_argument(kTooManyImagesMessage);
    }
    return ranges;
}

class StructureSearch {
public:
    // `order_cutoff` (at least `cutoff`) is the radius the images and the ordering grid are
    // built for; pairs are accepted within `cutoff`.
    StructureSearch(const StructureBatch& batch, std::int64_t s, const ComputeControl* control,
                    bool compact_images, double cutoff, double order_cutoff)
        : batch_(batch), control_(control), cutoff_(cutoff), c2_(cutoff * cutoff),
          order_cutoff_(order_cutoff), split_(order_cutoff > cutoff) {
        structure_ = s;
        first_ = batch.offsets[s];
        last_ = batch.offsets[s + 1];
        const double* a = batch.cells + 9 * s;
        const double det = cell_determinant(a);
        if (!is_finite(det) || std::fabs(det) < 1e-14) throw std::invalid_argument("cell matrix is singular");
        for (int k = 0; k < 3; ++k) {
            Vec3 c = cross(a + 3 * ((k + 1) % 3), a + 3 * ((k + 2) % 3));
            for (int d = 0; d < 3; ++d) b_[k][d] = c[d] / det;
        }
        const std::int64_t count = last_ - first_;
        // No atoms, no images and no pairs, whatever the cutoff: the shift loops below would
        // otherwise run over (2L+1)^3 empty shifts.
        if (count == 0) return;
        home_ = batch.positions + 3 * first_;
        if (!fits_one_cell()) wrap_into_cell(a);
        if (split_) set_reach_box();
        const auto ranges = shift_ranges(b_, home_, count, order_search_cutoff_);
        if (compact_images) {
            make_compact_images(a, ranges);
        } else {
            make_all_images(a, ranges);
        }
        sort_images();
    }

    // Appends the rows of centres [begin, end) (local indices) to the pair arrays of `out`,
    // after the rows it already holds; row_offsets[k] receives the first row of centre
    // begin + k, row_offsets[end - begin] the end of the last. Centres are counted `group` at a
    // time (the accepted images noted), then their rows are written through raw pointers into
    // arrays lengthened once for the whole group; a group that covers the range sizes the arrays
    // exactly once. `growth` says how arrays grow when they must: exactly to the size asked (the last
    // rows they will receive) or geometrically (more rows follow: a few reallocations in all,
    // never one per pair). Throws CancelledError once the control is cancelled.
    template <class Out>
    void append_rows(Out& out, std::int64_t begin, std::int64_t end, std::int64_t group, bool with_shifts,
                     std::int64_t* row_offsets, RowGrowth growth) {
        std::vector<std::int64_t>& counts = scratch_->offsets;
        std::size_t base = out.neighbors.size();
        for (std::int64_t g = begin; g < end; g += group) {
            const std::int64_t g_end = std::min(end, g + group);
            counts.resize(static_cast<std::size_t>(g_end - g + 1));
            count_pairs(g, g_end, counts.data());
            for (std::int64_t i = g; i < g_end; ++i) row_offsets[i - begin] = static_cast<std::int64_t>(base) + counts[i - g];
            const std::size_t stop = base + static_cast<std::size_t>(counts[g_end - g]);
            reserve_rows(out, stop, with_shifts, growth);
            // Lengthening a row array leaves the new rows uninitialised; each is written below.
            out.neighbors.resize(stop);
            if (with_shifts) out.shifts.resize(3 * stop);
            out.vectors.resize(3 * stop);
            out.distances_squared.resize(stop);
            for (std::int64_t i = g; i < g_end; ++i) {
                throw_if_cancelled();
                const std::size_t row = base + static_cast<std::size_t>(counts[i - g]);
                write_pairs(i, counts[i - g], counts[i + 1 - g], out.neighbors.data() + row,
                            with_shifts ? out.shifts.data() + 3 * row : nullptr, out.vectors.data() + 3 * row,
                            out.distances_squared.data() + row);
            }
            base = stop;
        }
        row_offsets[end - begin] = static_cast<std::int64_t>(base);
    }

    // Count then fill into arrays the caller provides once the pair count is known: every
    // row is written exactly once, straight into its final place.
    void run_into(const NeighborArraysAllocator& allocate, bool with_shifts) {
        const std::int64_t count = last_ - first_;
        std::vector<std::int64_t>& offsets = scratch_->offsets;
        offsets.assign(static_cast<std::size_t>(count + 1), 0);
        count_pairs(0, count, offsets.data());
        const NeighborArrays out = allocate(count, offsets[count]);
        std::copy(offsets.begin(), offsets.end(), out.offsets);
        auto fill = [&](auto store) {
            using Store = decltype(store);
            for (std::int64_t i = 0; i < count; ++i) {
                if (cancelled()) continue;
                const std::int64_t base = offsets[i];
                write_pairs<Store>(i, offsets[i], offsets[i + 1], out.neighbors + base,
                                   with_shifts ? out.shifts + 3 * base : nullptr, out.vectors + 3 * base,
                                   out.distances_squared + base);
            }
            Store::finish();
        };
        // Rows far larger than a core's cache are evicted before anyone reads them back: they
        // are written around the cache, which spares reading every line before writing it.
        const double bytes = static_cast<double>(offsets[count]) * kBytesPerRow;
        if (bytes > kStreamingBytes) {
            fill(StreamingStores{});
        } else {
            fill(CachedStores{});
        }
        throw_if_cancelled();
    }

private:
    // Capacity for `rows` rows in every pair array of `out` (shifts only when asked for).
    template <class Out>
    static void reserve_rows(Out& out, std::size_t rows, bool with_shifts, RowGrowth growth) {
        static const std::string too_many = "neighbor list has too many pairs";
        const std::size_t rows3 = checked_mul<std::size_t>(rows, 3, too_many);
        auto grow = [&](auto& v, std::size_t n) {
            if (n <= v.capacity()) return;
            reserve_fresh(v, growth == RowGrowth::geometric ? std::max(n, 2 * v.capacity()) : n);
        };
        grow(out.neighbors, rows);
        if (with_shifts) grow(out.shifts, rows3);
        grow(out.vectors, rows3);
        grow(out.distances_squared, rows);
    }

    // Accepted pairs of centres [begin, end) (local indices) into offsets[1 .. end - begin],
    // prefix-summed from offsets[0] = 0, noting the sorted image of every accepted pair in
    // `accepted` from its start. Throws CancelledError when the control was cancelled during
    // the pass.
    void count_pairs(std::int64_t begin, std::int64_t end, std::int64_t* offsets) {
        const std::int64_t count = last_ - first_;
        const std::int64_t centres = end - begin;
        std::vector<std::int32_t>& accepted = scratch_->accepted;
        // Room for the pairs of a uniform structure of this density, so that a first call does
        // not grow the list step by step.
        const double volume = std::fabs(cell_determinant(batch_.cells + 9 * structure_));
        const double ball = 4.0 / 3.0 * 3.141592653589793 * search_cutoff_ * search_cutoff_ * search_cutoff_;
        const double pairs_hint = std::min(1.25 * static_cast<double>(centres) * (1.0 + ball * static_cast<double>(count) / volume),
                                           static_cast<double>(centres) * static_cast<double>(kept_));
        if (pairs_hint > static_cast<double>(accepted.capacity()) && pairs_hint < 1e9) {
            accepted.reserve(static_cast<std::size_t>(pairs_hint));
        }
        offsets[0] = 0;
        if (!coarse_ && wrap_.empty() && kept_ > 0) {
            // Pairs as found: the branch-free form. `accepted` only grows (its size is a
            // high-water mark, so a warm thread does not clear and refill it); `used` counts.
            std::size_t used = 0;
            for (std::int64_t i = begin; i < end; ++i) {
                offsets[i - begin + 1] = 0;
                if (cancelled()) continue;
                std::int64_t lo[3], hi[3];
                block_of(home_ + 3 * i, lo, hi);
                const std::size_t room = used + block_candidates(lo, hi);
                if (accepted.size() < room) {
                    // Doubling, but within the room already reserved while that suffices.
                    std::size_t target = std::max(room, 2 * accepted.size());
                    if (room <= accepted.capacity()) target = std::min(target, accepted.capacity());
                    accepted.resize(target);
                }
                const std::size_t n = accept_block(first_ + i, lo, hi, accepted.data() + used);
                used += n;
                offsets[i - begin + 1] = static_cast<std::int64_t>(n);
            }
            throw_if_cancelled();
            for (std::int64_t k = 0; k < centres; ++k) offsets[k + 1] += offsets[k];
            return;
        }
        accepted.clear();
        for (std::int64_t i = begin; i < end; ++i) {
            offsets[i - begin + 1] = 0;
            if (cancelled()) continue;
            const std::size_t before = accepted.size();
            scan(first_ + i, [&](std::int32_t q, std::int32_t, const std::int32_t*, double, double, double,
                                 double) { accepted.push_back(q); });
            offsets[i - begin + 1] = static_cast<std::int64_t>(accepted.size() - before);
        }
        throw_if_cancelled();
        for (std::int64_t k = 0; k < centres; ++k) offsets[k + 1] += offsets[k];
    }

    // Pass 2: replays the pairs the count pass accepted for centre i (local index), entries
    // [p0, p1) of `accepted`, with the same arithmetic and order, writing them from the given
    // row pointers on; `shifts` may be null. Store is CachedStores or StreamingStores (same
    // values, same bits).
    template <class Store = CachedStores>
    void write_pairs(std::int64_t i, std::int64_t p0, std::int64_t p1, std::int32_t* neighbors,
                     std::int32_t* shifts, double* vectors, double* distances_squared) const {
        const SearchScratch& S = *scratch_;
        const double* r = home_ + 3 * i;
        const double rx = r[0], ry = r[1], rz = r[2];
        const std::int32_t* accepted = S.accepted.data();
        const double* xyz = S.xyz.data();
        std::size_t k = 0;
        auto write_pair = [&](std::int32_t, std::int32_t atom, const std::int32_t* shift, double vx, double vy,
                              double vz, double d2) {
            Store::put(neighbors + k, atom);
            if (shifts != nullptr) {
                Store::put(shifts + 3 * k, shift[0]);
                Store::put(shifts + 3 * k + 1, shift[1]);
                Store::put(shifts + 3 * k + 2, shift[2]);
            }
            Store::put(vectors + 3 * k, vx);
            Store::put(vectors + 3 * k + 1, vy);
            Store::put(vectors + 3 * k + 2, vz);
            Store::put(distances_squared + k, d2);
            ++k;
        };
        for (std::int64_t p = p0; p < p1; ++p) {
            const std::int32_t q = accepted[p];
            const double* at = xyz + 3 * static_cast<std::size_t>(q);
            const double vx = at[0] - rx, vy = at[1] - ry, vz = at[2] - rz;
            const double d2 = (vx * vx + vy * vy) + vz * vz;
            deliver(first_ + i, q, vx, vy, vz, d2, write_pair);
        }
    }

    bool cancelled() const { return control_ != nullptr && control_->cancelled(); }
    void throw_if_cancelled() const {
        if (cancelled()) throw CancelledError();
    }

    // Calls visit(m0, m1, m2, D) for every lattice shift of the ranges, m0 outermost, with the
    // translation D = m0 a0 + m1 a1 + m2 a2 grouped as every image position is formed.
    template <class Visit>
    void for_each_shift(const double* a, const std::array<std::int32_t, 3>& L, Visit&& visit) const {
        for (std::int32_t m0 = -L[0]; m0 <= L[0]; ++m0) {
            for (std::int32_t m1 = -L[1]; m1 <= L[1]; ++m1) {
                for (std::int32_t m2 = -L[2]; m2 <= L[2]; ++m2) {
                    throw_if_cancelled();
                    double D[3];
                    for (int d = 0; d < 3; ++d) D[d] = (m0 * a[d] + m1 * a[3 + d]) + m2 * a[6 + d];
                    visit(m0, m1, m2, D);
                }
            }
        }
    }

    // Every image of every atom (shifts m0, m1, m2 outermost, then atoms). The bin grid is the
    // one over all of them; only the images that fall in a bin some centre's 3x3x3 block can
    // reach are stored, in their list order, so the pairs and their order are those of the
    // whole list while the memory follows the structure rather than (2L+1)^3 copies of it.
    void make_all_images(const double* a, const std::array<std::int32_t, 3>& L) {
        const std::int64_t count = last_ - first_;
        std::int64_t n_images = count;
        for (int k = 0; k < 3; ++k) {
            n_images = checked_mul<std::int64_t>(n_images, 2 * static_cast<std::int64_t>(L[k]) + 1,
                                                 "neighbor search needs too many periodic images");
        }
        // Bounds of all image positions. Rounding is monotone, so along each axis the smallest
        // r_j + D over the atoms is the smallest r_j plus D, rounded; the per-shift extremes
        // give the grid of the whole list exactly. Should a translation overflow, every image
        // is visited instead.
        Bounds home;
        for (std::int64_t j = 0; j < count; ++j) home.add(home_ + 3 * j);
        Bounds all;
        bool exact = true;
        for_each_shift(a, L, [&](std::int32_t, std::int32_t, std::int32_t, const double* D) {
            double lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                lo[k] = home.lo[k] + D[k];
                hi[k] = home.hi[k] + D[k];
                if (!is_finite(lo[k]) || !is_finite(hi[k])) exact = false;
            }
            all.add(lo);
            all.add(hi);
        });
        if (!exact) {
            all = Bounds{};
            for_each_shift(a, L, [&](std::int32_t, std::int32_t, std::int32_t, const double* D) {
                for (std::int64_t j = 0; j < count; ++j) {
                    const double* r = home_ + 3 * j;
                    const double p[3] = {r[0] + D[0], r[1] + D[1], r[2] + D[2]};
                    all.add(p);
                }
            });
        }
        fine_.set_bounds(all.lo, all.hi, order_search_cutoff_);
        set_region();
        const double max_kept = image_budget(a);

        std::vector<PeriodicImage>& images = scratch_->images;
        // Room for the images a uniform structure puts in the region (its volume over the
        // cell's, times the atoms), so that a first call does not grow the list step by step.
        double region_volume = 1.0;
        for (int k = 0; k < 3; ++k) region_volume *= static_cast<double>(span_[k]) * fine_.width[k];
        const double expected = static_cast<double>(count) * region_volume / std::fabs(cell_determinant(a));
        const double hint = std::min({1.25 * expected, static_cast<double>(n_images), max_kept});
        if (hint > static_cast<double>(images.capacity())) images.reserve(static_cast<std::size_t>(hint));
        for_each_shift(a, L, [&](std::int32_t m0, std::int32_t m1, std::int32_t m2, const double* D) {
            if (exact) {
                // Bins are monotone in the position: the images of this shift span the bins of
                // the extreme atoms, and a shift whose span misses the region adds nothing.
                for (int k = 0; k < 3; ++k) {
                    const std::int64_t b_lo = fine_.bin_along(k, home.lo[k] + D[k]);
                    const std::int64_t b_hi = fine_.bin_along(k, home.hi[k] + D[k]);
                    if (b_hi < origin_[k] || b_lo >= origin_[k] + span_[k]) return;
                    if (split_ && (home.hi[k] + D[k] < box_lo_[k] || home.lo[k] + D[k] > box_hi_[k])) return;
                }
            }
            for (std::int64_t j = 0; j < count; ++j) {
                const double* r = home_ + 3 * j;
                const double p[3] = {r[0] + D[0], r[1] + D[1], r[2] + D[2]};
                if (!in_region(p) || !in_reach_box(p)) continue;
                if (!(static_cast<double>(images.size()) < max_kept)) throw AllocationTooLarge(kImageMemoryMessage);
                images.push_back({static_cast<std::int32_t>(first_ + j), {m0, m1, m2}, {p[0], p[1], p[2]}});
            }
        });
    }

    // The most images the search may hold, and a failure before the long image loops when
    // even a lower bound on what it must hold exceeds that: every lattice vector D with
    // |D| < cutoff keeps an image of each atom (within the cutoff of the atom itself). The
    // cells of the lattice tile space, so a ball of radius cutoff - 3 (|a0| + |a1| + |a2|)
    // holds at least its volume / V of such vectors. The budget leaves room for the copy a
    // growing vector makes.
    double image_budget(const double* a) const {
        const std::int64_t count = last_ - first_;
        const double max_kept = static_cast<double>(allocatable_bytes()) / (kBytesPerImage + sizeof(PeriodicImage));
        const double diameter = std::sqrt(dot(a, a)) + std::sqrt(dot(a + 3, a + 3)) + std::sqrt(dot(a + 6, a + 6));
        const double inner = search_cutoff_ - 3.0 * diameter;
        if (inner > 0.0) {
            const double volume = std::fabs(cell_determinant(a));
            const double lattice_points = 4.0 / 3.0 * 3.141592653589793 * inner * inner * inner / volume - 1.0;
            if (static_cast<double>(count) * lattice_points > max_kept) throw AllocationTooLarge(kImageMemoryMessage);
        }
        return max_kept;
    }

    // Compact mode: home atoms first, then images of other cells built from unwrapped
    // fractional coordinates, kept only when strictly within the cutoff of some atom of the
    // structure. Candidates are tested against a bin grid of the home atoms instead of every
    // atom; the test itself (Euclidean distance strictly below the cutoff) is unchanged.
    void make_compact_images(const double* a, const std::array<std::int32_t, 3>& L) {
        const std::int64_t count = last_ - first_;
        const double* home = home_;
        std::vector<PeriodicImage>& images = scratch_->images;
        for (std::int64_t j = first_; j < last_; ++j) {
            const double* r = home_ + 3 * (j - first_);
            images.push_back({static_cast<std::int32_t>(j), {0, 0, 0}, {r[0], r[1], r[2]}});
        }
        std::vector<double>& frac = scratch_->frac;
        frac.resize(static_cast<std::size_t>(3 * count));
        for (std::int64_t j = 0; j < count; ++j) {
            for (int k = 0; k < 3; ++k) frac[3 * j + k] = dot(home + 3 * j, b_[k].data());
        }
        // Bins slightly wider than the cutoff so rounding in the bin coordinate never hides a
        // home atom that is within the cutoff.
        CellGrid grid;
        grid.build(count, order_search_cutoff_ * (1.0 + 1e-8), [&](std::int64_t i) { return home + 3 * i; });
        // The test is sqrt(d2) < cutoff; squared distances clearly on one side of cutoff^2 (by
        // far more than the rounding of the square and the root) are decided without the root.
        const double surely_in = order_search_cutoff_ * order_search_cutoff_ * (1.0 - 1e-12);
        const double surely_out = order_search_cutoff_ * order_search_cutoff_ * (1.0 + 1e-12);
        auto near_home = [&](const double* p) {
            std::int64_t lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                const double t = (p[k] - grid.lower()[k]) / grid.width[k];
                if (!(t >= -1.0 && t < static_cast<double>(grid.n[k]) + 1.0)) return false;
                const std::int64_t c = grid.bin_along(k, p[k]);
                lo[k] = std::max<std::int64_t>(c - 1, 0);
                hi[k] = std::min<std::int64_t>(c + 1, grid.n[k] - 1);
            }
            for (std::int64_t bz = lo[2]; bz <= hi[2]; ++bz) {
                for (std::int64_t by = lo[1]; by <= hi[1]; ++by) {
                    const std::int32_t begin = grid.start[grid.linear(lo[0], by, bz)];
                    const std::int32_t end = grid.start[grid.linear(hi[0], by, bz) + 1];
                    for (std::int32_t q = begin; q < end; ++q) {
                        const double* h = home + 3 * grid.order[q];
                        const double dx = p[0] - h[0], dy = p[1] - h[1], dz = p[2] - h[2];
                        const double d2 = (dx * dx + dy * dy) + dz * dz;
                        if (d2 > surely_out) continue;
                        if (d2 < surely_in || std::sqrt(d2) < order_search_cutoff_) return true;
                    }
                }
            }
            return false;
        };
        // The kept images are only known while filtering: the budget is checked as they come.
        // The ordering grid spans every image the filter keeps; with a narrower acceptance
        // radius only those within its reach of the home atoms are stored.
        const double max_kept = image_budget(a);
        Bounds all;
        for (const PeriodicImage& im : images) all.add(im.position);
        auto image_of = [&](std::int64_t j, std::int32_t m0, std::int32_t m1, std::int32_t m2) {
            const double g0 = frac[3 * j] - m0, g1 = frac[3 * j + 1] - m1, g2 = frac[3 * j + 2] - m2;
            PeriodicImage im{static_cast<std::int32_t>(first_ + j), {-m0, -m1, -m2}, {}};
            for (int d = 0; d < 3; ++d) im.position[d] = (g0 * a[d] + g1 * a[3 + d]) + g2 * a[6 + d];
            return im;
        };
        // Interval of the coordinates the images of shift m can take along each axis: from the
        // range of the fractional coordinates, widened far beyond the rounding of the products.
        double f_lo[3], f_hi[3];
        for (int i = 0; i < 3; ++i) {
            f_lo[i] = std::numeric_limits<double>::infinity();
            f_hi[i] = -std::numeric_limits<double>::infinity();
            for (std::int64_t j = 0; j < count; ++j) {
                f_lo[i] = std::min(f_lo[i], frac[3 * j + i]);
                f_hi[i] = std::max(f_hi[i], frac[3 * j + i]);
            }
        }
        auto shift_box = [&](const std::int32_t* m, double* lo, double* hi) {
            for (int d = 0; d < 3; ++d) {
                double low = 0.0, high = 0.0, size = 0.0;
                for (int i = 0; i < 3; ++i) {
                    const double u = (f_lo[i] - m[i]) * a[3 * i + d], v = (f_hi[i] - m[i]) * a[3 * i + d];
                    low += std::min(u, v);
                    high += std::max(u, v);
                    size += std::max(std::fabs(u), std::fabs(v));
                }
                const double margin = 1e-9 * size + 1e-300;
                lo[d] = low - margin;
                hi[d] = high + margin;
            }
        };
        if (split_) filtered_bounds(a, L, all, image_of, near_home, shift_box);
        for_each_shift(a, L, [&](std::int32_t m0, std::int32_t m1, std::int32_t m2, const double*) {
            if (m0 == 0 && m1 == 0 && m2 == 0) return;
            if (split_) {
                const std::int32_t m[3] = {m0, m1, m2};
                double lo[3], hi[3];
                shift_box(m, lo, hi);
                for (int k = 0; k < 3; ++k) {
                    if (hi[k] < box_lo_[k] || lo[k] > box_hi_[k]) return;
                }
            }
            for (std::int64_t j = 0; j < count; ++j) {
                const PeriodicImage im = image_of(j, m0, m1, m2);
                // With a narrower acceptance radius the bounds are known: only images within
                // its reach are filtered, and stored when they pass.
                if (!in_reach_box(im.position) || !near_home(im.position)) continue;
                if (!split_) all.add(im.position);
                if (!(static_cast<double>(images.size()) < max_kept)) throw AllocationTooLarge(kImageMemoryMessage);
                images.push_back(im);
            }
        });
        // The grid over the filtered images; those no centre's block reaches are dropped.
        fine_.set_bounds(all.lo, all.hi, order_search_cutoff_);
        set_region();
        images.erase(std::remove_if(images.begin(), images.end(),
                                    [&](const PeriodicImage& im) { return !in_region(im.position); }),
                     images.end());
    }

    // Compact mode with a narrower acceptance radius: the per-axis bounds of every image the
    // filter keeps (the ordering grid spans them), without filtering every image. Along each
    // axis and direction the shifts are visited from the farthest translation inwards (nearest
    // to the cell first among equals), and an image is filtered only when it lies beyond the
    // extreme found so far; once an extreme close to the last one possible is known, almost no
    // image passes that test. Every position is computed as the image list computes it, so the
    // bounds are exactly those of the filtered list.
    template <class ImageOf, class Keep, class ShiftBox>
    void filtered_bounds(const double* a, const std::array<std::int32_t, 3>& L, Bounds& all, ImageOf&& image_of,
                         Keep&& keep, ShiftBox&& shift_box) {
        const std::int64_t count = last_ - first_;
        struct Shift {
            std::int32_t m[3];
            double D[3];
            double length2;
            double lo[3], hi[3];   // interval of its images' coordinates
        };
        std::vector<Shift> shifts;
        for_each_shift(a, L, [&](std::int32_t m0, std::int32_t m1, std::int32_t m2, const double* D) {
            if (m0 == 0 && m1 == 0 && m2 == 0) return;
            // Image positions are (f - m) . a: the translation of shift m is -D.
            Shift shift{{m0, m1, m2}, {-D[0], -D[1], -D[2]}, (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2], {}, {}};
            shift_box(shift.m, shift.lo, shift.hi);
            shifts.push_back(shift);
        });
        // Images beyond the home atoms' box widened by the order radius (and a margin far above
        // rounding) along some axis are farther than that radius from every home atom.
        Bounds home;
        for (std::int64_t j = 0; j < count; ++j) home.add(home_ + 3 * j);
        double reach_lo[3], reach_hi[3];
        for (int k = 0; k < 3; ++k) {
            const double margin = order_search_cutoff_ * (1.0 + 1e-9) +
                                  1e-9 * std::max(std::fabs(home.lo[k]), std::fabs(home.hi[k]));
            reach_lo[k] = home.lo[k] - margin;
            reach_hi[k] = home.hi[k] + margin;
        }
        auto reachable = [&](const double* lo, const double* hi) {
            for (int k = 0; k < 3; ++k) {
                if (hi[k] < reach_lo[k] || lo[k] > reach_hi[k]) return false;
            }
            return true;
        };
        shifts.erase(std::remove_if(shifts.begin(), shifts.end(),
                                    [&](const Shift& shift) { return !reachable(shift.lo, shift.hi); }),
                     shifts.end());
        for (int k = 0; k < 3; ++k) {
            for (const double direction : {1.0, -1.0}) {
                std::sort(shifts.begin(), shifts.end(), [&](const Shift& u, const Shift& v) {
                    if (u.D[k] != v.D[k]) return direction * u.D[k] > direction * v.D[k];
                    return u.length2 < v.length2;
                });
                double best = direction > 0.0 ? all.hi[k] : all.lo[k];
                for (const Shift& shift : shifts) {
                    throw_if_cancelled();
                    const double far = direction > 0.0 ? shift.hi[k] : shift.lo[k];
                    if (!(direction * far > direction * best)) continue;
                    for (std::int64_t j = 0; j < count; ++j) {
                        const PeriodicImage im = image_of(j, shift.m[0], shift.m[1], shift.m[2]);
                        if (!(direction * im.position[k] > direction * best)) continue;
                        if (!reachable(im.position, im.position)) continue;
                        if (keep(im.position)) best = im.position[k];
                    }
                }
                (direction > 0.0 ? all.hi[k] : all.lo[k]) = best;
            }
        }
    }

    // The bins of the fine grid that the 3x3x3 block of some centre atom can reach: per axis,
    // one bin beyond the lowest and highest centre bins. Images outside are never visited.
    void set_region() {
        const std::int64_t count = last_ - first_;
        for (int k = 0; k < 3; ++k) {
            std::int64_t lo = fine_.n[k] - 1, hi = 0;
            for (std::int64_t i = 0; i < count; ++i) {
                const std::int64_t c = fine_.bin_along(k, home_[3 * i + k]);
                lo = std::min(lo, c);
                hi = std::max(hi, c);
            }
            origin_[k] = std::max<std::int64_t>(lo - 1, 0);
            span_[k] = std::min(hi + 1, fine_.n[k] - 1) - origin_[k] + 1;
        }
    }

    // Box around the home atoms, widened by the acceptance search radius and a rounding margin:
    // an image outside it is farther than that radius from every centre along some axis. Used
    // only when the acceptance radius is below the order radius (otherwise every image of the
    // region is kept, as the region alone decides).
    void set_reach_box() {
        const std::int64_t count = last_ - first_;
        Bounds home;
        for (std::int64_t j = 0; j < count; ++j) home.add(home_ + 3 * j);
        double magnitude = 0.0;
        for (int k = 0; k < 3; ++k) magnitude = std::max({magnitude, std::fabs(home.lo[k]), std::fabs(home.hi[k])});
        const double reach = search_cutoff_ * (1.0 + 1e-9) + 1e-9 * magnitude;
        for (int k = 0; k < 3; ++k) {
            box_lo_[k] = home.lo[k] - reach;
            box_hi_[k] = home.hi[k] + reach;
        }
    }

    bool in_reach_box(const double* p) const {
        if (!split_) return true;
        for (int k = 0; k < 3; ++k) {
            if (!(p[k] >= box_lo_[k] && p[k] <= box_hi_[k])) return false;
        }
        return true;
    }

    bool in_region(const double* p) const {
        for (int k = 0; k < 3; ++k) {
            const std::int64_t b = fine_.bin_along(k, p[k]) - origin_[k];
            if (b < 0 || b >= span_[k]) return false;
        }
        return true;
    }

    // Bin of the search grid along axis k: region-relative bins of the ordering grid or, when
    // the acceptance radius is below the order radius, bins of the acceptance grid; merged by
    // the factor.
    std::int64_t search_bin(int k, double p) const {
        const std::int64_t b = split_ ? accept_.bin_along(k, p) : fine_.bin_along(k, p) - origin_[k];
        return b / factor_[k];
    }
    std::int64_t linear(std::int64_t bx, std::int64_t by, std::int64_t bz) const {
        return bx + bins_[0] * (by + bins_[1] * bz);
    }

    // Counting sort of the kept images into the search grid: the region of the fine grid, its
    // bins merged along the busiest axes when a sparse structure would otherwise have many more
    // bins than images. Coordinates, atoms and shifts are copied into bin order so that the
    // distance loop over a run of bins streams through memory.
    void sort_images() {
        SearchScratch& S = *scratch_;
        kept_ = static_cast<std::int64_t>(S.images.size());
        if (kept_ == 0) return;
        // With a narrower acceptance radius the search runs on a grid of its own, bins at least
        // that radius wide over the stored images, and the pairs found are put back into the
        // ordering grid's order (the keyed scan).
        std::int64_t base[3];
        if (split_) {
            Bounds stored;
            for (const PeriodicImage& im : S.images) stored.add(im.position);
            accept_.set_bounds(stored.lo, stored.hi, search_cutoff_);
            coarse_ = true;
        }
        for (int k = 0; k < 3; ++k) {
            base[k] = split_ ? accept_.n[k] : span_[k];
            factor_[k] = 1;
            bins_[k] = base[k];
        }
        const double cap = static_cast<double>(bin_cap(kept_));
        while (static_cast<double>(bins_[0]) * static_cast<double>(bins_[1]) * static_cast<double>(bins_[2]) > cap) {
            int widest = 0;
            for (int k = 1; k < 3; ++k) if (bins_[k] > bins_[widest]) widest = k;
            factor_[widest] *= 2;
            bins_[widest] = (base[widest] + factor_[widest] - 1) / factor_[widest];
            coarse_ = true;
        }
        const std::int64_t n_bins = bins_[0] * bins_[1] * bins_[2];
        S.start.assign(static_cast<std::size_t>(n_bins + 1), 0);
        S.bin_of.resize(static_cast<std::size_t>(kept_));
        for (std::int64_t i = 0; i < kept_; ++i) {
            const double* p = S.images[i].position;
            const std::int64_t b = linear(search_bin(0, p[0]), search_bin(1, p[1]), search_bin(2, p[2]));
            S.bin_of[i] = static_cast<std::int32_t>(b);
            ++S.start[b + 1];
        }
        for (std::int64_t b = 0; b < n_bins; ++b) S.start[b + 1] += S.start[b];
        S.fill.assign(S.start.begin(), S.start.end() - 1);
        const std::size_t n = static_cast<std::size_t>(kept_);
        S.order.resize(n);
        S.xyz.resize(3 * n);
        S.tags.resize(n);
        for (std::int64_t i = 0; i < kept_; ++i) {
            const PeriodicImage& im = S.images[i];
            const std::int32_t q = S.fill[S.bin_of[i]]++;
            S.order[q] = static_cast<std::int32_t>(i);
            S.xyz[3 * static_cast<std::size_t>(q)] = im.position[0];
            S.xyz[3 * static_cast<std::size_t>(q) + 1] = im.position[1];
            S.xyz[3 * static_cast<std::size_t>(q) + 2] = im.position[2];
            S.tags[q] = {im.atom, {im.shift[0], im.shift[1], im.shift[2]}};
        }
        // The keyed scan places every candidate in the ordering grid: done once per image.
        if (coarse_) {
            S.fine_bins.resize(3 * n);
            for (std::size_t q = 0; q < n; ++q) {
                for (int k = 0; k < 3; ++k) {
                    S.fine_bins[3 * q + k] = static_cast<std::int32_t>(fine_.bin_along(k, S.xyz[3 * q + k]));
                }
            }
        }
    }

    // Visits every image within the cutoff of atom i, bins z outermost, x innermost, images in
    // stored order within a bin. Consecutive x-bins are consecutive in the sorted arrays.
    template <class Visit>
    void scan(std::int64_t i, Visit&& visit) const {
        if (kept_ == 0) return;
        if (coarse_) {
            scan_coarse(i, visit);
            return;
        }
        const SearchScratch& S = *scratch_;
        const double* r = home_ + 3 * (i - first_);
        const double rx = r[0], ry = r[1], rz = r[2];
        std::int64_t lo[3], hi[3];
        block_of(r, lo, hi);
        const double* xyz = S.xyz.data();
        for_each_block_run(lo, hi, [&](std::int32_t begin, std::int32_t end) {
            for (std::int32_t q = begin; q < end; ++q) {
                const double* p = xyz + 3 * static_cast<std::ptrdiff_t>(q);
                const double vx = p[0] - rx, vy = p[1] - ry, vz = p[2] - rz;
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                if (d2 <= search_c2_) deliver(i, q, vx, vy, vz, d2, visit);
            }
        });
    }

    // body(begin, end) for the stored images [begin, end) of each x-run of bins of a block, z
    // outermost then y: the images of a block in search order.
    template <class Body>
    void for_each_block_run(const std::int64_t (&lo)[3], const std::int64_t (&hi)[3], Body&& body) const {
        const SearchScratch& S = *scratch_;
        for (std::int64_t bz = lo[2]; bz <= hi[2]; ++bz) {
            for (std::int64_t by = lo[1]; by <= hi[1]; ++by) {
                body(S.start[linear(lo[0], by, bz)], S.start[linear(hi[0], by, bz) + 1]);
            }
        }
    }

    // The fine grid's 3x3x3 block of bins around the point r, region-relative.
    void block_of(const double* r, std::int64_t (&lo)[3], std::int64_t (&hi)[3]) const {
        for (int k = 0; k < 3; ++k) {
            const std::int64_t c = fine_.bin_along(k, r[k]);
            lo[k] = std::max<std::int64_t>(c - 1, 0) - origin_[k];
            hi[k] = std::min(c + 1, fine_.n[k] - 1) - origin_[k];
        }
    }

    // Number of images stored in a block of bins.
    std::size_t block_candidates(const std::int64_t (&lo)[3], const std::int64_t (&hi)[3]) const {
        std::size_t n = 0;
        for_each_block_run(lo, hi, [&](std::int32_t begin, std::int32_t end) { n += static_cast<std::size_t>(end - begin); });
        return n;
    }

    // The accepted images of `scan` for centre i when it visits pairs as found (fine grid, the
    // caller's positions): the same candidates in the same order, the same arithmetic and test.
    // Every candidate's sorted index is stored and the store is kept only when the candidate
    // passes, so the cost does not depend on how predictable the pattern of accepted images
    // is. `out` has room for every candidate of the block; returns the number accepted.
    std::size_t accept_block(std::int64_t i, const std::int64_t (&lo)[3], const std::int64_t (&hi)[3],
                             std::int32_t* out) const {
        const SearchScratch& S = *scratch_;
        const double* r = home_ + 3 * (i - first_);
        const double rx = r[0], ry = r[1], rz = r[2];
        const double c2 = search_c2_;
        const double* xyz = S.xyz.data();
        std::size_t n = 0;
        for_each_block_run(lo, hi, [&](std::int32_t begin, std::int32_t end) {
            for (std::int32_t q = begin; q < end; ++q) {
                const double* p = xyz + 3 * static_cast<std::ptrdiff_t>(q);
                const double vx = p[0] - rx, vy = p[1] - ry, vz = p[2] - rz;
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                out[n] = q;
                n += static_cast<std::size_t>(d2 <= c2);
            }
        });
        return n;
    }

    // Same pairs and order as `scan` on the fine (ordering) grid, searched on the coarsened or
    // the acceptance grid: the candidates of its 3x3x3 block are kept when they lie in the fine
    // 3x3x3 block around the centre and pass the cutoff, then visited in the fine order (fine
    // bin z, y, x relative to the centre, then position in the image list, which is the order
    // within a bin). Both grids have bins at least the acceptance radius wide, so their blocks
    // hold every image within it.
    template <class Visit>
    void scan_coarse(std::int64_t i, Visit&& visit) const {
        SearchScratch& S = *scratch_;
        const double* r = home_ + 3 * (i - first_);
        const double rx = r[0], ry = r[1], rz = r[2];
        std::int64_t f[3], lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            f[k] = fine_.bin_along(k, r[k]);
            const std::int64_t c = search_bin(k, r[k]);
            lo[k] = std::max<std::int64_t>(c - 1, 0);
            hi[k] = std::min(c + 1, bins_[k] - 1);
        }
        S.found.clear();
        for (std::int64_t bz = lo[2]; bz <= hi[2]; ++bz) {
            for (std::int64_t by = lo[1]; by <= hi[1]; ++by) {
                const std::int32_t begin = S.start[linear(lo[0], by, bz)];
                const std::int32_t end = S.start[linear(hi[0], by, bz) + 1];
                for (std::int32_t q = begin; q < end; ++q) {
                    const double* p = S.xyz.data() + 3 * static_cast<std::size_t>(q);
                    const std::int32_t* fine = S.fine_bins.data() + 3 * static_cast<std::size_t>(q);
                    std::int64_t rel[3];
                    bool inside = true;
                    for (int k = 0; k < 3 && inside; ++k) {
                        rel[k] = fine[k] - f[k];
                        inside = rel[k] >= -1 && rel[k] <= 1;
                    }
                    if (!inside) continue;
                    const double vx = p[0] - rx, vy = p[1] - ry, vz = p[2] - rz;
                    const double d2 = (vx * vx + vy * vy) + vz * vz;
                    if (!(d2 <= search_c2_)) continue;
                    const std::uint64_t block = static_cast<std::uint64_t>(9 * (rel[2] + 1) + 3 * (rel[1] + 1) + (rel[0] + 1));
                    S.found.push_back({(block << 32) | static_cast<std::uint32_t>(S.order[q]), q, vx, vy, vz, d2});
                }
            }
        }
        std::sort(S.found.begin(), S.found.end(),
                  [](const FoundPair& u, const FoundPair& v) { return u.key < v.key; });
        for (const FoundPair& p : S.found) deliver(i, p.q, p.vx, p.vy, p.vz, p.d2, visit);
    }

    // Hands a pair found by the search to `visit` as (image atom, lattice shift, vector, d2).
    // On positions the caller gave, that is the pair as found. On wrapped positions, the shift
    // is converted back to the caller's positions (r = wrapped + n . cell, so the image shift
    // m' of a wrapped pair is m = m' - n_j + n_i), the vector is formed from the caller's
    // positions as for any pair, (r_j + D(m)) - r_i, and the exact cutoff test is applied to it.
    template <class Visit>
    void deliver(std::int64_t i, std::int64_t q, double vx, double vy, double vz, double d2,
                 Visit&& visit) const {
        const ImageTag& im = scratch_->tags[q];
        if (wrap_.empty()) {
            visit(static_cast<std::int32_t>(q), im.atom, im.shift, vx, vy, vz, d2);
            return;
        }
        const std::int64_t li = i - first_, lj = im.atom - first_;
        std::int32_t m[3];
        for (int k = 0; k < 3; ++k) {
            const std::int64_t shift = static_cast<std::int64_t>(im.shift[k]) - wrap_[3 * lj + k] + wrap_[3 * li + k];
            if (shift < std::numeric_limits<std::int32_t>::min() || shift > std::numeric_limits<std::int32_t>::max()) {
                throw std::invalid_argument(kTooManyImagesMessage);
            }
            m[k] = static_cast<std::int32_t>(shift);
        }
        const double* a = cell_;
        const double* ri = batch_.positions + 3 * i;
        const double* rj = batch_.positions + 3 * im.atom;
        double v[3];
        for (int d = 0; d < 3; ++d) {
            const double D = (m[0] * a[d] + m[1] * a[3 + d]) + m[2] * a[6 + d];
            v[d] = (rj[d] + D) - ri[d];
        }
        const double e2 = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
        if (e2 <= c2_) visit(static_cast<std::int32_t>(q), im.atom, m, v[0], v[1], v[2], e2);
    }

    // True when the atoms' fractional coordinates spread over at most one cell along every
    // lattice vector (wrapped input, or a molecule kept whole across a face): the search then
    // runs on the caller's positions with the shift range floor(|b_k| cutoff + 1).
    bool fits_one_cell() const {
        const std::int64_t count = last_ - first_;
        for (int k = 0; k < 3; ++k) {
            double f_min = std::numeric_limits<double>::infinity();
            double f_max = -std::numeric_limits<double>::infinity();
            for (std::int64_t j = 0; j < count; ++j) {
                const double f = dot(home_ + 3 * j, b_[k].data());
                f_min = std::min(f_min, f);
                f_max = std::max(f_max, f);
            }
            if (!(f_max - f_min <= 1.0)) return false;
        }
        return true;
    }

    // Atoms spread over many cells (unwrapped trajectories): search on the positions wrapped
    // into the cell, r - n . cell with n = floor(fractional coordinates), so that the shift
    // range and the image count do not grow with the drift. The search cutoff is widened by a
    // rounding margin; `deliver` converts each pair back and applies the exact test.
    void wrap_into_cell(const double* a) {
        const std::int64_t count = last_ - first_;
        cell_ = a;
        wrap_.resize(static_cast<std::size_t>(3 * count));
        wrapped_.resize(static_cast<std::size_t>(3 * count));
        // Shifts are 32-bit: a cell index beyond 2^30 leaves no room for the search's own range.
        constexpr double max_cell_index = 1073741824.0;
        double largest_index = 0.0, largest_position = 0.0;
        for (std::int64_t j = 0; j < count; ++j) {
            for (int k = 0; k < 3; ++k) {
                const double n = std::floor(dot(home_ + 3 * j, b_[k].data()));
                if (!(std::fabs(n) <= max_cell_index)) throw std::invalid_argument(kTooManyImagesMessage);
                wrap_[3 * j + k] = static_cast<std::int64_t>(n);
            }
            double index = 0.0, position = 0.0;
            for (int d = 0; d < 3; ++d) {
                const double D = (wrap_[3 * j] * a[d] + wrap_[3 * j + 1] * a[3 + d]) + wrap_[3 * j + 2] * a[6 + d];
                wrapped_[3 * j + d] = home_[3 * j + d] - D;
                index += std::fabs(static_cast<double>(wrap_[3 * j + d]));
                position += std::fabs(home_[3 * j + d]);
            }
            largest_index = std::max(largest_index, index);
            largest_position = std::max(largest_position, position);
        }
        // Every coordinate formed on the way (wrapped positions, images, caller vectors) is a
        // short sum of terms no larger than this scale; 64 ulps of it bound their rounding.
        // The acceptance and the order radius are widened alike (each by its own scale), so that
        // the ordering grid is the one a search with the order radius as its cutoff builds.
        auto widened = [&](double cutoff) {
            double cell_length = 0.0, range = 0.0;
            for (int k = 0; k < 3; ++k) {
                cell_length += std::fabs(a[3 * k]) + std::fabs(a[3 * k + 1]) + std::fabs(a[3 * k + 2]);
                range += std::sqrt(dot(b_[k].data(), b_[k].data())) * cutoff + 2.0;
            }
            const double scale = 2.0 * largest_position + (2.0 * largest_index + range) * cell_length + cutoff;
            return cutoff + 64.0 * std::numeric_limits<double>::epsilon() * scale;
        };
        search_cutoff_ = widened(cutoff_);
        search_c2_ = search_cutoff_ * search_cutoff_;
        order_search_cutoff_ = split_ ? widened(order_cutoff_) : search_cutoff_;
        home_ = wrapped_.data();
    }

    const StructureBatch& batch_;
    const ComputeControl* control_;
    double cutoff_;
    double c2_;
    // Radius the images and the ordering grid are built for; split_ when above the cutoff.
    double order_cutoff_;
    bool split_;
    // The search itself: on the caller's positions with the caller's cutoff, or on wrapped
    // positions (wrap_ not empty) with a slightly wider one; likewise for the order radius.
    double search_cutoff_ = cutoff_;
    double search_c2_ = c2_;
    double order_search_cutoff_ = order_cutoff_;
    // split_ only: box of the images within the acceptance radius of some centre, and the
    // acceptance grid the search runs on.
    double box_lo_[3] = {0.0, 0.0, 0.0};
    double box_hi_[3] = {0.0, 0.0, 0.0};
    BinGeometry accept_;
    const double* home_ = nullptr;
    const double* cell_ = nullptr;
    std::vector<std::int64_t> wrap_;
    std::vector<double> wrapped_;
    std::int64_t structure_ = 0;
    std::int64_t first_ = 0, last_ = 0;
    Vec3 b_[3];
    // The grid that orders the pairs (over every image), the region of its bins that centres
    // reach (origin_, span_ per axis), and the search grid over that region: factor_ fine bins
    // per search bin, bins_ search bins per axis.
    BinGeometry fine_;
    std::int64_t origin_[3] = {0, 0, 0};
    std::int64_t span_[3] = {1, 1, 1};
    std::int64_t factor_[3] = {1, 1, 1};
    std::int64_t bins_[3] = {1, 1, 1};
    bool coarse_ = false;
    std::int64_t kept_ = 0;
    ScratchLease scratch_;
};

// Empties the pair arrays of a list, keeping their capacity.
void clear_pairs(NeighborList& list) {
    list.neighbors.clear();
    list.shifts.clear();
    list.vectors.clear();
    list.distances_squared.clear();
}

// A list without pairs: every offset 0 (what a failed or cancelled search leaves behind).
void discard_rows(NeighborList& list) {
    std::fill(list.offsets.begin(), list.offsets.end(), 0);
    clear_pairs(list);
}

// Checks what every search checks before it starts; returns the order radius in effect.
double check_search_request(const StructureBatch& batch, const NeighborSearch& search) {
    const double cutoff = search.cutoff;
    if (!(is_finite(cutoff) && cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    // Written so that NaN fails; exactly 0 (the default) orders by the cutoff itself.
    const double order_radius = search.order_radius == 0.0 ? cutoff : search.order_radius;
    if (!(is_finite(order_radius) && order_radius >= cutoff)) {
        throw std::invalid_argument("neighbor order radius must be finite and at least the cutoff");
    }
    // Callers that skip batch validation still walk atoms through the offsets.
    validate_batch_offsets(batch);
    // A NaN or infinite coordinate never passes the distance test: the atom would silently
    // lose every pair (even its self pair) and its neighbours would lose it.
    for (std::int64_t k = 0; k < 3 * batch.n_atoms; ++k) {
        if (!is_finite(batch.positions[k])) throw std::invalid_argument("positions must be finite");
    }
    return order_radius;
}

}  // namespace

struct NeighborRowStream::State {
    StructureSearch search;
    double cutoff;
    bool with_shifts;
};

NeighborRowStream::NeighborRowStream(const StructureBatch& structure, const ComputeControl* control,
                                     const NeighborSearch& search) {
    const double order_radius = check_search_request(structure, search);
    if (structure.n_structures != 1) {
        throw std::invalid_argument("neighbor row stream needs a batch of one structure");
    }
    state_.reset(new State{
        StructureSearch(structure, 0, control, search.compact_images, search.cutoff, order_radius),
        search.cutoff, search.with_shifts});
}

NeighborRowStream::~NeighborRowStream() = default;

void NeighborRowStream::fill(NeighborList& rows, std::int64_t begin, std::int64_t end) {
    rows.cutoff = state_->cutoff;
    rows.offsets.assign(static_cast<std::size_t>(end - begin + 1), 0);
    clear_pairs(rows);
    // The block is counted whole, so its arrays are sized once. A caller that streams block
    // after block through the same rows reuses their capacity; when a block needs more, the
    // capacity at least doubles, so blocks of similar size do not reallocate one after another.
    try {
        state_->search.append_rows(rows, begin, end, std::max<std::int64_t>(end - begin, 1), state_->with_shifts,
                                   rows.offsets.data(), RowGrowth::geometric);
    } catch (...) {
        discard_rows(rows);
        throw;
    }
}

void build_neighbor_arrays(const StructureBatch& structure, const ComputeControl* control,
                           const NeighborSearch& search, const NeighborArraysAllocator& allocate) {
    const double order_radius = check_search_request(structure, search);
    if (structure.n_structures != 1) {
        throw std::invalid_argument("neighbor arrays need a batch of one structure");
    }
    StructureSearch(structure, 0, control, search.compact_images, search.cutoff, order_radius)
        .run_into(allocate, search.with_shifts);
}

void build_neighbor_list(NeighborList& out, const StructureBatch& batch,
                         const std::shared_ptr<ComputeControl>& control, int num_threads,
                         bool compact_images, bool with_shifts, double cutoff) {
    build_neighbor_list(out, batch, control.get(), num_threads, compact_images, with_shifts, cutoff);
}

void build_neighbor_list(NeighborList& out, const StructureBatch& batch, const ComputeControl* control,
                         int num_threads, bool compact_images, bool with_shifts, double cutoff) {
    build_neighbor_list(out, batch, control,
                        NeighborSearch{cutoff, neighbor_scheme(num_threads), compact_images, with_shifts});
}

void build_neighbor_list(NeighborList& out, const StructureBatch& batch, const ComputeControl* control,
                         const NeighborSearch& options) {
    const NeighborScheme scheme = options.scheme;
    const bool compact_images = options.compact_images;
    const bool with_shifts = options.with_shifts;
    const double cutoff = options.cutoff;
    const double order_radius = check_search_request(batch, options);

    // The pair arrays of `out` are emptied but keep their capacity: a caller that reuses its
    // list (one structure after another) fills the same memory again.
    out.cutoff = cutoff;
    out.offsets.assign(static_cast<std::size_t>(batch.n_atoms + 1), 0);
    clear_pairs(out);
    if (batch.n_structures <= 0) return;

    // Every structure appends its rows straight to `out`, its offsets written in place (the
    // structures' atoms are consecutive, each starting where the previous ends). One pass counts
    // and writes a few centres at a time; count then fill counts a structure whole, so a
    // one-structure list is sized exactly once. Otherwise the total is known only at the end:
    // the arrays grow geometrically.
    const RowGrowth growth = batch.n_structures == 1 && scheme == NeighborScheme::count_then_fill
                                 ? RowGrowth::exact
                                 : RowGrowth::geometric;
    try {
        for (std::int64_t s = 0; s < batch.n_structures; ++s) {
            if (control != nullptr && control->cancelled()) continue;
            const std::int64_t count = batch.offsets[s + 1] - batch.offsets[s];
            const std::int64_t group =
                scheme == NeighborScheme::one_pass ? kOnePassCentres : std::max<std::int64_t>(count, 1);
            StructureSearch(batch, s, control, compact_images, cutoff, order_radius)
                .append_rows(out, 0, count, group, with_shifts, out.offsets.data() + batch.offsets[s], growth);
        }
        if (control != nullptr && control->cancelled()) throw CancelledError();
    } catch (...) {
        // Never a partial list: a failed or cancelled search leaves `out` without pairs.
        discard_rows(out);
        throw;
    }
}

}  // namespace veltrane
