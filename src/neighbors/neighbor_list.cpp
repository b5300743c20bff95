#include "neighbors/neighbor_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace veltrane {

namespace {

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

// Per-structure pairs with local offsets (one entry per atom of the structure, plus one).
struct StructurePairs {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> neighbors;
    std::vector<std::int32_t> shifts;
    std::vector<double> vectors;
    std::vector<double> distances_squared;
};

// Uniform bin grid whose bins are never narrower than `min_width` in any direction, so the
// 3x3x3 block of bins around a point contains every point within `min_width` of it.
struct CellGrid {
    std::int64_t n[3] = {1, 1, 1};
    double lower[3] = {0.0, 0.0, 0.0};
    double width[3] = {1.0, 1.0, 1.0};
    std::vector<std::int32_t> start;   // n0*n1*n2 + 1 entries
    std::vector<std::int32_t> order;   // point indices sorted by bin, stable

    // Bin coordinate along axis k: truncation of the scaled offset, limited to the grid.
    // The limits are applied in floating point, so NaN or huge coordinates never reach an
    // integer conversion out of range.
    std::int64_t bin_along(int k, double p) const {
        double t = (p - lower[k]) / width[k];
        const double top = static_cast<double>(n[k] - 1);
        if (!(t <= top)) t = top;
        if (!(t >= 0.0)) t = 0.0;
        return static_cast<std::int64_t>(t);
    }

    std::int64_t linear(std::int64_t bx, std::int64_t by, std::int64_t bz) const {
        return bx + n[0] * (by + n[1] * bz);
    }

    template <class PositionOf>
    void build(std::int64_t count, double min_width, PositionOf position_of) {
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::numeric_limits<double>::infinity();
            hi[k] = -std::numeric_limits<double>::infinity();
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const double* p = position_of(i);
            for (int k = 0; k < 3; ++k) {
                if (!is_finite(p[k])) continue;   // non-finite points never pair; ignore them here
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        }
        double extent[3];
        for (int k = 0; k < 3; ++k) {
            if (lo[k] > hi[k]) lo[k] = hi[k] = 0.0;
            lower[k] = lo[k] - 1e-10;
            extent[k] = (hi[k] + 1e-10) - lower[k];
            double bins = std::trunc(extent[k] / min_width);
            if (!(bins >= 1.0)) bins = 1.0;
            if (bins > kMaxBinsPerAxis) bins = kMaxBinsPerAxis;
            n[k] = static_cast<std::int64_t>(bins);
        }
        // A sparse set of points in a large box would otherwise ask for far more bins than
        // points. Cap the grid at a few bins per point; bins only grow wider, never narrower
        // than the cutoff, so the same points are found.
        const double cap = std::max(4096.0, 8.0 * static_cast<double>(count));
        while (static_cast<double>(n[0]) * static_cast<double>(n[1]) * static_cast<double>(n[2]) > cap) {
            int widest = 0;
            for (int k = 1; k < 3; ++k) if (n[k] > n[widest]) widest = k;
            n[widest] = (n[widest] + 1) / 2;
        }
        for (int k = 0; k < 3; ++k) width[k] = std::max(extent[k] / static_cast<double>(n[k]), min_width);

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

// Shift range along each lattice direction. |b_k| is the inverse spacing of the lattice planes
// spanned by the other two vectors, so shifts up to |b_k|*cutoff + 1 reach every image within
// the cutoff when the atoms lie within one cell length along k. Atoms spread over more than one
// cell (unwrapped trajectories) need the range widened by their fractional spread.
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
            throw std::invalid_argument(
                "neighbor search needs too many periodic images (cutoff too large for the cell, "
                "or atoms too far outside it)");
        }
        ranges[k] = static_cast<std::int32_t>(range);
        images *= 2.0 * range + 1.0;
    }
    if (count > 0 && !(images <= kMaxImages)) {
        throw std::invalid_argument(
            "neighbor search needs too many periodic images (cutoff too large for the cell, "
            "or atoms too far outside it)");
    }
    return ranges;
}

class StructureSearch {
public:
    StructureSearch(const StructureBatch& batch, std::int64_t s, const ComputeControl* control,
                    bool compact_images, double cutoff)
        : batch_(batch), control_(control), cutoff_(cutoff), c2_(cutoff * cutoff) {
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
        const auto ranges = shift_ranges(b_, batch.positions + 3 * first_, count, cutoff);
        if (compact_images) {
            make_compact_images(a, ranges);
        } else {
            make_all_images(a, ranges);
        }
        sort_images();
    }

    void run(StructurePairs& out, int num_threads, bool with_shifts) {
        const std::int64_t count = last_ - first_;
        out.offsets.assign(static_cast<std::size_t>(count + 1), 0);
        if (num_threads == 1) {
            for (std::int64_t i = 0; i < count; ++i) {
                out.offsets[i] = static_cast<std::int64_t>(out.neighbors.size());
                if (cancelled()) continue;
                scan(first_ + i, [&](std::int64_t k, double vx, double vy, double vz, double d2) {
                    append(out, k, vx, vy, vz, d2, with_shifts);
                });
            }
            out.offsets[count] = static_cast<std::int64_t>(out.neighbors.size());
            throw_if_cancelled();
            return;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            if (cancelled()) continue;
            std::int64_t found = 0;
            scan(first_ + i, [&](std::int64_t, double, double, double, double) { ++found; });
            out.offsets[i + 1] = found;
        }
        throw_if_cancelled();
        for (std::int64_t i = 0; i < count; ++i) out.offsets[i + 1] += out.offsets[i];
        const std::size_t total = static_cast<std::size_t>(out.offsets[count]);
        out.neighbors.resize(total);
        if (with_shifts) out.shifts.resize(3 * total);
        out.vectors.resize(3 * total);
        out.distances_squared.resize(total);
        for (std::int64_t i = 0; i < count; ++i) {
            if (cancelled()) continue;
            std::size_t p = static_cast<std::size_t>(out.offsets[i]);
            scan(first_ + i, [&](std::int64_t k, double vx, double vy, double vz, double d2) {
                write(out, p++, k, vx, vy, vz, d2, with_shifts);
            });
        }
        throw_if_cancelled();
    }

    // Rows of centres [begin, end) of the structure (local indices), one pass, offsets from 0;
    // the arrays are emptied first (capacity kept).
    template <class Out>
    void fill_rows(Out& out, std::int64_t begin, std::int64_t end, bool with_shifts) {
        out.offsets.assign(static_cast<std::size_t>(end - begin + 1), 0);
        out.neighbors.clear();
        out.shifts.clear();
        out.vectors.clear();
        out.distances_squared.clear();
        for (std::int64_t i = begin; i < end; ++i) {
            out.offsets[i - begin] = static_cast<std::int64_t>(out.neighbors.size());
            if (cancelled()) continue;
            scan(first_ + i, [&](std::int64_t k, double vx, double vy, double vz, double d2) {
                append(out, k, vx, vy, vz, d2, with_shifts);
            });
        }
        out.offsets[end - begin] = static_cast<std::int64_t>(out.neighbors.size());
        throw_if_cancelled();
    }

private:
    bool cancelled() const { return control_ != nullptr && control_->cancelled(); }
    void throw_if_cancelled() const {
        if (cancelled()) throw CancelledError();
    }

    void make_all_images(const double* a, const std::array<std::int32_t, 3>& L) {
        const std::int64_t count = last_ - first_;
        images_.reserve(static_cast<std::size_t>((2 * L[0] + 1) * (2 * L[1] + 1) * (2 * L[2] + 1) * count));
        for (std::int32_t m0 = -L[0]; m0 <= L[0]; ++m0) {
            for (std::int32_t m1 = -L[1]; m1 <= L[1]; ++m1) {
                for (std::int32_t m2 = -L[2]; m2 <= L[2]; ++m2) {
                    double D[3];
                    for (int d = 0; d < 3; ++d) D[d] = (m0 * a[d] + m1 * a[3 + d]) + m2 * a[6 + d];
                    for (std::int64_t j = first_; j < last_; ++j) {
                        const double* r = batch_.positions + 3 * j;
                        images_.push_back({static_cast<std::int32_t>(j), {m0, m1, m2},
                                           {r[0] + D[0], r[1] + D[1], r[2] + D[2]}});
                    }
                }
            }
        }
    }

    // Compact mode: home atoms first, then images of other cells built from unwrapped
    // fractional coordinates, kept only when strictly within the cutoff of some atom of the
    // structure. Candidates are tested against a bin grid of the home atoms instead of every
    // atom; the test itself (Euclidean distance strictly below the cutoff) is unchanged.
    void make_compact_images(const double* a, const std::array<std::int32_t, 3>& L) {
        const std::int64_t count = last_ - first_;
        const double* home = batch_.positions + 3 * first_;
        for (std::int64_t j = first_; j < last_; ++j) {
            const double* r = batch_.positions + 3 * j;
            images_.push_back({static_cast<std::int32_t>(j), {0, 0, 0}, {r[0], r[1], r[2]}});
        }
        if (count == 0) return;
        std::vector<double> frac(static_cast<std::size_t>(3 * count));
        for (std::int64_t j = 0; j < count; ++j) {
            for (int k = 0; k < 3; ++k) frac[3 * j + k] = dot(home + 3 * j, b_[k].data());
        }
        // Bins slightly wider than the cutoff so rounding in the bin coordinate never hides a
        // home atom that is within the cutoff.
        CellGrid grid;
        grid.build(count, cutoff_ * (1.0 + 1e-8), [&](std::int64_t i) { return home + 3 * i; });
        auto near_home = [&](const double* p) {
            std::int64_t lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                const double t = (p[k] - grid.lower[k]) / grid.width[k];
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
                        if (std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff_) return true;
                    }
                }
            }
            return false;
        };
        for (std::int32_t m0 = -L[0]; m0 <= L[0]; ++m0) {
            for (std::int32_t m1 = -L[1]; m1 <= L[1]; ++m1) {
                for (std::int32_t m2 = -L[2]; m2 <= L[2]; ++m2) {
                    if (m0 == 0 && m1 == 0 && m2 == 0) continue;
                    for (std::int64_t j = 0; j < count; ++j) {
                        const double g0 = frac[3 * j] - m0, g1 = frac[3 * j + 1] - m1, g2 = frac[3 * j + 2] - m2;
                        PeriodicImage im{static_cast<std::int32_t>(first_ + j), {-m0, -m1, -m2}, {}};
                        for (int d = 0; d < 3; ++d) im.position[d] = (g0 * a[d] + g1 * a[3 + d]) + g2 * a[6 + d];
                        if (near_home(im.position)) images_.push_back(im);
                    }
                }
            }
        }
    }

    // Counting sort of the images into the grid; positions are copied into bin order as three
    // contiguous arrays so that the distance loop over a run of bins streams through memory.
    void sort_images() {
        if (images_.empty()) return;
        grid_.build(static_cast<std::int64_t>(images_.size()), cutoff_,
                    [&](std::int64_t i) { return images_[i].position; });
        const std::size_t n = images_.size();
        sx_.resize(n);
        sy_.resize(n);
        sz_.resize(n);
        for (std::size_t q = 0; q < n; ++q) {
            const PeriodicImage& im = images_[grid_.order[q]];
            sx_[q] = im.position[0];
            sy_[q] = im.position[1];
            sz_[q] = im.position[2];
        }
    }

    // Visits every image within the cutoff of atom i, bins z outermost, x innermost, images in
    // stored order within a bin. Consecutive x-bins are consecutive in the sorted arrays.
    template <class Visit>
    void scan(std::int64_t i, Visit&& visit) const {
        if (images_.empty()) return;
        const double* r = batch_.positions + 3 * i;
        const double rx = r[0], ry = r[1], rz = r[2];
        const std::int64_t c[3] = {grid_.bin_along(0, rx), grid_.bin_along(1, ry), grid_.bin_along(2, rz)};
        const std::int64_t x0 = std::max<std::int64_t>(c[0] - 1, 0), x1 = std::min(c[0] + 1, grid_.n[0] - 1);
        const std::int64_t y0 = std::max<std::int64_t>(c[1] - 1, 0), y1 = std::min(c[1] + 1, grid_.n[1] - 1);
        const std::int64_t z0 = std::max<std::int64_t>(c[2] - 1, 0), z1 = std::min(c[2] + 1, grid_.n[2] - 1);
        for (std::int64_t bz = z0; bz <= z1; ++bz) {
            for (std::int64_t by = y0; by <= y1; ++by) {
                const std::int32_t begin = grid_.start[grid_.linear(x0, by, bz)];
                const std::int32_t end = grid_.start[grid_.linear(x1, by, bz) + 1];
                for (std::int32_t q = begin; q < end; ++q) {
                    const double vx = sx_[q] - rx, vy = sy_[q] - ry, vz = sz_[q] - rz;
                    const double d2 = (vx * vx + vy * vy) + vz * vz;
                    if (d2 <= c2_) visit(q, vx, vy, vz, d2);
                }
            }
        }
    }

    template <class Out>
    void append(Out& out, std::int64_t q, double vx, double vy, double vz, double d2,
                bool with_shifts) const {
        const PeriodicImage& im = images_[grid_.order[q]];
        out.neighbors.push_back(im.atom);
        if (with_shifts) out.shifts.insert(out.shifts.end(), im.shift, im.shift + 3);
        out.vectors.push_back(vx);
        out.vectors.push_back(vy);
        out.vectors.push_back(vz);
        out.distances_squared.push_back(d2);
    }

    void write(StructurePairs& out, std::size_t p, std::int64_t q, double vx, double vy, double vz,
               double d2, bool with_shifts) const {
        const PeriodicImage& im = images_[grid_.order[q]];
        out.neighbors[p] = im.atom;
        if (with_shifts) {
            out.shifts[3 * p] = im.shift[0];
            out.shifts[3 * p + 1] = im.shift[1];
            out.shifts[3 * p + 2] = im.shift[2];
        }
        out.vectors[3 * p] = vx;
        out.vectors[3 * p + 1] = vy;
        out.vectors[3 * p + 2] = vz;
        out.distances_squared[p] = d2;
    }

    const StructureBatch& batch_;
    const ComputeControl* control_;
    double cutoff_;
    double c2_;
    std::int64_t first_ = 0, last_ = 0;
    Vec3 b_[3];
    std::vector<PeriodicImage> images_;
    CellGrid grid_;
    std::vector<double> sx_, sy_, sz_;
};

void check_search_request(const StructureBatch& batch, double cutoff) {
    if (!(is_finite(cutoff) && cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    // Callers that skip batch validation still walk atoms through the offsets.
    validate_batch_offsets(batch);
}

}  // namespace

struct NeighborRowStream::State {
    StructureSearch search;
    double cutoff;
    bool with_shifts;
};

NeighborRowStream::NeighborRowStream(const StructureBatch& structure, const ComputeControl* control,
                                     const NeighborSearch& search) {
    check_search_request(structure, search.cutoff);
    if (structure.n_structures != 1) {
        throw std::invalid_argument("neighbor row stream needs a batch of one structure");
    }
    state_.reset(new State{StructureSearch(structure, 0, control, search.compact_images, search.cutoff),
                           search.cutoff, search.with_shifts});
}

NeighborRowStream::~NeighborRowStream() = default;

void NeighborRowStream::fill(NeighborList& rows, std::int64_t begin, std::int64_t end) {
    rows.cutoff = state_->cutoff;
    state_->search.fill_rows(rows, begin, end, state_->with_shifts);
}

void build_neighbor_list(NeighborList& out, const StructureBatch& batch,
                         const std::shared_ptr<ComputeControl>& control, int num_threads,
                         bool compact_images, bool with_shifts, double cutoff) {
    build_neighbor_list(out, batch, control.get(), num_threads, compact_images, with_shifts, cutoff);
}

void build_neighbor_list(NeighborList& out, const StructureBatch& batch, const ComputeControl* control,
                         int num_threads, bool compact_images, bool with_shifts, double cutoff) {
    check_search_request(batch, cutoff);

    out = NeighborList{};
    out.cutoff = cutoff;
    out.offsets.assign(static_cast<std::size_t>(batch.n_atoms + 1), 0);
    if (batch.n_structures <= 0) return;

    if (batch.n_structures == 1) {
        StructurePairs pairs;
        StructureSearch(batch, 0, control, compact_images, cutoff).run(pairs, num_threads, with_shifts);
        // A one-structure batch whose offsets start at 0 and end at n_atoms owns every atom.
        out.offsets = std::move(pairs.offsets);
        out.neighbors = std::move(pairs.neighbors);
        if (with_shifts) out.shifts = std::move(pairs.shifts);
        out.vectors = std::move(pairs.vectors);
        out.distances_squared = std::move(pairs.distances_squared);
        return;
    }

    std::vector<StructurePairs> per_structure(static_cast<std::size_t>(batch.n_structures));
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (control != nullptr && control->cancelled()) continue;
        StructureSearch(batch, s, control, compact_images, cutoff)
            .run(per_structure[s], num_threads, with_shifts);
    }
    if (control != nullptr && control->cancelled()) throw CancelledError();

    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const StructurePairs& p = per_structure[s];
        for (std::int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
            const std::int64_t local = a - batch.offsets[s];
            out.offsets[a + 1] = out.offsets[a] + (p.offsets[local + 1] - p.offsets[local]);
        }
    }
    const std::size_t total = static_cast<std::size_t>(out.offsets[batch.n_atoms]);
    out.neighbors.reserve(total);
    if (with_shifts) out.shifts.reserve(3 * total);
    out.vectors.reserve(3 * total);
    out.distances_squared.reserve(total);
    for (StructurePairs& p : per_structure) {
        out.neighbors.insert(out.neighbors.end(), p.neighbors.begin(), p.neighbors.end());
        if (with_shifts) out.shifts.insert(out.shifts.end(), p.shifts.begin(), p.shifts.end());
        out.vectors.insert(out.vectors.end(), p.vectors.begin(), p.vectors.end());
        out.distances_squared.insert(out.distances_squared.end(), p.distances_squared.begin(),
                                     p.distances_squared.end());
        p = StructurePairs{};
    }
}

}  // namespace veltrane
