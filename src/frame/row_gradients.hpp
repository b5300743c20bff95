// Assembly of one row's derivatives into the sparse gradient result.
//
// A family describes each contribution to a row by its derivative with respect to a pair
// vector v = x_j + shift - x_i (neighbour image minus centre). Moving atom j moves v by +dx,
// moving the centre i moves it by -dx, so the pair's derivative is added to atom j's block and
// subtracted from atom i's; an image of the centre itself (j = i, shift != 0) adds and
// subtracts on the same block and leaves nothing, as it must (moving i moves its images too).
// Under the homogeneous strain x -> (I + eps) x every pair vector becomes (I + eps) v, so the
// same derivative gives the strain block: d/d eps[a, b] = (d/d v[a]) v[b]. A family therefore
// writes one pair loop and gets positions and strain from it; a term that depends on the cell
// directly (a volume, a reciprocal lattice) adds its own part to strain().
//
// Usage per structure: start_structure(first atom, atom count, F); then per row: begin_row,
// add_pair / atom() as often as needed, finish_row. The row's entries (its atoms ascending)
// are appended to the result; atoms are batch indices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/gradient_result.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane {

class RowGradients {
public:
    // Atoms first .. first + count - 1 (batch indices) of one structure, rows of `width` columns.
    void start_structure(std::int64_t first, std::int64_t count, std::int64_t width) {
        first_ = first;
        width_ = width;
        block_ = checked_mul<std::int64_t>(3, width, "gradient result size does not fit in 64 bits");
        slot_of_.assign(static_cast<std::size_t>(count), -1);
        touched_.clear();
    }

    // Starts row `row` of `out`; the strain block, when asked for, is the result's own row.
    void begin_row(GradientResult& out, std::int64_t row) {
        strain_ = out.with_strain() ? out.strain_row(row) : nullptr;
    }

    // The 3 x F block (direction-major) of batch atom a, zero-filled when first used in this row.
    // The pointer stays valid until the next call that may list a new atom.
    double* atom(std::int64_t a) {
        const std::int64_t s = slot(a);  // may grow blocks_: before taking its data
        return blocks_.data() + s * block_;
    }

    // Whether batch atom a is listed in this row already (its block may hold contributions).
    bool listed(std::int64_t a) const { return slot_of_[static_cast<std::size_t>(a - first_)] >= 0; }

    // Lists every atom of the structure in this row (structure rows list all their atoms).
    void touch_all() {
        for (std::int64_t a = 0; a < static_cast<std::int64_t>(slot_of_.size()); ++a) slot(first_ + a);
    }

    // Calls f(block) on the 3 x F block of every atom listed in this row so far (a map applied
    // to the finished row, a normalisation say, applies to its derivatives too).
    template <class F>
    void for_each_block(F&& f) {
        for (const std::int64_t local : touched_) f(blocks_.data() + slot_of_[static_cast<std::size_t>(local)] * block_);
    }

    // The row's strain block (9 x F, [a][b][f]), or null when strain was not asked for.
    double* strain() { return strain_; }

    // Adds a contribution's derivative with respect to the pair vector v of (centre, neighbour):
    // d[c * n + k] = d(row[begin + k]) / d v[c] for k < n = end - begin.
    void add_pair(std::int64_t centre, std::int64_t neighbour, const double* v, std::int64_t begin,
                  std::int64_t end, const double* d) {
        const std::int64_t n = end - begin;
        const std::int64_t sj = slot(neighbour);
        const std::int64_t si = slot(centre);
        double* gj = blocks_.data() + sj * block_ + begin;
        double* gi = blocks_.data() + si * block_ + begin;
        for (int c = 0; c < 3; ++c) {
            const double* dc = d + c * n;
            double* pj = gj + c * width_;
            double* pi = gi + c * width_;
            for (std::int64_t k = 0; k < n; ++k) {
                pj[k] += dc[k];
                pi[k] -= dc[k];
            }
        }
        if (strain_ != nullptr) add_strain(v, begin, end, d);
    }

    // The same for a row whose every contribution is a pair term (a translation-invariant row):
    // the derivative goes to the neighbour's block only, and finish_centre() forms the centre's
    // block once, as minus the sum of the others, instead of subtracting every pair from it. A
    // pair to an image of the centre itself moves with the centre and only adds strain.
    void add_to_neighbour(std::int64_t centre, std::int64_t neighbour, const double* v, std::int64_t begin,
                          std::int64_t end, const double* d) {
        if (neighbour != centre) {
            const std::int64_t n = end - begin;
            const std::int64_t sj = slot(neighbour);  // may grow blocks_: before taking its data
            double* gj = blocks_.data() + sj * block_ + begin;
            for (int c = 0; c < 3; ++c) {
                const double* dc = d + c * n;
                double* pj = gj + c * width_;
                for (std::int64_t k = 0; k < n; ++k) pj[k] += dc[k];
            }
        }
        if (strain_ != nullptr) add_strain(v, begin, end, d);
    }

    // The centre's block of a row built with add_to_neighbour: minus the sum of every other
    // listed atom's block (the row does not change when the whole structure is translated).
    void finish_centre(std::int64_t centre) {
        const std::int64_t si = slot(centre);
        double* gi = blocks_.data() + si * block_;
        const std::int64_t local = centre - first_;
        for (const std::int64_t other : touched_) {
            if (other == local) continue;
            const double* gj = blocks_.data() + slot_of_[static_cast<std::size_t>(other)] * block_;
            for (std::int64_t k = 0; k < block_; ++k) gi[k] -= gj[k];
        }
    }

    // Adds (d/d v[a]) v[b] of one pair to the strain block, as add_pair does.
    void add_strain(const double* v, std::int64_t begin, std::int64_t end, const double* d) {
        const std::int64_t n = end - begin;
        for (int a = 0; a < 3; ++a) {
            const double* da = d + a * n;
            for (int b = 0; b < 3; ++b) {
                double* s = strain_ + (3 * a + b) * width_ + begin;
                const double vb = v[b];
                for (std::int64_t k = 0; k < n; ++k) s[k] += da[k] * vb;
            }
        }
    }

    // Appends the row's entries (atoms ascending) to `out` and forgets them.
    void finish_row(GradientResult& out, std::int64_t row) {
        std::sort(touched_.begin(), touched_.end());
        for (std::int64_t local : touched_) {
            const std::int64_t s = slot_of_[static_cast<std::size_t>(local)];
            out.append_copy(row, first_ + local, blocks_.data() + s * block_);
            slot_of_[static_cast<std::size_t>(local)] = -1;
        }
        touched_.clear();
    }

private:
    std::int64_t slot(std::int64_t a) {
        const std::int64_t local = a - first_;
        std::int64_t& s = slot_of_[static_cast<std::size_t>(local)];
        if (s < 0) {
            s = static_cast<std::int64_t>(touched_.size());
            touched_.push_back(local);
            const std::int64_t needed = checked_mul<std::int64_t>(s + 1, block_, "gradient result size does not fit in 64 bits");
            if (static_cast<std::int64_t>(blocks_.size()) < needed) {
                require_allocatable(static_cast<double>(needed) * 2.0 * sizeof(double),
                                    "gradient result does not fit in memory");
                blocks_.resize(static_cast<std::size_t>(std::max<std::int64_t>(needed, 2 * static_cast<std::int64_t>(blocks_.size()))));
            }
            std::fill(blocks_.begin() + s * block_, blocks_.begin() + (s + 1) * block_, 0.0);
        }
        return s;
    }

    std::int64_t first_ = 0, width_ = 0, block_ = 0;
    std::vector<std::int64_t> slot_of_;  // slot of each local atom in this row, -1 when unused
    std::vector<std::int64_t> touched_;  // local atoms listed in this row, in first-use order
    std::vector<double> blocks_;         // slot-major 3 x F blocks
    double* strain_ = nullptr;
};

}  // namespace veltrane
