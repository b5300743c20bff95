// The pair filter every MTP evaluation shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"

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

namespace veltrane::mtp {

// Reverse-mode derivatives of one atom's row with respect to the moments it is built from: one
// adjoint row (columns wide, one entry per output column) per moment, swept once backwards over
// the evaluation order, so the cost is that of one evaluation times the row width whatever the
// number of outputs.
class MomentAdjoints {
public:
    // `count` moments of `columns`-wide adjoint rows, zero-filled; sizes checked.
    void reset(std::size_t count, std::int64_t columns) {
        columns_ = static_cast<std::size_t>(columns);
        const std::int64_t n = checked_mul<std::int64_t>(static_cast<std::int64_t>(count), columns,
                                                         "gradient result size does not fit in 64 bits");
        if (static_cast<std::int64_t>(data_.size()) < n) {
            require_allocatable(static_cast<double>(n) * sizeof(double), "gradient result does not fit in memory");
            data_.resize(static_cast<std::size_t>(n));
        }
        std::fill(data_.begin(), data_.begin() + n, 0.0);
    }
    double* row(std::size_t moment) { return data_.data() + moment * columns_; }
    // row(target) += factor * row(source), through a copy (the two may be the same row).
    void add(std::size_t target, double factor, std::size_t source) {
        if (factor == 0.0) return;
        double* t = row(target);
        const double* s = row(source);
        if (t == s) {
            for (std::size_t f = 0; f < columns_; ++f) t[f] += factor * t[f];
            return;
        }
        for (std::size_t f = 0; f < columns_; ++f) t[f] += factor * s[f];
    }

private:
    std::size_t columns_ = 0;
    std::vector<double> data_;
};

// Powers u_c^e of one pair's unit vector, e = 0 ... bound (a table per component, filled by
// repeated multiplication); exponents beyond the bound (possible only in hand-made potential
// files) are taken with std::pow.
class UnitPowers {
public:
    static constexpr std::int64_t kTable = 64;
    explicit UnitPowers(std::int64_t largest) : bound_(std::min<std::int64_t>(largest, kTable)) {}
    void fill(const double u[3]) {
        for (int c = 0; c < 3; ++c) {
            u_[c] = u[c];
            table_[c][0] = 1.0;
            for (std::int64_t e = 1; e <= bound_; ++e) table_[c][e] = table_[c][e - 1] * u[c];
        }
    }
    double operator()(int c, std::int64_t e) const {
        return e <= bound_ ? table_[c][static_cast<std::size_t>(e)] : std::pow(u_[c], static_cast<double>(e));
    }

private:
    std::int64_t bound_;
    double table_[3][kTable + 1];
    double u_[3] = {0.0, 0.0, 0.0};
};

// The derivative g (3 values) with respect to the pair vector v of one pair's contribution
// u_x^a u_y^b u_z^c R(d) to a basic moment: the monomial is homogeneous of degree n = a + b + c
// in u = v / d, so
//   d/dv_k = (R' - n R / d) u_k T(u) + (R / d) dT/du_k;
// `R_over_d` is R / d, formed once per pair and radial function.
inline void basic_moment_gradient(std::int64_t a, std::int64_t b, std::int64_t c, double R_over_d, double dR,
                                  const UnitPowers& p, const double u[3], double g[3]) {
    const double px = p(0, a), py = p(1, b), pz = p(2, c);
    const double T = px * py * pz;
    const double dx = a == 0 ? 0.0 : static_cast<double>(a) * p(0, a - 1) * py * pz;
    const double dy = b == 0 ? 0.0 : static_cast<double>(b) * px * p(1, b - 1) * pz;
    const double dz = c == 0 ? 0.0 : static_cast<double>(c) * px * py * p(2, c - 1);
    const double radial = (dR - static_cast<double>(a + b + c) * R_over_d) * T;
    g[0] = radial * u[0] + R_over_d * dx;
    g[1] = radial * u[1] + R_over_d * dy;
    g[2] = radial * u[2] + R_over_d * dz;
}

// Adds to out (3 x columns, direction-major) that derivative weighted by the moment's adjoint row.
VELTRANE_AVX2_CLONES
inline void add_basic_moment_derivative(const double* adjoint, std::int64_t columns, std::int64_t a,
                                        std::int64_t b, std::int64_t c, double R_over_d, double dR,
                                        const UnitPowers& p, const double u[3], double* out) {
    double g[3];
    basic_moment_gradient(a, b, c, R_over_d, dR, p, u, g);
    double* ox = out;
    double* oy = out + columns;
    double* oz = out + 2 * columns;
    for (std::int64_t f = 0; f < columns; ++f) {
        const double w = adjoint[f];
        ox[f] += w * g[0];
        oy[f] += w * g[1];
        oz[f] += w * g[2];
    }
}

// Forward-mode derivatives of the moments of one atom with respect to the pair vectors of a
// block of its pairs: one lane per (pair, direction), kLanes lanes per moment. A product rule
// m_k += c m_i m_j (operands as they were when it ran) becomes
//   dm_k += (c m_j) dm_i + (c m_i) dm_j
// on every lane at once, so a sweep over the rules costs rules x lanes multiply-adds and gives
// the derivative of every moment, hence of every output column, for the whole block. This is
// cheaper than a backward sweep (whose cost grows with the number of columns) once a row has
// more columns than a few: a pair's derivative then costs 3 x rules multiply-adds, not
// 3 x basic moments x columns.
class PairTangents {
public:
    static constexpr std::int64_t kPairs = 8;
    static constexpr std::int64_t kLanes = 3 * kPairs;

    // `count` moments, all tangents zero; sizes checked.
    void reset(std::size_t count) {
        const std::int64_t n = checked_mul<std::int64_t>(static_cast<std::int64_t>(count), kLanes,
                                                         "gradient result size does not fit in 64 bits");
        if (static_cast<std::int64_t>(data_.size()) < n) {
            require_allocatable(static_cast<double>(n) * sizeof(double), "gradient result does not fit in memory");
            data_.resize(static_cast<std::size_t>(n));
        }
        std::fill(data_.begin(), data_.begin() + n, 0.0);
    }
    double* row(std::size_t moment) { return data_.data() + moment * kLanes; }
    void clear(std::size_t moment) { std::fill_n(row(moment), kLanes, 0.0); }

    // row(target) += f_i row(i) + f_j row(j), lane by lane (target may be i or j).
    void add_product(std::size_t target, double f_i, std::size_t i, double f_j, std::size_t j) {
        double* t = row(target);
        const double* a = row(i);
        const double* b = row(j);
        for (std::int64_t l = 0; l < kLanes; ++l) t[l] += f_i * a[l] + f_j * b[l];
    }
    // row(target) = f_i row(i) + f_j row(j): the first write to a tangent that starts at zero
    // (target is neither i nor j), so that the tangents need no clearing between blocks.
    void set_product(std::size_t target, double f_i, std::size_t i, double f_j, std::size_t j) {
        double* t = row(target);
        const double* a = row(i);
        const double* b = row(j);
        for (std::int64_t l = 0; l < kLanes; ++l) t[l] = f_i * a[l] + f_j * b[l];
    }
    // row(target) += f row(i).
    void add_scaled(std::size_t target, double f, std::size_t i) {
        double* t = row(target);
        const double* a = row(i);
        for (std::int64_t l = 0; l < kLanes; ++l) t[l] += f * a[l];
    }

private:
    std::vector<double> data_;
};

}  // namespace veltrane::mtp
