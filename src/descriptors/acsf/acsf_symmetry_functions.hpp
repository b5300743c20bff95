// Behler-Parrinello symmetry functions of the atoms of one structure, from its neighbour list.
//
// With the cosine cutoff f_c(r) = 0.5 (cos(pi r / r_c) + 1), per neighbour species s:
//   G1 = sum_j f_c(r_j)
//   G2 = sum_j exp(-eta (r_j - R_s)^2) f_c(r_j)
//   G3 = sum_j cos(kappa r_j) f_c(r_j)
// and per unordered pair of neighbour species, over unordered neighbour pairs {j, k}:
//   G4 = sum 2^(1-zeta) (1 + lambda cos theta)^zeta exp(-eta (r_j^2 + r_k^2 + r_jk^2))
//            f_c(r_j) f_c(r_k) f_c(r_jk)          (pairs with r_jk > r_c contribute 0)
//   G5 = sum 2^(1-zeta) (1 + lambda cos theta)^zeta exp(-eta (r_j^2 + r_k^2)) f_c(r_j) f_c(r_k)
// Every sum runs in neighbour-list order (pairs: k ascending, then j < k ascending), so the
// values are reproducible to the last bit.
//
// Derivatives come from the same loops: every term is a function of the pair vectors v_j
// (neighbour image minus centre) of its one or two neighbours, so the derivative of a centre's
// row is accumulated per neighbour record as d row / d v_j and handed to the row assembly once
// per record (which also gives the strain block from the same vectors).
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/acsf/acsf_options.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "frame/row_gradients.hpp"
#include "neighbors/neighbor_list.hpp"

namespace veltrane::acsf {

// Integer exponents up to this are raised by repeated squaring: each squaring doubles the
// relative rounding error carried in, so zeta = 16 ends within 7.5 ulp of the exact power of the
// base (pow: within 1); beyond it pow is used.
constexpr int max_multiplied_zeta = 16;

// The distinct angular powers T = ((1 + lambda cos theta) / 2)^zeta of one kind of function.
struct AngularPowers {
    std::vector<double> zeta, lambda;
    // zeta itself when it is an integer from 1 to max_multiplied_zeta (the power is then taken
    // by repeated squaring), else 0 (pow).
    std::vector<int> integer;
    std::size_t size() const { return zeta.size(); }
};

// Row layout and parameter tables of one computation, built from validated options.
// Angular functions of one kind (G4 or G5) with equal eta share one exponential per neighbour
// pair, and those with an equal (zeta, lambda) share one angular power. G4 and G5 keep separate
// tables: their exponents differ, and G4 needs its powers only for pairs within r_c.
struct AcsfTables {
    double r_cut = 0.0;
    std::int64_t n_species = 0;
    std::int64_t n_g2 = 0, n_g3 = 0, n_g4 = 0, n_g5 = 0;
    std::int64_t radial_width = 0;    // 1 + n_g2 + n_g3 values per species channel
    std::int64_t angular_start = 0;   // n_species * radial_width
    std::int64_t angular_width = 0;   // n_g4 + n_g5 values per species pair
    std::int64_t row_width = 0;       // the feature count

    std::vector<double> g2_eta, g2_shift, g3_kappa;

    std::vector<double> g4_eta;             // distinct G4 eta, first-occurrence order
    std::vector<double> g5_eta;             // distinct G5 eta
    AngularPowers g4_powers, g5_powers;     // distinct (zeta, lambda), first-occurrence order
    std::vector<std::int32_t> g4_eta_of, g4_power_of;   // per G4 function
    std::vector<std::int32_t> g5_eta_of, g5_power_of;   // per G5 function

    explicit AcsfTables(const AcsfOptions& options);
};

// Per-thread working storage, reused across atoms, structures and calls.
struct AcsfScratch {
    // The neighbour rows of the current block of centres (see AcsfCalculator::run).
    NeighborList rows;
    // Every neighbour of the current centre (its home image left out): list entry, channel,
    // r^2, r, f_c(r), and per G2 / G3 function its exponential / cosine (function-major).
    std::vector<std::int64_t> nb_entry;
    std::vector<std::int32_t> nb_channel;
    std::vector<double> nb_r2, nb_r, nb_fc, nb_g2, nb_g3;
    // Angular neighbour records of the current centre (structure of arrays).
    std::vector<double> x, y, z, r2, r, fc;
    std::vector<std::int32_t> channel;
    // Per distinct angular eta e and record j (eta-major, row stride = the centre's neighbour
    // count): E = exp(-eta r_j^2) and
    // w = E f_c(r_j), for the G4 and the G5 tables. The exponential of a pair factorises,
    // exp(-eta (r_j^2 + r_k^2 + r_jk^2)) = E_j E_k exp(-eta r_jk^2), so the neighbour factors are
    // computed once per centre and neighbour instead of once per neighbour pair.
    std::vector<double> exp4, weight4, exp5, weight5;
    // Quantities of the pairs of one neighbour k with every earlier neighbour j (index j):
    // r_jk^2, r_jk, cos theta, the row offset of the species-pair block; the indices j of the
    // pairs with r_jk <= r_c ("near" pairs, index m) and, per near pair, r_jk^2, r_jk and
    // cos theta gathered, f_c(r_jk), and exp(-eta r_jk^2) per distinct G4 eta (eta-major: one
    // contiguous run per eta).
    std::vector<double> pair_r2, pair_r, pair_cos;
    std::vector<std::int64_t> pair_block;
    std::vector<std::int64_t> block_of;   // block offset of {s, s_k} for every species s
    std::vector<std::int32_t> within;
    std::vector<double> near_r2, near_r, near_cos, near_fc, near_exp;
    // Twice the angular powers, 2 T(zeta, lambda), per distinct G4 power and near pair m, and
    // per distinct G5 power and pair j (power-major, row stride = the centre's record count);
    // square scratch for integer powers.
    std::vector<double> g4_power, g5_power, power_square;
    // Products of the exponentials and cutoffs of the pairs per distinct eta (eta-major, row
    // stride = the centre's record count): G4 over the near pairs, G5 over all pairs.
    std::vector<double> g4_product, g5_product;
    // Per-function column pointers into those tables for one k.
    std::vector<const double*> column_power, column_product;
    // Per pair, the first column of its species-pair block (of one kind) in the row.
    std::vector<double*> pair_column;
    // Derivative pass only, per neighbour record: f_c'(r), the neighbour-list entry, and
    // d row / d v of the record (3 x row_width, direction-major); per pair the derivative of
    // each distinct angular power with respect to cos theta; per record the radial derivative
    // of the record's channel block.
    std::vector<double> dfc;
    std::vector<std::int64_t> entry;
    std::vector<double> derivative;
    std::vector<double> power_slope;
    std::vector<double> pair_exp;  // one pair's full exponentials, per distinct eta
    std::vector<double> ux, uy, uz, inv_r;  // per angular record, the unit vector v / r and 1 / r
    // Per function of one kind, the pair's coefficients of d cos theta, ds and dF.
    std::vector<double> term_a, term_b, term_c;
    std::vector<double> radial_slope;
};

// Where the derivative pass writes: the frame's row assembly (started on the structure), the
// result, and the batch index of the structure's local atom 0.
struct AcsfGradientSink {
    RowGradients& rows;
    GradientResult& result;
    std::int64_t first;
};

// The calling thread's scratch.
AcsfScratch& acsf_thread_scratch();

// Rows of the centres first_centre ... first_centre + n_centres - 1 of one structure (local
// indices) into out (row stride tables.row_width, out = the row of first_centre). Row i of
// `list` holds the neighbours of centre first_centre + i, with atom indices local to the
// structure; `channels[a]` is the species channel of local atom a. Polls `call` per atom and
// per neighbour of the angular part, and returns early once a stop is requested (the rows are
// then incomplete and the caller throws). With Gradients, also appends each row's derivatives
// to `sink` (row = batch atom sink->first + centre); the values are the same bits either way.
template <bool Gradients>
void compute_acsf_rows(const AcsfTables& tables, const NeighborList& list, std::int64_t first_centre,
                       const std::int32_t* channels, std::int64_t n_centres, double* out,
                       CallControl& call, AcsfScratch& scratch, AcsfGradientSink* sink = nullptr);

}  // namespace veltrane::acsf
