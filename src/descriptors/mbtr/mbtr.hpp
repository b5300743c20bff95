// Many-body tensor representation (MBTR): one k-body term per call, broadened by Gaussians on a
// uniform grid, one row per structure (global) or per atom (local).
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"
#include "core/structure_batch.hpp"

namespace veltrane::mbtr {

// Geometry codes: the value x that is broadened.
//   0 one-body (atomic number), 1 distance r, 2 inverse distance 1/r,
//   3 angle at the vertex atom in degrees, 4 cosine of that angle.
// Other codes are sized as three-body terms; globally they add nothing, locally they run the
// three-body term in degrees.
// Weighting codes: 0 unity, 1 exp(-scale * r) with a threshold, 2 inverse square, 3 smooth
// cutoff; other codes weigh 1.
// Normalisation codes: 0 none, 1 Euclidean norm of the row, 2 atom count of the structure,
// 3 Valle-Oganov block factors (global rows of k >= 2 terms only); other codes none.
struct MbtrParameters {
    std::vector<std::int32_t> species;  // order defines the species index (never sorted)
    std::int32_t geometry = 1;
    std::int32_t weighting = 1;
    std::int32_t normalization = 0;
    double grid_min = 0.0;   // centre of the first bin
    double grid_max = 6.0;   // centre of the last bin
    double grid_sigma = 0.1; // Gaussian standard deviation, units of x
    std::int32_t grid_n = 50;
    bool normalize_gaussians = true;  // unit area (true) or unit peak (false)
    double scale = 0.5;        // 1/Angstrom, decay rate of the exponential weighting
    double threshold = 0.001;  // smallest exponential weight kept
    double r_cut = 6.0;        // Angstrom
    double sharpness = 2.0;    // exponent of the smooth cutoff
    bool local = false;
};

// Number of grid blocks of one row, from the species count as passed (signed 64-bit).
std::int64_t mbtr_block_count(std::int64_t n_species, std::int32_t geometry, bool local);

// Row width (blocks x grid_n); a negative grid_n counts as 0. Throws std::overflow_error
// "MBTR feature count does not fit in 64 bits".
std::int64_t mbtr_feature_count(const MbtrParameters& p);

// Radius of the neighbour search for pair and three-body terms, as documented.
double mbtr_neighbor_cutoff(const MbtrParameters& p);

// Distance beyond which no pair (or no leg of a triangle) can contribute: its value would fall
// outside the grid window or its weight would be dropped. Infinite when nothing bounds it.
double mbtr_contribution_reach(const MbtrParameters& p);

// True when the reach is below the (finite, positive) documented radius: compute_mbtr then
// accepts pairs only within the reach, listed in the order of the documented radius, which
// leaves every row bit for bit as the documented radius gives it.
bool mbtr_trims_radius(const MbtrParameters& p);

// Validates the batch and the parameters, then (structures or atoms) rows of
// mbtr_feature_count(p) values.
ResultBuffer compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, CallControl& call);

// The rows of compute_mbtr (bit for bit) with their derivatives with respect to the positions
// and, when `strain`, to a homogeneous strain. Global rows list every atom of their structure;
// an atom row lists its centre and every atom with an image within the pairs' reach.
GradientResult compute_mbtr_gradients(const StructureBatch& batch, const MbtrParameters& p, CallControl& call,
                                      bool strain);

// How a contribution is spread over its block. windowed: only the bins that can receive a
// non-zero value, each distinct bin edge's erf evaluated once, profiles of repeated values
// cached. every_bin: the two erf values of every bin of the block, as the formula stands (a
// reference for tests; slow). Both give the same rows bit for bit.
enum class Broadening { windowed, every_bin };

// Same, with a plain neighbour search at the given radius (no trimming): pairs and their order
// are those of that radius. At the documented radius the rows equal those of the call above
// bit for bit; another radius at least the reach gives the same terms in another order.
ResultBuffer compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, CallControl& call,
                          double neighbor_cutoff, Broadening broadening = Broadening::windowed);

}  // namespace veltrane::mbtr
