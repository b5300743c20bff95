// Non-owning view over a batch of periodic structures, and its validation.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/cell.hpp"
#include "numerics/finite.hpp"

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

// A batch of one structure: structure s of a batch, or the arrays of a single structure.
// It owns the local offsets {0, n} its view points at, so it is neither copied nor moved;
// atom indices derived from it are local to the structure.
class StructureView {
public:
    StructureView(const StructureBatch& batch, std::int64_t s);
    StructureView(const std::int32_t* numbers, const double* positions, const double* cell,
                  const std::int32_t* pbc, std::int64_t n_atoms);
    StructureView(const StructureView&) = delete;
    StructureView& operator=(const StructureView&) = delete;

    const StructureBatch& batch() const { return batch_; }
    operator const StructureBatch&() const { return batch_; }

private:
    std::int64_t offsets_[2];
    StructureBatch batch_;
};

void validate_calculator_batch(const StructureBatch& batch);
void validate_function_batch(const StructureBatch& batch);
// Builds the species index (duplicates rejected) and checks every atom against it, in batch
// order; the index is not kept (families that need it build their own SpeciesIndex).
void validate_batch_species(const StructureBatch& batch, const std::vector<std::int32_t>& species);

// For entry points that skip the batch checks but walk atoms through the offsets: rejects
// offsets that do not start at 0, decrease, or point past the atoms, with the same messages
// as the function check, so that every access stays inside the arrays.
void validate_batch_offsets(const StructureBatch& batch);

}  // namespace veltrane
