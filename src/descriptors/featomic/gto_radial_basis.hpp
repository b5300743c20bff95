// Gaussian-type radial basis of the Featomic-compatible expansions, its radial integral, and
// the per-thread caches of built bases.
//
// Raw functions: x^n exp(-x^2 / (2 sigma_n^2)), n = 0..N-1, with widths
// sigma_n = radius max(1, sqrt(n)) / N spreading the functions over [0, radius]. They are
// normalised (nu_n) and made orthonormal under int_0^inf f g x^2 dx by the symmetric Löwdin
// transformation W = S^(-1/2); the matrix M[a][j] = nu_a W[a][j] maps raw to orthonormal
// functions: R_j(x) = sum_a M[a][j] x^a exp(-b_a x^2).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "numerics/radial_memo.hpp"

namespace veltrane::featomic {

struct GtoRadialBasis {
    std::int32_t size = 0;             // N
    std::int32_t l = 0;                // angular order the Gamma values belong to
    double radius = 0.0;
    std::vector<double> sigma;         // sigma_n
    std::vector<double> b;             // b_n = 1 / (2 sigma_n^2)
    std::vector<double> gamma_h;       // Gamma((l + n + 3) / 2)
    double gamma_beta = 0.0;           // Gamma(l + 3/2)
    std::vector<double> power_factor;  // 2^(n/2) sigma_n^(n+3) (LODE radial transform)
    std::vector<double> matrix;        // M[a][j] at a * N + j
};

// Throws std::invalid_argument "Featomic radial basis is numerically singular" when a Gamma value
// is not finite and positive, and the error of overlap_inverse_sqrt for a singular overlap.
// `n_functions` is 64-bit so that max_radial + 1 never wraps; sizes beyond a few hundred fail on
// their first overflowing Gamma value.
GtoRadialBasis build_gto_radial_basis(std::int64_t n_functions, std::int32_t l, double radius);

// Projection of an L2-normalised Gaussian density of width `sigma` centred at distance r on the
// orthonormal functions times Y_lm (the Y_lm(r^) factor excluded): N values into `out`.
// Throws "Featomic radial integral overflow" (std::invalid_argument).
void gto_radial_integral(const GtoRadialBasis& basis, std::int32_t l, double r, double sigma, double* out);

// gto_radial_integral for several (basis, l) channels at once, as used per neighbour: everything
// that does not depend on r is tabulated at construction, z and ln z are shared by channels with
// the same exponents, and the series of all channels run interleaved. Values are the same bits
// as gto_radial_integral channel by channel.
class GtoRadialIntegrator {
public:
    // Channel k uses bases[k] with angular order orders[k]. The bases must outlive the integrator.
    GtoRadialIntegrator(const std::vector<const GtoRadialBasis*>& bases, const std::vector<std::int32_t>& orders,
                        double sigma);
    // Convenience: channel l = bases[l] with order l, l = 0..count-1.
    GtoRadialIntegrator(const std::vector<GtoRadialBasis>& bases, std::int32_t count, double sigma);

    std::size_t width() const { return offsets_.back(); }
    // Writes every channel's N values (channel k at offset k N_k ... in channel order).
    void evaluate(double r, double* out);
    // The same values (the same bits) into `out`, and their derivatives d/dr into `dout`. With
    // P_n = A a^-h Gamma(h)/Gamma(beta) M(h, beta, z) (c r)^l e^(-c r^2), z = (c r)^2 / a, and
    // dM/dz = (h / beta) M(h + 1, beta + 1, z):
    //   dP_n/dr = P_n (l / r - 2 c r) + 2 c^2 r Q_n,
    // Q_n the same expression with (h + 1, beta + 1) in place of (h, beta), evaluated by a twin
    // integrator with the shifted parameters (series and asymptotic form alike). At r = 0 the
    // derivatives are written as 0 (the centre's own term, whose derivative is never used).
    void evaluate_with_derivative(double r, double* out, double* dout);

    // The raw functions P_n of every channel (before the basis matrix), and their d/dr (0 at
    // r = 0), in the layout of evaluate.
    void evaluate_raw(double r, double* raw, double* draw);
    // out = raw M, channel by channel: evaluate(r, out) is evaluate_raw then apply_matrix.
    void apply_matrix(const double* raw, double* out) const;

private:
    // `shift` 1 builds the twin of the derivative: h + 1 and beta + 1 in every channel.
    GtoRadialIntegrator(const std::vector<const GtoRadialBasis*>& bases, const std::vector<std::int32_t>& orders,
                        double sigma, int shift);
    // The raw P_n of every channel into raw_.
    void evaluate_raw(double r);
    // raw_derivative_ from raw_ (evaluate_raw(r) done).
    void raw_derivative(double r);

    struct Channel {
        const GtoRadialBasis* basis;
        std::int32_t l;
        double beta;
        int z_source;                   // channel whose exponents (and so z) this one shares
        std::vector<double> a;          // b_n + c
        std::vector<double> log_a;      // ln(b_n + c)
        std::vector<double> h;          // (n + l + 3) / 2
        std::vector<double> pow_a;      // (b_n + c)^-h
        std::vector<double> gamma_ratio;  // Gamma(h) / Gamma(beta)
    };
    double c_ = 0.0;
    double amplitude_ = 0.0;
    double log_amplitude_ = 0.0;
    std::vector<Channel> channels_;
    std::vector<std::size_t> offsets_;
    // Scratch, per evaluation.
    std::vector<double> z_, log_z_, raw_, lane_a_, lane_b_, lane_z_, lane_m_;
    std::vector<std::size_t> lane_slot_;
    std::vector<double> far_u_, far_sum_, far_h_, far_beta_, far_z_, far_lambda_;
    std::vector<std::size_t> far_slot_, far_channel_, far_active_;
    // Derivative only: the construction arguments, the shifted twin (built on first use) and
    // the raw derivatives.
    std::vector<const GtoRadialBasis*> bases_;
    std::vector<std::int32_t> orders_;
    double sigma_ = 0.0;
    std::unique_ptr<GtoRadialIntegrator> shifted_;
    std::vector<double> raw_derivative_;
};

// The bases for l = 0..max_angular of one radius, rebuilt only when (max_radial, max_angular,
// radius) change; a failed rebuild leaves the slot empty, never half-built.
class BasisSlot {
public:
    const std::vector<GtoRadialBasis>& fetch(std::int32_t max_radial, std::int32_t max_angular,
                                             double radius);
    std::uint64_t builds() const { return builds_; }

private:
    bool valid_ = false;
    std::int32_t max_radial_ = -1;
    std::int32_t max_angular_ = -1;
    double radius_ = 0.0;
    std::uint64_t builds_ = 0;
    std::vector<GtoRadialBasis> bases_;
};

class GtoRadialTable;  // gto_radial_table.hpp

// State that outlives a call, one per thread (no locking): the two basis slots (local expansion
// and LODE) and the two memos of radial values (per neighbour distance, per |k|). Both memos are
// bounded (RadialMemo empties itself when full), so a trajectory whose distances or cell change
// every frame cannot grow memory without limit.
struct FeatomicThreadCache {
    FeatomicThreadCache();
    ~FeatomicThreadCache();
    BasisSlot expansion_bases;
    std::unique_ptr<GtoRadialTable> expansion_table;  // never null (gto_radial_table.hpp)
    BasisSlot lode_bases;
    RadialMemo expansion_radial;
    RadialMemo lode_radial;
};

FeatomicThreadCache& featomic_thread_cache();

}  // namespace veltrane::featomic
