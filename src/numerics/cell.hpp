// Cell helpers shared by the batch checks, the neighbour search and the families: the
// determinant in its fixed grouping, the singular-cell rule, and the lattice vectors of a cell
// with the columns of its inverse (reciprocal vectors without 2 pi).
#pragma once

#include <cmath>

#include "numerics/finite.hpp"

namespace veltrane {

// Determinant of a row-major 3x3 cell, expanded along the first row in this grouping:
// c0 (c4 c8 - c5 c7) - c1 (c3 c8 - c5 c6) + c2 (c3 c7 - c4 c6).
inline double cell_determinant(const double* c) {
    return c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
           c[2] * (c[3] * c[7] - c[4] * c[6]);
}

// A cell is singular when its determinant is not finite or below 1e-14 in magnitude (Angstrom^3):
// the same threshold everywhere a cell is inverted or checked.
inline bool cell_is_singular(const double* c) {
    const double det = std::fabs(cell_determinant(c));
    return !is_finite(det) || det < 1e-14;
}

struct CellVectors {
    double a[3][3];      // a[k] = lattice vector k (row k of the cell), Angstrom
    double b[3][3];      // b[k] = column k of the inverse cell: b[k] . a[l] = delta_kl, 1/Angstrom
    double determinant;  // signed cell determinant (volume up to sign), Angstrom^3
};

// The caller has rejected singular cells. b_k = (a_{k+1} x a_{k+2}) / det.
inline CellVectors cell_vectors(const double* cell) {
    CellVectors v;
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) v.a[k][c] = cell[3 * k + c];
    v.determinant = cell_determinant(cell);
    for (int k = 0; k < 3; ++k) {
        const double* p = v.a[(k + 1) % 3];
        const double* q = v.a[(k + 2) % 3];
        v.b[k][0] = (p[1] * q[2] - p[2] * q[1]) / v.determinant;
        v.b[k][1] = (p[2] * q[0] - p[0] * q[2]) / v.determinant;
        v.b[k][2] = (p[0] * q[1] - p[1] * q[0]) / v.determinant;
    }
    return v;
}

// Dot product in a fixed grouping, (x + y) + z, for reproducible bits.
inline double dot3(const double* u, const double* v) {
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

}  // namespace veltrane
