#include "descriptors/matrix/matrix_descriptors.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>

#include "descriptors/matrix/cell_vectors.hpp"
#include "descriptors/matrix/flatten_matrix_row.hpp"

namespace veltrane {

namespace {

bool square_fits(std::int64_t a) {
    return std::numeric_limits<std::int64_t>::max() / a >= a;
}

std::int64_t atom_count(const StructureBatch& batch, std::int64_t s) {
    return batch.offsets[s + 1] - batch.offsets[s];
}

void flatten_into_row(std::vector<double>& matrix, std::int64_t n, std::int64_t n_atoms_max,
                      std::string_view permutation, double* out, std::int64_t s,
                      std::int64_t width) {
    flatten_matrix_row(matrix.data(), n, n_atoms_max, permutation,
                       std::span<double>(out + s * width, static_cast<std::size_t>(width)));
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

std::vector<double> coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent) {
    const std::int64_t first = batch.offsets[s];
    const auto n = static_cast<std::size_t>(atom_count(batch, s));
    const double* r = batch.positions + 3 * first;
    const std::int32_t* numbers = batch.numbers + first;
    std::vector<double> m(n * n);
    for (std::size_t i = 0; i < n; ++i) {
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
    return m;
}

std::vector<double> sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent) {
    const double* cell = batch.cells + 9 * s;
    if (cell_is_singular(cell)) throw std::invalid_argument("cell matrix is singular");
    const CellVectors cv = cell_vectors(cell);
    const std::int64_t first = batch.offsets[s];
    const auto n = static_cast<std::size_t>(atom_count(batch, s));
    const double* r = batch.positions + 3 * first;
    const std::int32_t* numbers = batch.numbers + first;
    std::vector<double> m(n * n);
    for (std::size_t i = 0; i < n; ++i) {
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
    return m;
}

void compute_coulomb_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                            std::string_view permutation, double exponent, double* out,
                            ComputeControl& control) {
    const std::int64_t width = coulomb_matrix_row_width(n_atoms_max, permutation);
    validate_function_batch(batch);
    if (!is_finite(exponent) || !is_matrix_permutation(permutation)) {
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    }
    control.reset(batch.n_structures);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        control.throw_if_cancelled();
        const std::int64_t n = atom_count(batch, s);
        if (n == 0) throw std::invalid_argument("matrix descriptors do not accept empty structures");
        if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        std::vector<double> m = coulomb_matrix(batch, s, exponent);
        flatten_into_row(m, n, n_atoms_max, permutation, out, s, width);
        control.advance();
    }
}

void compute_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                    std::string_view permutation, double exponent, int kind,
                    const EwaldParameters& ewald, double* out, ComputeControl& control) {
    const std::int64_t width = general_matrix_row_width(n_atoms_max, permutation);
    validate_function_batch(batch);
    if (n_atoms_max < 1 || exponent <= 0.0 || !is_finite(exponent)) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    if (kind == ewald_kind && !(ewald.accuracy > 0.0 && ewald.accuracy < 1.0)) {
        throw std::invalid_argument("accuracy must be between zero and one");
    }
    control.throw_if_cancelled();
    control.reset(batch.n_structures);
    const std::int64_t S = batch.n_structures;

    if (kind == ewald_kind) {
        // Every Ewald matrix is computed before the first row is written.
        std::vector<std::vector<double>> matrices(static_cast<std::size_t>(S));
        for (std::int64_t s = 0; s < S && !control.cancelled(); ++s) {
            matrices[s] = ewald_matrix(batch, s, ewald, &control);
        }
        control.throw_if_cancelled();
        for (std::int64_t s = 0; s < S; ++s) {
            control.throw_if_cancelled();
            flatten_into_row(matrices[s], atom_count(batch, s), n_atoms_max, permutation, out, s, width);
            control.advance();
        }
        return;
    }

    for (std::int64_t s = 0; s < S; ++s) {
        control.throw_if_cancelled();
        std::vector<double> m = kind == sine_kind      ? sine_matrix(batch, s, exponent)
                                : kind == coulomb_kind ? coulomb_matrix(batch, s, exponent)
                                                       : ewald_matrix(batch, s, ewald, &control);
        flatten_into_row(m, atom_count(batch, s), n_atoms_max, permutation, out, s, width);
        control.advance();
    }
}

}  // namespace veltrane
