// SO4 / SNAP bispectrum of a neighbour density mapped onto the 3-sphere.
//
// A neighbour at displacement v (|v| = ρ) with pair cutoff R is the SU(2) element with
// Cayley–Klein parameters a = cos θ0 − i (z/ρ) sin θ0, b = (y/ρ − i x/ρ) sin θ0, where
// θ0 = (ρ − rmin0)·rfac0·π/(R − rmin0). Its Wigner matrices U_j (j = 0..J in doubled units,
// (j+1)×(j+1) each) are built by the recursion in j; the weighted sum over neighbours (plus a
// self term on the diagonal) is contracted with Clebsch–Gordan coefficients into the real
// invariants B(j1, j2, j) = Σ conj(U_j)·(U_j1 ⊗ U_j2 coupled to j).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "descriptors/pyxtal/complex_value.hpp"
#include "descriptors/pyxtal/pyxtal_parameters.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane {
class RowGradients;
class GradientResult;
}  // namespace veltrane

namespace veltrane::pyxtal {

struct BispectrumTriple {
    std::int32_t j1 = 0, j2 = 0, j = 0;  // doubled units
};

// (j1, j2, j) triples in output order. SNAP with diagonal 2: (i, i, i); otherwise j1 = 0..J,
// j2 = 0..j1, j = j1−j2, j1−j2+2, …, min(J, j1+j2), kept by the rule j ≥ j1 (not SNAP, or
// SNAP with diagonal 3), j1 = j2 (SNAP, diagonal 1) or always (SNAP, any other diagonal).
std::vector<BispectrumTriple> bispectrum_triples(std::int64_t two_j_max, std::int32_t diagonal, bool snap);

// Number of triples of the same list, counted without building it (checked arithmetic).
std::int64_t bispectrum_triple_count(std::int64_t two_j_max, std::int32_t diagonal, bool snap);

// Bytes of the tables a BispectrumCalculator holds for this list (Clebsch–Gordan coefficients,
// U sums and scratch, Z, couplings), as a double so that no count can wrap.
double bispectrum_table_bytes(std::int64_t two_j_max, std::int32_t diagonal, bool snap);

// Clebsch–Gordan coefficient ⟨j1 a/2; j2 b/2 | j c/2⟩ in doubled units by Racah's formula,
// with m1 ∈ [0, j1], m2 ∈ [0, j2] as indices (a = 2 m1 − j1, b = 2 m2 − j2) and the result index
// m = (j + a + b)/2; 0 when j + a + b is odd or m is outside [0, j].
double clebsch_gordan(int j1, int m1, int j2, int m2, int j);

// Wigner matrices of one neighbour for j = 0..J, blocks of (j+1)² values with mb as the outer
// index (offset mb·(j+1) + ma), block j at Σ_{j'<j} (j'+1)².
void wigner_u_matrices(Complex a, Complex b, int two_j_max, Complex* u);

// The same matrices (same bits) and their derivatives with respect to the pair vector, by the
// differentiated recursion: da[c], db[c] are d a / d v_c, d b / d v_c; du holds three arrays of
// Σ_j (j+1)² values, d U / d v_x, v_y, v_z, laid out as u.
void wigner_u_matrices_with_gradient(Complex a, Complex b, const Complex* da, const Complex* db, int two_j_max,
                                     Complex* u, Complex* du);

// Everything a bispectrum row needs that depends only on the parameters: the triple list, the
// Clebsch–Gordan tables of its even triples, block offsets; plus per-atom scratch.
class BispectrumCalculator {
public:
    // `poll` is called while the tables are built and inside each row's long loops (it throws to
    // stop the call).
    BispectrumCalculator(const PyxtalParameters& p, std::function<void()> poll);

    // Row of centre atom i (global index) from the whole-batch neighbour list.
    void row(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out);

    // The same row (same bits) and its derivatives, appended to `result` through `rows` (whose
    // structure has been started): the centre and every neighbour inside its pair cutoff.
    void row_with_gradients(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out,
                            RowGradients& rows, GradientResult& result);

private:
    // One loop over the neighbours for both; with Gradients the pairs that contribute are kept.
    template <bool Gradients>
    void row_impl(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out,
                  RowGradients* rows, GradientResult* result);
    void row_gradients(const NeighborList& list, std::int64_t i, RowGradients& rows, GradientResult& result);
    // Folds the H blocks of the coupling at `column` onto half-matrices and lists them as terms.
    void fold_coupling(std::int64_t column, int j1, int j2, int j);

    struct KeptPair {
        std::int64_t neighbor, entry;  // batch atom, list entry
        double cutoff, switching, weight;
    };
    // d B[column] / d U_j, folded onto the half-matrix of block j, at half_h_[offset].
    struct Term {
        std::int64_t column;
        int j;
        std::size_t offset;
    };
    struct Coupling {
        int j1, j2, j;
        std::size_t cg_offset;  // (j1+1)·(j2+1) coefficients C(j1, m1; j2, m2 | j), m1 outer
    };
    const PyxtalParameters& p_;
    int two_j_max_;
    bool snap_;
    std::function<void()> poll_;
    std::vector<Coupling> couplings_;
    std::vector<double> cg_;
    std::vector<std::size_t> block_;  // offset of block j
    std::vector<Complex> u_total_, u_;
    std::vector<Complex> z_;
    // Derivative pass only.
    std::vector<KeptPair> kept_;
    std::vector<Term> terms_;
    std::vector<Complex> full_h_, half_h_, du_, effective_;
    std::vector<double> pair_derivative_;
};

}  // namespace veltrane::pyxtal
