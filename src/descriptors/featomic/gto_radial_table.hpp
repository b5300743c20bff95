// Piecewise Chebyshev tables of the GTO radial integrals R_ln(r), and of dR_ln/dr, over
// [0, cutoff], built once per (basis, density width) from the direct evaluation.
//
// A fresh neighbour distance otherwise costs (L+1) N confluent hypergeometric series; a table
// replaces them by one Clenshaw recurrence of degree kDegree per function on the interval that
// holds r. Each table is verified when it is built: at the interval ends and two points between
// the interpolation nodes of every interval it must agree with the direct evaluation within
// kTolerance of that function's largest magnitude, else the intervals are halved (a few times,
// within a bound on the table's size; beyond that the table stays empty and callers evaluate
// directly). A table
// is a pure function of its key, and the value table is the same whether or not the derivative
// table is built, so results depend neither on call order nor on earlier calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "descriptors/featomic/gto_radial_basis.hpp"

namespace veltrane::featomic {

// One function family (values or derivatives) of every channel.
class ChebyshevTable {
public:
    static constexpr int kDegree = 15;
    // Values: 1e-13 of each function's largest value. Derivatives: 1e-11 (the direct form of a
    // derivative, P (l/r - 2cr) + 2c^2 r Q, cancels terms some 50 times larger than itself, so
    // its own rounding is near 1e-12; gradients need far less).
    static constexpr double kTolerance = 1e-13;
    static constexpr double kDerivativeTolerance = 1e-11;
    // At most this many halvings of the initial intervals (then the table stays empty: the
    // direct evaluation's own rounding, e.g. of the large cancelling exponents of a very narrow
    // density, is what keeps the check from passing, and more intervals would not help).
    static constexpr int kMaxHalvings = 3;
    // Largest table, in doubles: 1 Mi (8 MiB), and most intervals: together they bound a build
    // to about 18 thousand direct evaluations.
    static constexpr std::size_t kMaxDoubles = std::size_t(1) << 20;
    static constexpr std::size_t kMaxIntervals = 1024;

    // Tabulates f(r, out) (width values) over [0, cutoff]; false (and empty) when kTolerance is
    // not reached within kMaxDoubles (`tolerance`: kTolerance or kDerivativeTolerance).
    // `check_origin` false: f(0) is not checked.
    template <class F>
    bool build(std::size_t width, double cutoff, double initial_step, bool check_origin, double tolerance, F&& f);
    bool ready() const { return !coefficients_.empty(); }
    void clear() { coefficients_.clear(); }
    // The width values at r (0 <= r <= cutoff).
    void evaluate(double r, double* out) const;

private:
    bool fit(std::size_t intervals, std::size_t width, double cutoff, const std::vector<double>& nodes,
             const std::vector<double>& checks, const std::vector<double>& ends, bool check_origin,
             double tolerance);

    std::size_t width_ = 0, intervals_ = 0;
    double step_ = 0.0, inverse_step_ = 0.0;
    std::vector<double> coefficients_;  // [interval][k][function]
    mutable std::vector<double> b1_, b2_;
};

// Tables of the raw functions P_n (before the basis matrix, which mixes them with large
// cancelling weights: the tabulated functions are the smooth, accurately known ones, and the
// matrix is applied afterwards exactly as in the direct evaluation).
class GtoRadialTable {
public:
    // Value table (and derivative table when `derivative`) of channels l = 0..channels-1 of
    // `bases` (radius = cutoff) with density width sigma; each is rebuilt only when its key
    // changes. `integrator` must be built on the same bases, channels and sigma.
    void prepare(GtoRadialIntegrator& integrator, std::int32_t size, std::int32_t channels, double cutoff,
                 double sigma, bool derivative);
    bool ready() const { return values_.ready(); }
    bool derivative_ready() const { return derivatives_.ready(); }
    // R(r) of every channel through the integrator's matrices (raw: scratch of its width).
    void evaluate(const GtoRadialIntegrator& integrator, double r, double* raw, double* out) const {
        values_.evaluate(r, raw);
        integrator.apply_matrix(raw, out);
    }
    void evaluate_derivative(const GtoRadialIntegrator& integrator, double r, double* raw, double* out) const {
        derivatives_.evaluate(r, raw);
        integrator.apply_matrix(raw, out);
    }
    // The tabulated raw functions themselves.
    void evaluate_raw(double r, double* raw) const { values_.evaluate(r, raw); }
    void evaluate_raw_derivative(double r, double* raw) const { derivatives_.evaluate(r, raw); }
    std::uint64_t builds() const { return builds_; }

private:
    struct Key {
        std::int32_t size = -1, channels = -1;
        double cutoff = 0.0, sigma = 0.0;
        bool operator==(const Key& o) const;
    };
    ChebyshevTable values_, derivatives_;
    Key value_key_, derivative_key_;
    std::uint64_t builds_ = 0;
};

}  // namespace veltrane::featomic
