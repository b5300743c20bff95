#include "descriptors/matrix/matrix_descriptors.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>

#include "numerics/cell.hpp"
#include "frame/structure_loop.hpp"
#include "descriptors/matrix/flatten_matrix_row.hpp"

namespace veltrane::matrix {

namespace {

bool square_fits(std::int64_t a) {
    return std::numeric_limits<std::int64_t>::max() / a >= a;
}

std::int64_t atom_count(const StructureBatch& batch, std::int64_t s) {
    return batch.offsets[s + 1] - batch.offsets[s];
}

// The atoms of structure s and its n x n matrix, zero-filled.
struct StructureMatrix {
    std::size_t n;
    const double* r;           // positions, 3 per atom
    const std::int32_t* z;     // atomic numbers
    std::vector<double> m;
    StructureMatrix(const StructureBatch& batch, std::int64_t s)
        : n(static_cast<std::size_t>(atom_count(batch, s))),
          r(batch.positions + 3 * batch.offsets[s]),
          z(batch.numbers + batch.offsets[s]),
          m(n * n) {}
};

// Writes row s; the eigensolver of "eigenspectrum" polls `call` (immediate style: it throws).
void flatten_into_row(std::vector<double>& matrix, std::int64_t n, std::int64_t n_atoms_max,
                      std::string_view permutation, double* out, std::int64_t s,
                      std::int64_t width, CallControl& call) {
    flatten_matrix_row(matrix.data(), n, n_atoms_max, permutation,
                       std::span<double>(out + s * width, static_cast<std::size_t>(width)),
                       [&call] { call.stop_requested(); });
}

}  // namespace

std::int64_t coulomb_matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation) {
    if (n_atoms_max < 1 || !square_fits(n_atoms_max)) {
        throw std::invalid_argument("n_atoms_max must be a positive value");
    }
    return matrix_row_width(n_atoms_max, permutation);
}

std::int64_t general_matrix_row_width(std::int64_t n_atoms_max, std::string_view permutation) {
    if (n_atoms_max < 1) return 0;
    if (permutation == "eigenspectrum") return n_atoms_max;
    if (!square_fits(n_atoms_max)) throw std::invalid_argument("n_atoms_max must be a positive value");
    return n_atoms_max * n_atoms_max;
}

std::vector<double> coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                                   CallControl& call) {
    StructureMatrix sm(batch, s);
    const std::size_t n = sm.n;
    const double* r = sm.r;
    const std::int32_t* numbers = sm.z;
    std::vector<double>& m = sm.m;
    for (std::size_t i = 0; i < n; ++i) {
        call.stop_requested();
        const double zi = static_cast<double>(numbers[i]);
        m[i * n + i] = 0.5 * std::pow(zi, exponent);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double zj = static_cast<double>(numbers[j]);
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            const double value = zj * zi / std::sqrt(dz * dz + (dx * dx + dy * dy));
            m[i * n + j] = value;
            m[j * n + i] = value;
        }
    }
    return std::move(m);
}

std::vector<double> sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                                CallControl& call) {
    const double* cell = batch.cells + 9 * s;
    if (cell_is_singular(cell)) throw std::invalid_argument("cell matrix is singular");
    const CellVectors cv = cell_vectors(cell);
    StructureMatrix sm(batch, s);
    const std::size_t n = sm.n;
    const double* r = sm.r;
    const std::int32_t* numbers = sm.z;
    std::vector<double>& m = sm.m;
    for (std::size_t i = 0; i < n; ++i) {
        call.stop_requested();
        const double zi = static_cast<double>(numbers[i]);
        for (std::size_t j = 0; j < n; ++j) {
            const double zj = static_cast<double>(numbers[j]);
            const double d[3] = {r[3 * i] - r[3 * j], r[3 * i + 1] - r[3 * j + 1],
                                 r[3 * i + 2] - r[3 * j + 2]};
            // sin^2(pi f) is periodic in each fractional coordinate and vanishes for lattice
            // vectors, so the "distance" |v| sees the periodic images.
            double sk[3];
            for (int k = 0; k < 3; ++k) {
                const double sine = std::sin(std::numbers::pi * dot3(d, cv.b[k]));
                sk[k] = sine * sine;
            }
            double v[3];
            for (int c = 0; c < 3; ++c) v[c] = (sk[0] * cv.a[0][c] + sk[1] * cv.a[1][c]) + sk[2] * cv.a[2][c];
            const double norm = std::sqrt(dot3(v, v));
            m[i * n + j] = norm > 1e-14 ? zi * zj / norm : 0.0;
        }
    }
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 0.5 * std::pow(static_cast<double>(numbers[i]), exponent);
    return std::move(m);
}

// Rows are written per structure with immediate cancellation (at each structure and each matrix
// row): a matrix descriptor has no partial result worth finishing.
constexpr LoopPolicy coulomb_policy{Progress::reset, Cancellation::immediate, false, NeighborScope::none};
constexpr LoopPolicy matrix_policy{Progress::reset, Cancellation::immediate, true, NeighborScope::none};

ResultBuffer compute_coulomb_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                                    std::string_view permutation, double exponent, CallControl& call) {
    std::int64_t width = 0;
    return plan_then_run(
        [&] {
            width = coulomb_matrix_row_width(n_atoms_max, permutation);
            checked_result_bytes({batch.n_structures, width});  // the array's size, before the checks
            validate_function_batch(batch);
            if (!is_finite(exponent) || !is_matrix_permutation(permutation)) {
                throw std::invalid_argument("invalid Coulomb matrix parameters");
            }
            return ResultShape{batch.n_structures, width};
        },
        [&](double* out) {
            run_structures(batch, call, coulomb_policy, {}, [&](const StructureTask& task) {
                if (task.count == 0) throw std::invalid_argument("matrix descriptors do not accept empty structures");
                if (task.count > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
                std::vector<double> m = coulomb_matrix(batch, task.index, exponent, call);
                flatten_into_row(m, task.count, n_atoms_max, permutation, out, task.index, width, call);
            });
        });
}

ResultBuffer compute_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                            std::string_view permutation, double exponent, int kind,
                            const EwaldParameters& ewald, CallControl& call) {
    std::int64_t width = 0;
    return plan_then_run(
        [&] {
            width = general_matrix_row_width(n_atoms_max, permutation);
            checked_result_bytes({batch.n_structures, width});  // the array's size, before the checks
            validate_function_batch(batch);
            if (n_atoms_max < 1 || exponent <= 0.0 || !is_finite(exponent)) {
                throw std::invalid_argument("invalid matrix descriptor parameters");
            }
            if (kind == ewald_kind && !(ewald.accuracy > 0.0 && ewald.accuracy < 1.0)) {
                throw std::invalid_argument("accuracy must be between zero and one");
            }
            return ResultShape{batch.n_structures, width};
        },
        [&](double* out) {
            auto write_row = [&](std::vector<double>& m, const StructureTask& task) {
                flatten_into_row(m, task.count, n_atoms_max, permutation, out, task.index, width, call);
            };
            if (kind != ewald_kind) {
                run_structures(batch, call, matrix_policy, {}, [&](const StructureTask& task) {
                    std::vector<double> m = kind == sine_kind      ? sine_matrix(batch, task.index, exponent, call)
                                            : kind == coulomb_kind ? coulomb_matrix(batch, task.index, exponent, call)
                                                                   : ewald_matrix(batch, task.index, ewald, call);
                    write_row(m, task);
                });
                return;
            }
            // Every Ewald matrix is computed (skipping the rest once cancelled) before the first
            // row is written and counted.
            start_structure_work(batch, call, matrix_policy);
            std::vector<std::vector<double>> matrices(static_cast<std::size_t>(batch.n_structures));
            for_each_structure(batch, call, {Progress::untouched, Cancellation::skip_then_throw, false,
                                             NeighborScope::none},
                               {}, [&](const StructureTask& task) {
                                   matrices[task.index] = ewald_matrix(batch, task.index, ewald, call);
                               });
            for_each_structure(batch, call, {Progress::accumulate, Cancellation::immediate, false,
                                             NeighborScope::none},
                               {}, [&](const StructureTask& task) { write_row(matrices[task.index], task); });
        });
}

}  // namespace veltrane::matrix
