// SO3 power spectrum: the neighbour density Σ_j w_j f_c(r_j) e^(−α|r − r_j|²) expanded on
// orthonormal polynomial radial functions g_n and complex spherical harmonics Y_l^m,
// p(n1, n2, l) = Σ_m Re(c_{n1 l m}·conj(c_{n2 l m})).
//
// The radial functions are g_n = Σ_a W_na φ_a with φ_a(r) = (r_c − r)^(a+2)/N_a and W = S^(−1/2)
// (Löwdin), orthonormal under ∫_0^{r_c} r² dr. The Gaussian's radial projection
// ∫ r² g_n(r) e^(−α r²) i_l(2α r r_j) dr is done by Q-point Gauss–Chebyshev quadrature on
// [0, r_c] against a precomputed node table.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "descriptors/pyxtal/complex_value.hpp"
#include "descriptors/pyxtal/pyxtal_parameters.hpp"
#include "core/structure_batch.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/real_spherical_harmonics.hpp"

namespace veltrane {
class RowGradients;
class GradientResult;
}  // namespace veltrane

namespace veltrane::pyxtal {

// Largest n_max whose radial overlap S stays positive definite once rounded to doubles: its
// smallest eigenvalue falls about 30-fold per function, to 1.1e-17 at 12 and 3.6e-19 at 13,
// below the rounding of S's unit diagonal.
constexpr std::int32_t kLargestSo3RadialCount = 12;

// Highest degree whose plain P_l^m and normalisation √((l−m)!/(l+m)!) are both normal doubles
// for every m ≤ l ((l+m)! ≤ 170! < 1.8e308): higher degrees use the normalised recurrence.
constexpr int kLargestPlainDegree = 85;

class So3Calculator {
public:
    // Builds the radial tables; `poll` is called now and then during the eigen-decomposition, and
    // between the neighbours of a row (it throws to stop the call).
    So3Calculator(const PyxtalParameters& p, const std::function<void()>& poll);

    // Row of centre atom i (global index) from the whole-batch neighbour list:
    // n_max·(n_max+1)/2·(l_max+1) values, n1 outer, n2 ≤ n1, l innermost.
    void row(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out);

    // The same row (same bits) and its derivatives, appended to `result` through `rows` (whose
    // structure has been started): the centre and every neighbour with 0 < r < cutoff.
    void row_with_gradients(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out,
                            RowGradients& rows, GradientResult& result);

    // Read access for tests of the tables.
    const std::vector<double>& radial_weights() const { return w_; }

private:
    // One loop over the neighbours for both; with Gradients each pair's radial projections e_nl
    // and their r-derivatives are kept (e_out, de_out: n_max × (l_max + 1) each).
    template <bool Gradients>
    void row_impl(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out,
                  RowGradients* rows, GradientResult* result);
    template <bool Gradients>
    void add_neighbor(double x, double y, double z, double r, double weight, double* e_out, double* de_out);
    void row_gradients(const NeighborList& list, std::int64_t i, RowGradients& rows, GradientResult& result);

    struct KeptPair {
        std::int64_t neighbor, entry;  // batch atom, list entry
        double r;
    };
    void normalized_legendre(double ct, double st);

    const PyxtalParameters& p_;
    int n_max_, l_max_, nodes_;
    std::function<void()> poll_;
    std::vector<double> w_;         // S^(−1/2), n_max × n_max
    std::vector<double> r_q_;       // quadrature radii
    std::vector<double> table_;     // T[n][q] = ω_q g_n(r_q), ω_q with e^(−α r_q²)
    std::vector<double> table_bare_;// the same without e^(−α r_q²), for the scaled evaluation
    std::vector<double> l_factor_;  // √(√8·π/√(2l+1))
    std::vector<double> ylm_norm_;  // √((2l+1)/(4π)·(l−m)!/(l+m)!), l outer, m = 0..l
    std::vector<Complex> coeff_;    // c[n][l][m], n outer, block l at l², m = −l..l
    std::vector<Complex> ylm_;      // Y_l^m of one neighbour, same layout as one n block
    std::vector<double> legendre_;  // P_l^m scratch
    std::vector<double> normalized_;// normalised amplitudes Ā_l^m (only when l_max > 85)
    std::vector<double> bessel_;    // i_l(z_q), l outer, q inner
    std::vector<double> node_scratch_;
    std::vector<double> gauss_;     // e^(−α (r − r_q)²) for the scaled evaluation
    // Derivative pass only.
    std::vector<double> first_order_;   // i_1 at the nodes when l_max = 0
    std::vector<double> dbessel_;       // 2α r_q·d b_l/dz, l outer, q inner
    std::vector<KeptPair> kept_;
    std::vector<double> kept_radial_;   // per kept pair: e_nl, then e'_nl
    RealSolidHarmonics solid_;
    std::vector<double> solid_values_;  // S, ∂S/∂x, ∂S/∂y, ∂S/∂z at u
    std::vector<double> projection_;    // A, B_x, B_y, B_z, each n_max × (l_max + 1)
    std::vector<double> pair_derivative_;
};

}  // namespace veltrane::pyxtal
