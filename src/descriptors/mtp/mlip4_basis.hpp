// MLIP-4 basis functions as contraction graphs of moment tensors, and their compilation into an
// evaluation graph.
//
// For one atom, radial function mu and rank nu, the moment tensor M_mu^nu is the symmetric
// tensor M_mu[i_1 ... i_nu] = sum over neighbours of R_mu(d) u_(i_1) ... u_(i_nu), u the unit
// vector to the neighbour. A basis function is a graph of k such tensors (vertices) with
// A[i][i] = rank of vertex i and A[i][j] = number of index pairs contracted between i and j.
// Each definition is split recursively along a cheapest cut into canonically ordered halves
// (memoised, so sub-graphs shared between basis functions are built once); the components of
// every half become graph nodes, sums of products of the components of its two halves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace veltrane::mtp {
struct NativeMtp4Model;
}

namespace veltrane::mtp4 {

using mtp::NativeMtp4Model;

// Bounds that keep hostile files finite; real potentials stay far below them.
inline constexpr std::int32_t max_basis_vertices = 10;  // k! canonical relabellings, 2^(k-1) cuts
inline constexpr std::int32_t max_tensor_rank = 12;     // 3^rank components per tensor
inline constexpr std::int64_t max_graph_terms = std::int64_t{1} << 24;  // components + product terms
inline constexpr std::int64_t max_dependency_terms = std::int64_t{1} << 24;  // polynomial terms
inline constexpr std::int64_t max_dependency_block = 4096;  // product nodes in one Gram block

// A basis function or sub-graph: k vertices, then k radial indices and the k x k matrix A in
// row-major order. Ordered by k, then lexicographically by the list.
struct BasisKey {
    std::int32_t k = 0;
    std::vector<std::int32_t> list;

    std::int32_t mu(std::int32_t i) const { return list[i]; }
    std::int32_t a(std::int32_t i, std::int32_t j) const { return list[k + i * k + j]; }
    friend bool operator<(const BasisKey& x, const BasisKey& y) {
        return x.k != y.k ? x.k < y.k : x.list < y.list;
    }
    friend bool operator==(const BasisKey& x, const BasisKey& y) { return x.k == y.k && x.list == y.list; }
};

// Indices left open by vertex v: its rank minus the pairs it contracts with the other vertices.
std::int64_t open_indices(const BasisKey& key, std::int32_t v);
// sum_i A[i][i] - 2 sum_(i<j) A[i][j]; 0 for a scalar.
std::int64_t free_index_count(const BasisKey& key);

// Checks a definition read from a file against the bounds above and the structure of a
// contraction graph (symmetric A, no vertex contracting more indices than its rank).
void check_basis_definition(const BasisKey& key);

// The free indices of a node are numbered vertex by vertex in key order; component t holds the
// index values as base-3 digits (first index least significant; 0 = x, 1 = y, 2 = z).
struct ContractionNode {
    std::int32_t k = 0;
    std::vector<std::int32_t> list;
    const ContractionNode* left = nullptr;   // k >= 2: canonical group-0 half
    const ContractionNode* right = nullptr;  // k >= 2: canonical group-1 half
    std::vector<std::uint8_t> split;         // group of every vertex
    std::vector<std::int32_t> mapping;       // position of every vertex in its half's canonical key
    std::vector<std::int32_t> components;    // graph node of every tensor component
};

// sum over pairs of R_mu u_x^a u_y^b u_z^c
struct BasicMoment {
    std::int32_t mu, a, b, c;
};

struct ProductTerm {
    std::int32_t i, j, multiplicity;
};

struct GraphNode {
    enum class Kind : std::uint8_t { leaf, linear, product };
    Kind kind = Kind::leaf;
    std::int32_t basic = -1;                                  // leaf
    std::vector<std::pair<std::int32_t, double>> linear;      // (node, coefficient)
    std::vector<ProductTerm> product;                         // sum of mult * v_i * v_j
};

// Contraction node and component a product node computes (its free-index values are the digits
// of the component).
struct ProductOrigin {
    const ContractionNode* node;
    std::int32_t component;
};

struct Basis {
    std::map<BasisKey, ContractionNode> memo;
    std::int64_t radial_funcs = 0;  // 1 + largest radial index seen
    std::vector<BasicMoment> basic_moments;
    std::map<std::array<std::int32_t, 4>, std::int32_t> basic_index;
    std::vector<GraphNode> nodes;          // basic moments first, then product nodes
    std::vector<ProductOrigin> origins;    // one per product node
    std::vector<std::uint8_t> dependent;   // one per product node
    std::int64_t terms = 0;                // tensor components and product terms so far
};

// Nodes reachable from the outputs, every node after the nodes it reads; basic moments the
// neighbour loop accumulates (those with c <= 1).
struct EvaluationPlan {
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> accumulated;  // basic moment indices
};

// Relabels the vertices so that the list is lexicographically smallest (earliest permutation
// in lexicographic order on ties); perm[i] = original vertex placed at position i.
struct CanonicalKey {
    BasisKey key;
    std::vector<std::int32_t> perm;
};
CanonicalKey canonicalise_key(const BasisKey& key);

// The memoised contraction node of `key`, built with its descendants if needed.
const ContractionNode& decompose_basis_function(NativeMtp4Model& model, const BasisKey& key);

// Basic moments, graph nodes, dependency flags (with is_orth), outputs and evaluation plan from
// the memo; `definitions` are the file's basis functions in sorted order without duplicates.
void build_evaluation_graph(NativeMtp4Model& model, const std::vector<BasisKey>& definitions);

// Flags product nodes whose polynomial in the basic moments is linearly dependent on earlier
// product nodes (Gram matrix under independent standard normal moments, LDL^T in Mtp4Quad).
void flag_dependent_products(Basis& basis);

}  // namespace veltrane::mtp4
