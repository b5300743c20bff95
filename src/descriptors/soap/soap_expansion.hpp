// SOAP neighbour-density expansion and power spectrum.
//
// For a centre atom the density  rho_Z(r) = sum_j g_j exp(-|r - r_j|^2 / (2 sigma^2))  of each
// species channel Z is projected on g_nl(r) Y_lm(r^), giving coefficients c^Z_nlm; the rotation
// invariant features are  p = Pi_l sum_m c c'  over pairs of coefficients of equal (l, m).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "descriptors/soap/soap_options.hpp"
#include "core/compute_control.hpp"
#include "core/gradient_result.hpp"
#include "core/structure_batch.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/radial_memo.hpp"
#include "numerics/real_spherical_harmonics.hpp"

namespace veltrane::soap {

// Read-only tables of one compute call, built from validated options.
struct SoapTables {
    int n_species = 0;
    int n_max = 0;
    int l_max = 0;
    int lm_count = 0;                 // (L+1)^2
    int channels = 0;                 // coefficient channels: 1 with compression 1, else S
    double kappa = 0.0;               // 1 / (2 sigma^2)
    std::vector<double> power_prefactor;      // Pi_l = pi sqrt(8 / (2l+1))
    RealSolidHarmonics harmonics;             // normalisation N_lm and the evaluator's constants
    // Gaussian-type basis: radial value A_ln exp(-B_ln r^2), index l*N + n.
    std::vector<double> gto_a, gto_b;
    std::vector<double> gto_b_unique;         // distinct values of B_ln
    std::vector<int> gto_b_slot;              // position of each B_ln among them
    // True when B_ln = B_0n for every l and the B_0n are distinct (bases that share alpha_n
    // across degrees): then the n-th distinct exponent is B_.n and a radial row is A_l. times
    // the N exponentials, lane by lane. gto_a_lanes holds A_ln, index l*n_lanes + n (zero lanes).
    bool gto_shared_exponents = false;
    std::vector<double> gto_a_lanes;
    // Rows over n are padded with zeros to whole lanes: n_lanes = N rounded up to 4.
    int n_lanes = 0;
    std::vector<double> scaled_betas_t;       // pi sqrt(pi) beta[l][n][n'], index (l*N + n')*n_lanes + n
    // Polynomial basis on a quadrature grid.
    int grid_size = 0;
    int grid_lanes = 0;                       // G rounded up to 4: stride of the grid rows
    std::vector<double> grid;                 // r_k
    std::vector<double> quadrature;           // T[k][n] = w_k r_k^2 R_n(r_k), index k*n_lanes + n
    std::vector<double> weights_r2;           // w_k r_k^2
    // Exact parameters the radial values depend on; a memo filled for another identity is
    // never read.
    std::vector<double> identity;
    std::int64_t feature_count = 0;
    static constexpr double pi_sqrt_pi = 5.568327996831707;
    static constexpr double four_pi = 12.566370614359172;
};

SoapTables build_soap_tables(const SoapOptions& options);

// Scratch reused from atom to atom (sized up, never shrunk) and the two radial memos.
//
// Neighbours of one channel are expanded a block of up to `block` at a time: their
// displacements, weights and radial rows are gathered, the harmonics of four neighbours are
// evaluated at once (one per lane), and then the accumulation streams the block through
// tiles of the projection table held in registers.
struct SoapWorkspace {
    static constexpr int block = 64;      // neighbours per block, a multiple of the lane count
    std::vector<std::int64_t> order;      // gathered order of the centre's neighbour entries
    std::vector<int> entry_species;       // species index of each entry, list order
    std::vector<std::int64_t> channel_start;  // S + 1 range bounds in gathered order
    std::vector<std::int64_t> channel_cursor;
    std::vector<double> vx, vy, vz;       // displacements of the block (zero-padded lanes)
    std::vector<double> weight;           // g_j of the block
    std::vector<double> distance;         // r_j of the block (basis 1)
    std::vector<const double*> rows;      // per neighbour (or per term) row read by the kernel
    std::vector<const double*> transform_rows;  // rows of beta (basis 0) or T (basis 1)
    std::vector<double> harmonics;        // (L+1)^2 x block, index lm*block + b
    std::vector<double> amplitude;        // basis 1: 4 pi g r^-l Y_lm, index lm*block + b
    std::vector<double> radial;           // block x memo width: rows computed outside the memo
    std::vector<double> exp_scratch;      // exp(-B r^2) of the distinct exponents
    std::vector<double> scaled;           // basis 0: block x (L+1) x n_lanes, g_j R_ln(r_j)
    std::vector<double> projection;       // basis 0: Q[lm][n'] (n_lanes);  basis 1: H[lm][k] (grid_lanes)
    std::vector<double> padded;           // (L+1)^2 x n_lanes coefficients when N is not whole lanes
    std::vector<double> coefficients;     // C x (L+1)^2 x N, index (c*(L+1)^2 + lm)*N + n
    std::vector<double> accumulator;      // averaging: coefficient- or feature-sized
    std::vector<double> summed;           // compression 2: species-summed coefficients
    std::vector<double> spectrum;         // one row of features
    std::vector<double> spectrum_rows;    // power spectrum operands, rows over n padded to lanes
    std::vector<double> spectrum_factors; // the same operands transposed per degree, [n][m]
    std::vector<double> dot;              // N x n_lanes sums of one degree of the power spectrum
    std::vector<double> grid_factor;      // 3 x grid_lanes: Bessel factors and exponentials of one neighbour
    RadialMemo gto_memo, grid_memo;
    // Gradient calls only (empty otherwise).
    std::vector<double> pair_radial;      // basis 1: I_l(r_k, r) of one neighbour up to degree L + 1
    std::vector<double> pair_gradient;    // d c_lmn / d v of one neighbour, 3 x (L+1)^2 x N
    // The chain rule through the power spectrum (see pair_chain / coefficient_chain).
    std::vector<double> chain_operands;   // the centre's (or average's) operands, rows padded with zeros
    std::vector<double> chain_gradient;   // one direction of a coefficient derivative, the same layout
    std::vector<double> chain_radial;     // one pair: Pi_l rho_ln and Pi_l rho'_ln v_d / r, padded rows
    std::vector<double> chain_angular;    // one pair: sum_m S_lm c_lmn' and sum_m d_d S_lm c_lmn' per operand
    std::vector<char> chain_angular_done; // operands whose sums above are formed for this pair
    std::vector<double> chain_block;      // one block of derivatives, rows stored four lanes at a time
    std::vector<double> chain_pair;       // three 3 x F blocks: an atom's sum, one image's term, the centre's sum
};

// The calling thread's workspace for per-structure dispatch; it lives as long as the thread.
SoapWorkspace& soap_thread_workspace();

// The calling thread's workspace for one-structure dispatch, with both memos emptied: it starts
// each call as a fresh workspace would (nothing of an earlier call is read), while its buffers
// keep their pages from call to call instead of being faulted in again.
SoapWorkspace& soap_one_structure_workspace();

// One structure as the expansion sees it.
struct SoapStructure {
    const SoapOptions& options;
    const SoapTables& tables;
    const StructureBatch& view;
    const std::int32_t* channels;  // species channel of every atom of the view
};

// Neighbour rows of centres [begin, end) of the view, written into `rows` with offsets relative
// to `begin` (centre a is row a - begin); atom indices local to the view.
using NeighborRowSource = std::function<void(std::int64_t begin, std::int64_t end, NeighborList& rows)>;

// One structure with the rows of a block of its centre atoms.
struct SoapContext {
    const SoapOptions& options;
    const SoapTables& tables;
    const StructureBatch& view;
    const NeighborList& list;
    std::int64_t list_first;       // centre atom of row 0 of `list`
    const std::int32_t* channels;  // species channel of every atom of the view
};

enum class SoapMode { one_structure, per_structure };

// Fills workspace.coefficients for centre `atom` (index local to the view; its row must be in
// the context's list).
void soap_expand_atom(const SoapContext& context, std::int64_t atom, SoapWorkspace& workspace);

// Writes feature_count values of the power spectrum of `coefficients` into `row`.
void soap_power_spectrum(const SoapContext& context, const double* coefficients, double* row,
                         SoapWorkspace& workspace);

// Rows of the atoms of the structure, written from `out` (one row when the options average,
// else one per atom). Neighbour rows are taken from `rows` a block of centre atoms at a time, so
// only one block of pairs is held. Polls `call` per atom and returns early once a stop is
// requested (the rows are then incomplete and the caller throws).
void soap_compute_structure(const SoapStructure& structure, const NeighborRowSource& rows, double* out,
                            CallControl& call, SoapMode mode);

// Scratch of one gradient call, owned by the call rather than the thread: the per-pair factors
// of one centre, and the coefficient derivatives of an averaged row, which grow with the
// structure's atoms, are given back when the call ends.
struct SoapGradientScratch {
    // The centre being expanded: per neighbour entry at r > 0, its entry in the list, its
    // channel and its factors (layout: see PairGradientSink).
    std::vector<std::int64_t> pair_entry;
    std::vector<int> pair_channel;
    std::vector<double> pair_factors;
    // Per-atom rows: the row's atoms (structure-local, ascending), the position of each atom of
    // the structure among them (-1 unused), and whether its block has been written yet.
    std::vector<std::int64_t> row_atoms;
    std::vector<std::int64_t> row_position;
    std::vector<char> row_written;
    std::vector<std::int64_t> pair_order; // the centre's pairs grouped by atom
    // Coefficient-space derivatives (inner average: per atom; strain: per centre or structure).
    std::vector<std::int64_t> atom_slot;  // slot of each atom of the structure in `atom_gradients`, -1 unused
    std::vector<std::int64_t> slot_atom;  // atom of each slot, in first-use order
    std::vector<double> atom_gradients;   // per slot: d c / d x_atom, 3 x C x (L+1)^2 x N
    std::vector<double> strain_gradients; // d c / d eps, 9 x C x (L+1)^2 x N
};

// Receiver of the pair factors of a gradient expansion. For every neighbour entry p of the
// centre's row at r > 0 (the centre's own entry moves with it and has none), pair(p, channel)
// returns room for the factors of its contribution rho_ln(r) S_lm(v) to the coefficients of
// `channel`: rho [(L+1) x N], rho' = d rho / dr [(L+1) x N], S [(L+1)^2], d S / d v_x, d S / d v_y,
// d S / d v_z [(L+1)^2 each]. stop() is asked between blocks of neighbours.
struct PairGradientSink {
    virtual double* pair(std::int64_t p, int channel) = 0;
    virtual bool stop() = 0;

protected:
    ~PairGradientSink() = default;
};

// The rows of soap_compute_structure and their derivatives: `grad` receives the entries of the
// structure's rows (batch rows from `first_row`; atoms numbered from `first_atom` in the batch)
// and, when it was asked for, the strain block of each row.
void soap_compute_structure_gradients(const SoapStructure& structure, const NeighborRowSource& rows, double* out,
                                      CallControl& call, SoapMode mode, GradientResult& grad,
                                      SoapGradientScratch& scratch, std::int64_t first_row,
                                      std::int64_t first_atom);

// Test hook: true makes every following expansion take the one-neighbour-at-a-time path (scalar
// harmonics, plain accumulation loops) instead of the lane kernels; both give the same bits.
// Process-wide; returns the previous setting.
bool set_soap_scalar_kernel(bool scalar);

}  // namespace veltrane::soap
