// Derivatives of one structure's matrix and their assembly into the derivatives of its
// flattened row.
//
// Every matrix kind here (Coulomb, sine, Ewald) has off-diagonal entries M[i][j] that depend on
// the positions only through the separation d = r_i - r_j (an Ewald or sine entry sees every
// periodic image of it, which moves alike), and diagonal entries that do not move with the
// positions at all. So dM[i][j]/dr_i = D[i][j] and dM[i][j]/dr_j = -D[i][j], with D the
// derivative with respect to d. The strain derivatives, which also see the cell (a volume, a
// reciprocal lattice, fractional coordinates), are kept per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "descriptors/matrix/flatten_matrix_row.hpp"
#include "core/gradient_result.hpp"

namespace veltrane::matrix {

struct MatrixDerivatives {
    std::size_t n = 0;
    bool with_strain = false;
    // A matrix of the positions alone (no cell: Coulomb): its strain derivatives are those of the
    // positions, d/d eps[a][b] = sum_k d/d r_k[a] r_k[b], formed from the row's derivatives
    // (`strain` stays empty). Set before start().
    bool positions_only = false;
    std::vector<double> pair;    // [(i n + j) 3 + c] = dM[i][j] / d(r_i - r_j)[c]; 0 on the diagonal
    std::vector<double> strain;  // [(i n + j) 9 + 3 a + b] = dM[i][j] / d eps[a][b] (with_strain)

    // Zero-filled for an n x n matrix; MemoryError with a message when it cannot be allocated.
    void start(std::size_t atoms, bool strain_wanted);
    bool per_entry_strain() const { return with_strain && !positions_only; }
    double* pair_at(std::size_t i, std::size_t j) { return pair.data() + (i * n + j) * 3; }
    double* strain_at(std::size_t i, std::size_t j) { return strain.data() + (i * n + j) * 9; }
};

// Appends the derivatives of row `row` of `out`, flattened with `layout` (flatten_matrix_row),
// whose structure starts at batch atom `first` and whose width is `width`: every atom of the
// structure is listed, in order, each block written straight into the result; padding entries
// have zero derivatives. An eigenvalue's derivative is v^T (dM) v with v its unit eigenvector
// (first-order perturbation theory; see docs/matrices.md for degenerate eigenvalues); the strain
// block of the row, when asked for, is added to. `poll` is called per atom and every few rows or
// eigenvalues (O(n^2) work each). `positions` are the structure's (3 per atom), used for
// positions_only strain derivatives.
void add_row_derivatives(const MatrixDerivatives& d, const FlattenLayout& layout, std::int64_t n_atoms_max,
                         std::int64_t first, std::int64_t width, const double* positions, GradientResult& out,
                         std::int64_t row, const std::function<void()>& poll = {});

}  // namespace veltrane::matrix
