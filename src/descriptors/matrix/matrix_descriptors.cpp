/*
 * Builds one row per structure from a Coulomb, sine or Ewald matrix and, in the gradient variants,
 * that row's derivatives with respect to atom positions and strain. Each public entry point runs
 * in two steps. A plan step checks the inputs in their documented order and sets the row width. A
 * run step loops over the structures: it builds each matrix (coulomb_matrix_of, sine_matrix_of or
 * ewald_matrix) and hands it to write_row, which flattens it and, with Gradients, passes the
 * filled MatrixDerivatives to add_row_derivatives. Ewald matrices are all computed before the
 * first row is written; the other kinds build and write one structure at a time.
 */
#include "descriptors/matrix/matrix_descriptors.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>

#include "numerics/cell.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/matrix/flatten_matrix_row.hpp"
#include "descriptors/matrix/matrix_derivatives.hpp"
#include "descriptors/matrix/term_poller.hpp"

namespace veltrane::matrix {

namespace {

// a*a fits when max / a >= a; a must be positive, which every caller checks first. For example,
// 3037000499 passes and 3037000500 does not.
bool square_fits(std::int64_t a) {
    return std::numeric_limits<std::int64_t>::max() / a >= a;
}

// offsets holds n_structures + 1 entries, so structure s spans batch atoms [offsets[s], offsets[s
// + 1]).
std::int64_t atom_count(const StructureBatch& batch, std::int64_t s) {
    return batch.offsets[s + 1] - batch.offsets[s];
}

// The atoms of structure s and its n x n matrix, zero-filled.
struct StructureMatrix {
    std::size_t n;
    const double* r;           // positions, 3 per atom
    const std::int32_t* z;     // atomic numbers
    std::vector<double> m;
    // r and z point into the batch's arrays at the structure's first atom; m starts as n*n zeros,
    // so entries a builder never writes stay 0.
    StructureMatrix(const StructureBatch& batch, std::int64_t s)
        : n(static_cast<std::size_t>(atom_count(batch, s))),
          r(batch.positions + 3 * batch.offsets[s]),
          z(batch.numbers + batch.offsets[s]),
          m(n * n) {}
};

// Writes row s; the eigensolver of "eigenspectrum" polls `call` (immediate style: it throws).
void flatten_into_row(std::vector<double>& matrix, std::int64_t n, std::int64_t n_atoms_max,
                      std::string_view permutation, double* out, std::int64_t s,
                      std::int64_t width, CallControl& call, FlattenLayout* layout = nullptr) {
    // The row is the span [s*width, (s+1)*width) of out; layout, when given, receives the order
    // flatten_matrix_row chose, which the derivatives must follow.
    flatten_matrix_row(matrix.data(), n, n_atoms_max, permutation,
                       std::span<double>(out + s * width, static_cast<std::size_t>(width)),
                       [&call] { call.stop_requested(); }, layout);
}

// The "random" permutation of the Python layer draws a new order per call: its rows have no
// derivative.
void refuse_random_permutation(std::string_view permutation) {
    // Checked only by gradient calls, inside plan_coulomb and plan_matrix.
    if (permutation == "random") {
        throw std::invalid_argument("gradients are not available for the random permutation");
    }
}

// Coulomb matrix; with Gradients also dM[i][j]/d(r_i - r_j) = -M[i][j] d / |d|^2. It depends on
// the positions alone, so its strain derivatives follow from these (positions_only).
template <bool Gradients>
std::vector<double> coulomb_matrix_of(const StructureBatch& batch, std::int64_t s, double exponent,
                                      CallControl& call, MatrixDerivatives* derivatives) {
    StructureMatrix sm(batch, s);
    const std::size_t n = sm.n;
    const double* r = sm.r;
    const std::int32_t* numbers = sm.z;
    std::vector<double>& m = sm.m;
    // positions_only must be set before start(), which then sizes only pair (no per-entry strain).
    if constexpr (Gradients) {
        derivatives->positions_only = true;
        derivatives->start(n, derivatives->with_strain);
    }
    // A row counts as n terms.
    TermPoller poller([&call] { call.stop_requested(); });
    for (std::size_t i = 0; i < n; ++i) {
        // pending starts at 4096, so the first row polls at once; with n = 100 atoms the next poll
        // comes 41 rows later (41 * 100 >= 4096).
        poller.done(static_cast<std::int64_t>(n));
        const double zi = static_cast<double>(numbers[i]);
        m[i * n + i] = 0.5 * std::pow(zi, exponent);
        // Only the upper triangle is computed, and each value is mirrored into [j][i], so the
        // matrix is symmetric by construction.
        for (std::size_t j = i + 1; j < n; ++j) {
            const double zj = static_cast<double>(numbers[j]);
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            const double value = zj * zi / std::sqrt(dz * dz + (dx * dx + dy * dy));
            m[i * n + j] = value;
            m[j * n + i] = value;
            if constexpr (Gradients) {
                const double d[3] = {dx, dy, dz};
                // dM/dd = q d with q = -M/|d|^2. For example, Z = 1 and 1 at d = (2,0,0) give M =
                // 0.5 and q = -0.125, so ij = (-0.25,0,0), the slope of 1/x at x = 2.
                const double q = -value / (dz * dz + (dx * dx + dy * dy));
                double* ij = derivatives->pair_at(i, j);
                double* ji = derivatives->pair_at(j, i);
                for (int c = 0; c < 3; ++c) {
                    ij[c] = q * d[c];
                    // [j][i] is differentiated with respect to r_j - r_i = -d, so its slope is the
                    // negated vector.
                    ji[c] = -q * d[c];
                }
            }
        }
    }
    // Moves the vector out of the StructureMatrix; the returned matrix owns it.
    return std::move(m);
}

// Sine matrix; with Gradients, for |v| > 1e-14, v = sum_k sin^2(pi f_k) a_k and f_k = d . b_k:
//   dM/dd = -(M / |v|^2) sum_k (v . a_k) 2 pi sin(pi f_k) cos(pi f_k) b_k,
// and under strain the fractional coordinates stay and v stretches: dM/d eps[a][b] =
// -M v_a v_b / |v|^2. The diagonal is a constant.
template <bool Gradients>
std::vector<double> sine_matrix_of(const StructureBatch& batch, std::int64_t s, double exponent,
                                   CallControl& call, MatrixDerivatives* derivatives) {
    // Cells are stored as 9 values per structure; a singular cell is refused before any atom is
    // read.
    const double* cell = batch.cells + 9 * s;
    if (cell_is_singular(cell)) throw std::invalid_argument("cell matrix is singular");
    const CellVectors cv = cell_vectors(cell);
    StructureMatrix sm(batch, s);
    const std::size_t n = sm.n;
    const double* r = sm.r;
    const std::int32_t* numbers = sm.z;
    std::vector<double>& m = sm.m;
    if constexpr (Gradients) {
        // Sine entries depend on the cell, so their strain derivatives are stored per entry in
        // strain when with_strain is set.
        derivatives->positions_only = false;
        derivatives->start(n, derivatives->with_strain);
    }
    // A row counts as n terms.
    TermPoller poller([&call] { call.stop_requested(); });
    for (std::size_t i = 0; i < n; ++i) {
        poller.done(static_cast<std::int64_t>(n));
        const double zi = static_cast<double>(numbers[i]);
        // Every ordered pair is computed, diagonal included: a diagonal entry has d = 0, hence
        // norm 0 and value 0, and is overwritten after the loop.
        for (std::size_t j = 0; j < n; ++j) {
            const double zj = static_cast<double>(numbers[j]);
            const double d[3] = {r[3 * i] - r[3 * j], r[3 * i + 1] - r[3 * j + 1],
                                 r[3 * i + 2] - r[3 * j + 2]};
            // sin^2(pi f) is periodic in each fractional coordinate and vanishes for lattice
            // vectors, so the "distance" |v| sees the periodic images.
            double sk[3];
            [[maybe_unused]] double slope[3];  // d sin^2(pi f_k) / d f_k
            for (int k = 0; k < 3; ++k) {
                const double angle = std::numbers::pi * dot3(d, cv.b[k]);
                const double sine = std::sin(angle);
                sk[k] = sine * sine;
                if constexpr (Gradients) slope[k] = 2.0 * std::numbers::pi * sine * std::cos(angle);
            }
            double v[3];
            for (int c = 0; c < 3; ++c) v[c] = (sk[0] * cv.a[0][c] + sk[1] * cv.a[1][c]) + sk[2] * cv.a[2][c];
            const double norm = std::sqrt(dot3(v, v));
            // A separation that is a lattice vector (or zero) makes every sin^2 vanish; such
            // entries are set to 0, not divided by a near-zero norm.
            m[i * n + j] = norm > 1e-14 ? zi * zj / norm : 0.0;
            if constexpr (Gradients) {
                // Skipped entries keep the zeros start() wrote, so the diagonal and vanishing-norm
                // entries have zero derivative.
                if (i == j || !(norm > 1e-14)) continue;
                const double q = -m[i * n + j] / (norm * norm);
                double* dm = derivatives->pair_at(i, j);
                for (int k = 0; k < 3; ++k) {
                    const double along = q * dot3(v, cv.a[k]) * slope[k];
                    // Chain rule: dM/dv = q v, dv/df_k = slope_k a_k and df_k/dd = b_k. The +=
                    // relies on start() having zero-filled pair.
                    for (int c = 0; c < 3; ++c) dm[c] += along * cv.b[k][c];
                }
                if (derivatives->with_strain) {
                    double* sm_ij = derivatives->strain_at(i, j);
                    for (int a = 0; a < 3; ++a) {
                        // Under strain v becomes (1 + eps) v, so d|v|/d eps[a][b] = v_a v_b / |v|,
                        // which gives q v_a v_b.
                        for (int b = 0; b < 3; ++b) sm_ij[3 * a + b] = q * v[a] * v[b];
                    }
                }
            }
        }
    }
    // The constant diagonal is written last, replacing the zeros the pair loop stored there.
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 0.5 * std::pow(static_cast<double>(numbers[i]), exponent);
    return std::move(m);
}


}  // namespace

std::int64_t coulomb_matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation) {
    if (n_atoms_max < 1 || !square_fits(n_atoms_max)) {
        throw std::invalid_argument("n_atoms_max must be a positive value");
    }
    // Errors are reported before the permutation is inspected; the width for a valid n_atoms_max
    // comes from matrix_row_width.
    return matrix_row_width(n_atoms_max, permutation);
}

std::int64_t general_matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation) {
    // Returning 0 lets plan_matrix reject n_atoms_max < 1 after the batch checks, as documented.
    if (n_atoms_max < 1) return 0;
    // An eigenspectrum row holds n_atoms_max eigenvalues; otherwise the row holds the full
    // flattened matrix, e.g. 25 values for n_atoms_max = 5.
    if (permutation == "eigenspectrum") return n_atoms_max;
    if (!square_fits(n_atoms_max)) throw std::invalid_argument("n_atoms_max must be a positive value");
    return n_atoms_max * n_atoms_max;
}

std::vector<double> coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                                   CallControl& call) {
    // With Gradients false the derivatives pointer is never used.
    return coulomb_matrix_of<false>(batch, s, exponent, call, nullptr);
}

std::vector<double> sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                                CallControl& call) {
    return sine_matrix_of<false>(batch, s, exponent, call, nullptr);
}

// Rows are written per structure with immediate cancellation (at each structure and each matrix
// row): a matrix descriptor has no partial result worth finishing.
constexpr LoopPolicy coulomb_policy{Progress::reset, Cancellation::immediate, false, NeighborScope::none};
constexpr LoopPolicy matrix_policy{Progress::reset, Cancellation::immediate, true, NeighborScope::none};

namespace {

// The checks of compute_coulomb_matrix in order; the row width goes to `width`. A gradient call
// refuses the random permutation where the permutation is checked.
ResultShape plan_coulomb(const StructureBatch& batch, std::int64_t n_atoms_max, std::string_view permutation,
                         double exponent, bool gradients, std::int64_t& width) {
    // The width check comes first and can throw before the batch is validated.
    width = coulomb_matrix_row_width(n_atoms_max, permutation);
    checked_result_bytes({batch.n_structures, width});  // the array's size, before the checks
    validate_function_batch(batch);
    if (gradients) refuse_random_permutation(permutation);
    // Any finite exponent passes here; plan_matrix also requires it to be positive.
    if (!is_finite(exponent) || !is_matrix_permutation(permutation)) {
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    }
    return ResultShape{batch.n_structures, width};
}

ResultShape plan_matrix(const StructureBatch& batch, std::int64_t n_atoms_max, std::string_view permutation,
                        double exponent, int kind, const EwaldParameters& ewald, bool gradients,
                        std::int64_t& width) {
    width = general_matrix_row_width(n_atoms_max, permutation);
    checked_result_bytes({batch.n_structures, width});  // the array's size, before the checks
    validate_function_batch(batch);
    // This also reports the n_atoms_max < 1 for which general_matrix_row_width returned 0.
    if (n_atoms_max < 1 || exponent <= 0.0 || !is_finite(exponent)) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    // The accuracy range is checked only for ewald_kind; any other unknown code skips it and still
    // builds an Ewald matrix.
    if (kind == ewald_kind && !(ewald.accuracy > 0.0 && ewald.accuracy < 1.0)) {
        throw std::invalid_argument("accuracy must be between zero and one");
    }
    if (gradients) refuse_random_permutation(permutation);
    return ResultShape{batch.n_structures, width};
}

// A structure's matrix and, with Gradients, its derivatives (into `derivatives`).
template <bool Gradients>
std::vector<double> matrix_of_kind(const StructureBatch& batch, std::int64_t s, double exponent, int kind,
                                   const EwaldParameters& ewald, CallControl& call,
                                   MatrixDerivatives* derivatives) {
    // Any kind other than sine or Coulomb falls through to the Ewald sum.
    if (kind == sine_kind) return sine_matrix_of<Gradients>(batch, s, exponent, call, derivatives);
    if (kind == coulomb_kind) return coulomb_matrix_of<Gradients>(batch, s, exponent, call, derivatives);
    if constexpr (Gradients) {
        // The Ewald builder takes no exponent and fills the derivatives it is given.
        return ewald_matrix(batch, s, ewald, call, *derivatives);
    } else {
        return ewald_matrix(batch, s, ewald, call);
    }
}

// Writes row s of the values and, with a gradient result, its derivatives (every atom of the
// structure listed).
template <bool Gradients>
void write_row(std::vector<double>& m, MatrixDerivatives* derivatives, const StructureTask& task,
               std::int64_t n_atoms_max, std::string_view permutation, double* out, std::int64_t width,
               CallControl& call, GradientResult* grad) {
    if constexpr (Gradients) {
        FlattenLayout layout;
        // The layout records the order used for the values, so the derivative columns line up with
        // them.
        flatten_into_row(m, task.count, n_atoms_max, permutation, out, task.index, width, call, &layout);
        add_row_derivatives(*derivatives, layout, n_atoms_max, task.first, width, task.view.positions, *grad,
                            task.index, [&call] { call.stop_requested(); });
    } else {
        flatten_into_row(m, task.count, n_atoms_max, permutation, out, task.index, width, call);
    }
}

template <bool Gradients>
void run_coulomb(const StructureBatch& batch, std::int64_t n_atoms_max, std::string_view permutation,
                 double exponent, double* out, std::int64_t width, CallControl& call, GradientResult* grad) {
    MatrixDerivatives derivatives;
    if constexpr (Gradients) derivatives.with_strain = grad->with_strain();
    run_structures(batch, call, coulomb_policy, {}, [&](const StructureTask& task) {
        // Rows of earlier structures are already written when one of these throws.
        if (task.count == 0) throw std::invalid_argument("matrix descriptors do not accept empty structures");
        if (task.count > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        // One MatrixDerivatives serves every structure; each builder restarts it with start(), so
        // nothing carries over.
        std::vector<double> m = coulomb_matrix_of<Gradients>(batch, task.index, exponent, call, &derivatives);
        write_row<Gradients>(m, &derivatives, task, n_atoms_max, permutation, out, width, call, grad);
    });
}

template <bool Gradients>
void run_matrix(const StructureBatch& batch, std::int64_t n_atoms_max, std::string_view permutation,
                double exponent, int kind, const EwaldParameters& ewald, double* out, std::int64_t width,
                CallControl& call, GradientResult* grad) {
    // Short-circuits when Gradients is false, where grad is null.
    const bool strain = Gradients && grad->with_strain();
    if (kind != ewald_kind) {
        MatrixDerivatives derivatives;
        derivatives.with_strain = strain;
        run_structures(batch, call, matrix_policy, {}, [&](const StructureTask& task) {
            std::vector<double> m =
                matrix_of_kind<Gradients>(batch, task.index, exponent, kind, ewald, call, &derivatives);
            write_row<Gradients>(m, &derivatives, task, n_atoms_max, permutation, out, width, call, grad);
        });
        return;
    }
    // Every Ewald matrix is computed (skipping the rest once cancelled) before the first
    // row is written and counted.
    start_structure_work(batch, call, matrix_policy);
    // Every structure's matrix is held until the second pass writes it.
    std::vector<std::vector<double>> matrices(static_cast<std::size_t>(batch.n_structures));
    std::vector<MatrixDerivatives> derivatives(Gradients ? static_cast<std::size_t>(batch.n_structures) : 0);
    // The first pass leaves progress untouched; after a cancel it skips the remaining structures
    // and then throws.
    for_each_structure(batch, call, {Progress::untouched, Cancellation::skip_then_throw, false,
                                     NeighborScope::none},
                       {}, [&](const StructureTask& task) {
                           MatrixDerivatives* d = nullptr;
                           if constexpr (Gradients) {
                               d = &derivatives[task.index];
                               d->with_strain = strain;
                           }
                           matrices[task.index] =
                               matrix_of_kind<Gradients>(batch, task.index, exponent, kind, ewald, call, d);
                       });
    // The second pass counts progress and stops at the first cancel.
    for_each_structure(batch, call, {Progress::accumulate, Cancellation::immediate, false,
                                     NeighborScope::none},
                       {}, [&](const StructureTask& task) {
                           write_row<Gradients>(matrices[task.index],
                                                Gradients ? &derivatives[task.index] : nullptr, task, n_atoms_max,
                                                permutation, out, width, call, grad);
                       });
}

}  // namespace

ResultBuffer compute_coulomb_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                                    std::string_view permutation, double exponent, CallControl& call) {
    // width is set by the plan lambda and read by the run lambda, so the plan must run first.
    std::int64_t width = 0;
    return plan_then_run([&] { return plan_coulomb(batch, n_atoms_max, permutation, exponent, false, width); },
                         [&](double* out) {
                             run_coulomb<false>(batch, n_atoms_max, permutation, exponent, out, width, call, nullptr);
                         });
}

GradientResult compute_coulomb_matrix_gradients(const StructureBatch& batch, std::int64_t n_atoms_max,
                                                std::string_view permutation, double exponent, CallControl& call,
                                                bool strain) {
    std::int64_t width = 0;
    // strain decides whether the result has a strain block, which run_coulomb reads back through
    // with_strain().
    return plan_then_run_gradients(
        strain, [&] { return plan_coulomb(batch, n_atoms_max, permutation, exponent, true, width); },
        [&](GradientResult& out) {
            run_coulomb<true>(batch, n_atoms_max, permutation, exponent, out.values().data(), width, call, &out);
        });
}

ResultBuffer compute_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                            std::string_view permutation, double exponent, int kind,
                            const EwaldParameters& ewald, CallControl& call) {
    std::int64_t width = 0;
    return plan_then_run(
        [&] { return plan_matrix(batch, n_atoms_max, permutation, exponent, kind, ewald, false, width); },
        [&](double* out) {
            run_matrix<false>(batch, n_atoms_max, permutation, exponent, kind, ewald, out, width, call, nullptr);
        });
}

GradientResult compute_matrix_gradients(const StructureBatch& batch, std::int64_t n_atoms_max,
                                        std::string_view permutation, double exponent, int kind,
                                        const EwaldParameters& ewald, CallControl& call, bool strain) {
    std::int64_t width = 0;
    return plan_then_run_gradients(
        strain, [&] { return plan_matrix(batch, n_atoms_max, permutation, exponent, kind, ewald, true, width); },
        [&](GradientResult& out) {
            // The values are written into the gradient result's own value array, alongside its
            // derivative blocks.
            run_matrix<true>(batch, n_atoms_max, permutation, exponent, kind, ewald, out.values().data(), width,
                             call, &out);
        });
}

}  // namespace veltrane::matrix
