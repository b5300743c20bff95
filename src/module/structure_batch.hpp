// Non-owning view over a batch of periodic structures, and its validation.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrane {

// The five flat arrays a caller passes for a batch of S structures and N atoms.
// Rows of each cell are the Cartesian lattice vectors.
struct StructureBatch {
    const std::int32_t* numbers = nullptr;    // N atomic numbers
    const double* positions = nullptr;        // N x 3 Cartesian positions
    const double* cells = nullptr;            // S x 3 x 3, row-major
    const std::int32_t* pbc = nullptr;        // S x 3 periodicity flags
    const std::int64_t* offsets = nullptr;    // S + 1 atom offsets
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
};

// Shape of one input array as the binding layer saw it (data pointer plus extents).
template <class T>
struct ArrayRef {
    const T* data = nullptr;
    std::vector<std::int64_t> shape;
};

// Builds the view after checking the array shapes; values are not inspected.
StructureBatch make_structure_batch(const ArrayRef<std::int32_t>& numbers,
                                    const ArrayRef<double>& positions,
                                    const ArrayRef<double>& cells,
                                    const ArrayRef<std::int32_t>& pbc,
                                    const ArrayRef<std::int64_t>& offsets);

// A view of structure s alone. `local_offsets` must hold two entries and outlive the view;
// atom indices derived from the view are local to the structure.
StructureBatch structure_view(const StructureBatch& batch, std::int64_t s,
                              std::int64_t (&local_offsets)[2]);

// Determinant of a row-major 3x3 cell, expanded along the first row.
double cell_determinant(const double* c);

// True when the cell's determinant is non-finite or smaller than 1e-14 in magnitude.
bool cell_is_singular(const double* c);

// A double is finite when its exponent bits are not all ones.
bool is_finite(double x);

void validate_calculator_batch(const StructureBatch& batch);
void validate_function_batch(const StructureBatch& batch);
void validate_batch_species(const StructureBatch& batch, const std::vector<std::int32_t>& species);

// For entry points that skip the batch checks but walk atoms through the offsets: rejects
// offsets that do not start at 0, decrease, or point past the atoms, with the same messages
// as the function check, so that every access stays inside the arrays.
void validate_batch_offsets(const StructureBatch& batch);

}  // namespace veltrane
