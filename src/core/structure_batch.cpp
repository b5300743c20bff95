/*
 * Turns the binding layer's arrays into a non-owning StructureBatch and checks it before any row
 * is computed. make_structure_batch looks only at array ranks and extents, taking the structure
 * count from the offsets length; the validators then inspect values, each in its own fixed order,
 * so the first failing check decides the message. StructureView presents one structure as a
 * one-structure batch whose offsets are {0, n}, so a single structure passes through the same
 * batch code.
 */
#include "core/structure_batch.hpp"

#include <stdexcept>

#include "core/atomic_species_index.hpp"

namespace veltrane {

namespace {

// Every check in this file reports through this, so callers only ever see std::invalid_argument.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

bool pbc_fully_periodic(const std::int32_t* flags) {
    return flags[0] == 1 && flags[1] == 1 && flags[2] == 1;
}

// Common first two checks of both batch validators. Returns false for an empty batch,
// which is accepted without looking at anything else.
bool check_header(const StructureBatch& b) {
    // Counts and the offsets pointer are checked before any offsets entry is read.
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr) fail("invalid structure batch");
    // Atoms that belong to no structure would silently get all-zero rows.
    if (b.n_structures == 0 && b.n_atoms != 0) fail("offsets do not describe the flattened arrays");
    // Example: S = 0, N = 0 returns false; S = 0, N = 5 has already thrown above.
    return b.n_structures != 0;
}

void check_structure(const StructureBatch& b, std::int64_t s) {
    // Example: offsets {0, 3, 2} fail here at s = 1.
    if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
    // Each flag must be exactly 1; {1, 1, 2} is rejected.
    if (!pbc_fully_periodic(b.pbc + 3 * s)) fail("only fully periodic structures are supported");
    if (cell_is_singular(b.cells + 9 * s)) fail("cell matrix is singular");
}

bool offsets_span_atoms(const StructureBatch& b) {
    // Together with the monotonic check, this keeps every structure's atom range inside [0, N).
    return b.offsets[0] == 0 && b.offsets[b.n_structures] == b.n_atoms;
}

}  // namespace

StructureBatch make_structure_batch(const ArrayRef<std::int32_t>& numbers,
                                    const ArrayRef<double>& positions,
                                    const ArrayRef<double>& cells,
                                    const ArrayRef<std::int32_t>& pbc,
                                    const ArrayRef<std::int64_t>& offsets) {
    // At least one offsets entry keeps S = length - 1 non-negative.
    const bool shapes_ok = numbers.shape.size() == 1 &&
                           positions.shape.size() == 2 && positions.shape[1] == 3 &&
                           cells.shape.size() == 3 && cells.shape[1] == 3 && cells.shape[2] == 3 &&
                           pbc.shape.size() == 2 && pbc.shape[1] == 3 &&
                           offsets.shape.size() == 1 && offsets.shape[0] >= 1;
    if (!shapes_ok) fail("invalid StructureBatch array shapes");
    // Example: offsets of length 3 give S = 2, so cells must be 2 x 3 x 3 and pbc 2 x 3.
    const std::int64_t n_structures = offsets.shape[0] - 1;
    if (positions.shape[0] != numbers.shape[0] || cells.shape[0] != n_structures ||
        pbc.shape[0] != n_structures) {
        fail("StructureBatch arrays have inconsistent lengths");
    }
    StructureBatch b;
    b.numbers = numbers.data;
    b.positions = positions.data;
    b.cells = cells.data;
    b.pbc = pbc.data;
    b.offsets = offsets.data;
    b.n_structures = n_structures;
    b.n_atoms = numbers.shape[0];
    return b;
}

StructureView::StructureView(const std::int32_t* numbers, const double* positions,
                             const double* cell, const std::int32_t* pbc, std::int64_t n_atoms)
    : offsets_{0, n_atoms} {
    batch_.numbers = numbers;
    batch_.positions = positions;
    batch_.cells = cell;
    batch_.pbc = pbc;
    batch_.offsets = offsets_;
    batch_.n_structures = 1;
    batch_.n_atoms = n_atoms;
}

// Example: s = 1 with offsets {0, 4, 7} views atoms 4..6 (positions from 3 * 4) with n = 3, and
// the cell starting 9 doubles in.
StructureView::StructureView(const StructureBatch& b, std::int64_t s)
    : StructureView(b.numbers + b.offsets[s], b.positions + 3 * b.offsets[s], b.cells + 9 * s,
                    b.pbc + 3 * s, b.offsets[s + 1] - b.offsets[s]) {}

void validate_calculator_batch(const StructureBatch& b) {
    // An empty batch is accepted before the null-array check.
    if (!check_header(b)) return;
    if (b.numbers == nullptr || b.positions == nullptr || b.cells == nullptr || b.pbc == nullptr) {
        fail("structure batch contains null arrays");
    }
    // Calculator order: per-structure checks, then the offsets span, then all 3N coordinates.
    for (std::int64_t s = 0; s < b.n_structures; ++s) check_structure(b, s);
    if (!offsets_span_atoms(b)) fail("offsets do not describe the flattened arrays");
    for (std::int64_t k = 0; k < 3 * b.n_atoms; ++k) {
        if (!is_finite(b.positions[k])) fail("positions must be finite");
    }
}

void validate_function_batch(const StructureBatch& b) {
    if (!check_header(b)) return;
    if (b.numbers == nullptr || b.positions == nullptr || b.cells == nullptr || b.pbc == nullptr) {
        fail("structure batch contains null arrays");
    }
    // Function order: the span comes before the per-structure checks, and atomic numbers must also
    // be at least 1.
    if (!offsets_span_atoms(b)) fail("offsets do not describe the flattened arrays");
    for (std::int64_t s = 0; s < b.n_structures; ++s) check_structure(b, s);
    for (std::int64_t i = 0; i < b.n_atoms; ++i) {
        if (b.numbers[i] < 1) fail("atomic numbers must be positive");
        const double* r = b.positions + 3 * i;
        if (!is_finite(r[0]) || !is_finite(r[1]) || !is_finite(r[2])) fail("positions must be finite");
    }
}

void validate_batch_species(const StructureBatch& b, const std::vector<std::int32_t>& species) {
    // Only the throws matter here; the returned positions are discarded.
    batch_species_positions(b, species);
}

void validate_batch_offsets(const StructureBatch& b) {
    // No null-array, cell or periodicity checks here; a batch without structures passes only when
    // it has no atoms.
    if (b.n_structures <= 0) {
        if (b.n_atoms != 0) fail("offsets do not describe the flattened arrays");
        return;
    }
    if (!offsets_span_atoms(b)) fail("offsets do not describe the flattened arrays");
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
    }
}

}  // namespace veltrane
