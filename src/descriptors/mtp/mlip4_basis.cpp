/*
 * Turns MLIP-4 basis definitions into one shared evaluation graph. decompose_basis_function splits
 * each contraction graph recursively, along the cut with the fewest contracted pairs, into
 * canonically relabelled halves memoised in Basis::memo. build_evaluation_graph must run after
 * every definition is decomposed. It maps each single-tensor component to an interned basic moment
 * and adds linear nodes that rebuild moments with z powers of 2 or more. It turns each larger
 * node's components into sums of products of its halves' components, then picks the scalar outputs
 * and a post-order plan. add_terms caps the running total of components and product terms.
 */
#include "descriptors/mtp/mlip4_basis.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "descriptors/mtp/native_mtp4_model.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::mtp4 {

namespace {

// 3^e by repeated multiplication, 1 for e <= 0; used for base-3 component counts and digit
// weights.
std::int64_t pow3(std::int64_t e) {
    std::int64_t p = 1;
    for (std::int64_t i = 0; i < e; ++i) p *= 3;
    return p;
}

[[noreturn]] void too_large() {
    throw std::length_error("MLIP-4 basis is too large to evaluate (more than " +
                            std::to_string(max_graph_terms) + " tensor components and product terms)");
}

// Adds `count` terms to the running total, refusing totals beyond the bound.
void add_terms(Basis& b, std::int64_t count) {
    // The first test rejects a count that alone exceeds the bound, so the sum is only formed from
    // two values of at most 2^24 and cannot overflow.
    if (count > max_graph_terms || b.terms + count > max_graph_terms) too_large();
    b.terms += count;
}

// Sub-graph on `vertices` in the order given: their radial indices, then the matrix restricted to
// them, in BasisKey layout; not canonical, so callers pass it through canonicalise_key.
BasisKey sub_key(const BasisKey& key, const std::vector<std::int32_t>& vertices) {
    BasisKey h;
    h.k = static_cast<std::int32_t>(vertices.size());
    h.list.reserve(static_cast<std::size_t>(h.k + h.k * h.k));
    for (std::int32_t v : vertices) h.list.push_back(key.mu(v));
    for (std::int32_t r : vertices) {
        for (std::int32_t c : vertices) h.list.push_back(key.a(r, c));
    }
    return h;
}

// basic_moments and basic_index grow together, so the returned index is also the record's
// position; a repeated record returns its first index.
std::int32_t basic_of(Basis& b, std::int32_t mu, std::int32_t x, std::int32_t y, std::int32_t z) {
    const std::array<std::int32_t, 4> rec{mu, x, y, z};
    auto [it, inserted] = b.basic_index.emplace(rec, static_cast<std::int32_t>(b.basic_moments.size()));
    if (inserted) b.basic_moments.push_back({mu, x, y, z});
    return it->second;
}

// Product nodes of one contraction node (k >= 2): for every component of its free indices, the
// sum over the values of the index pairs contracted across the split of left component times
// right component.
void build_products(Basis& b, ContractionNode& node) {
    const BasisKey key{node.k, node.list};
    const std::int32_t k = node.k;
    // Free slots, vertex by vertex; cross pairs (i < j in different halves), A[i][j] each.
    std::vector<std::int32_t> free_vertex, pair_lo, pair_hi;
    // Every open index of vertex v becomes one free slot of this node, so the node has 3^R
    // components.
    for (std::int32_t v = 0; v < k; ++v) {
        for (std::int64_t l = 0; l < open_indices(key, v); ++l) free_vertex.push_back(v);
    }
    // A cross pair is one contracted index between vertices in different halves, listed A[i][j]
    // times; contractions inside a half are already summed in that half. Example: two rank-1
    // tensors with A = [[1,1],[1,1]] give R = 0, P = 1, and one component summing left[p] *
    // right[p] over p = 0, 1, 2, a dot product.
    for (std::int32_t i = 0; i < k; ++i) {
        for (std::int32_t j = i + 1; j < k; ++j) {
            if (node.split[i] == node.split[j]) continue;
            for (std::int32_t n = 0; n < key.a(i, j); ++n) {
                pair_lo.push_back(i);
                pair_hi.push_back(j);
            }
        }
    }
    const std::int64_t R = static_cast<std::int64_t>(free_vertex.size());
    const std::int64_t P = static_cast<std::int64_t>(pair_lo.size());
    // Keeps 3^R * 3^P at most 3^24, far from overflow, before the total is charged.
    if (R + P > 24) too_large();
    const std::int64_t n_comp = pow3(R), n_assign = pow3(P);
    add_terms(b, n_comp * n_assign);

    // Weight (3^slot in the child's numbering) of every parent free slot and every cross pair
    // in each child. A child's slots run over its canonical vertices; a vertex's slots are its
    // parent free slots first, then its cross pairs in pair order.
    std::vector<std::int64_t> wf[2], wp[2];
    for (int g = 0; g < 2; ++g) {
        wf[g].assign(static_cast<std::size_t>(R), 0);
        wp[g].assign(static_cast<std::size_t>(P), 0);
    }
    // A child's open indices at a vertex are its parent free slots plus the cross pairs it
    // touches. Each cross pair has one end in each half, so its digit gets a weight in both
    // children and the same value is summed on both sides.
    for (int g = 0; g < 2; ++g) {
        std::vector<std::int32_t> by_position;  // key vertex at each canonical position
        for (std::int32_t v = 0; v < k; ++v) {
            if (node.split[v] != g) continue;
            // mapping holds the vertex's canonical position in this half, so by_position lists the
            // half's vertices in the child's key order.
            if (static_cast<std::size_t>(node.mapping[v]) >= by_position.size()) by_position.resize(node.mapping[v] + 1);
            by_position[node.mapping[v]] = v;
        }
        std::int64_t slot = 0;
        for (std::int32_t v : by_position) {
            for (std::int64_t f = 0; f < R; ++f) {
                if (free_vertex[f] == v) wf[g][f] = pow3(slot++);
            }
            for (std::int64_t q = 0; q < P; ++q) {
                if (pair_lo[q] == v || pair_hi[q] == v) wp[g][q] = pow3(slot++);
            }
        }
    }
    std::vector<std::int64_t> offset_left(static_cast<std::size_t>(n_assign)), offset_right(offset_left.size());
    // Offsets of each cross-pair assignment p: digit q of p (pair q) placed at each child's weight
    // for that pair.
    for (std::int64_t p = 0; p < n_assign; ++p) {
        std::int64_t rest = p, l = 0, r = 0;
        for (std::int64_t q = 0; q < P; ++q, rest /= 3) {
            l += (rest % 3) * wp[0][q];
            r += (rest % 3) * wp[1][q];
        }
        offset_left[p] = l;
        offset_right[p] = r;
    }
    node.components.resize(static_cast<std::size_t>(n_comp));
    // l and r are the child component indices of component t's free values; adding each
    // assignment's offsets completes them.
    for (std::int64_t t = 0; t < n_comp; ++t) {
        std::int64_t rest = t, l = 0, r = 0;
        for (std::int64_t f = 0; f < R; ++f, rest /= 3) {
            l += (rest % 3) * wf[0][f];
            r += (rest % 3) * wf[1][f];
        }
        GraphNode g;
        g.kind = GraphNode::Kind::product;
        g.product.reserve(static_cast<std::size_t>(n_assign));
        for (std::int64_t p = 0; p < n_assign; ++p) {
            g.product.push_back({node.left->components[l + offset_left[p]],
                                 node.right->components[r + offset_right[p]], 1});
        }
        // Product nodes follow the basic moment nodes, and origins gets one entry per product node
        // in the same order.
        node.components[t] = static_cast<std::int32_t>(b.nodes.size());
        b.nodes.push_back(std::move(g));
        b.origins.push_back({&node, static_cast<std::int32_t>(t)});
    }
}

}  // namespace

// Negative for a vertex that contracts more pairs than its rank; check_basis_definition rejects
// that.
std::int64_t open_indices(const BasisKey& key, std::int32_t v) {
    std::int64_t n = key.a(v, v);
    for (std::int32_t w = 0; w < key.k; ++w) {
        if (w != v) n -= key.a(v, w);
    }
    return n;
}

// Each contracted pair closes one index on each of its two vertices. Example: A = [[2,1],[1,1]]
// gives 2 + 1 - 2 = 1.
std::int64_t free_index_count(const BasisKey& key) {
    std::int64_t n = 0;
    for (std::int32_t i = 0; i < key.k; ++i) {
        n += key.a(i, i);
        for (std::int32_t j = i + 1; j < key.k; ++j) n -= 2 * std::int64_t{key.a(i, j)};
    }
    return n;
}

void check_basis_definition(const BasisKey& key) {
    if (key.k > max_basis_vertices) {
        throw std::invalid_argument("MLIP-4 basis function has more than " + std::to_string(max_basis_vertices) +
                                    " tensors");
    }
    for (std::int32_t i = 0; i < key.k; ++i) {
        if (key.a(i, i) > max_tensor_rank) {
            throw std::invalid_argument("MLIP-4 basis function has a tensor of rank above " +
                                        std::to_string(max_tensor_rank));
        }
        for (std::int32_t j = 0; j < i; ++j) {
            if (key.a(i, j) != key.a(j, i)) {
                throw std::invalid_argument("MLIP-4 basis function has an asymmetric contraction matrix");
            }
        }
    }
    // Runs only after the whole matrix has passed the rank and symmetry checks.
    for (std::int32_t i = 0; i < key.k; ++i) {
        if (open_indices(key, i) < 0) {
            throw std::invalid_argument("MLIP-4 basis function contracts more indices than a tensor has");
        }
    }
}

CanonicalKey canonicalise_key(const BasisKey& key) {
    const std::int32_t k = key.k;
    // The smallest list starts with the radial indices in ascending order, so only relabellings
    // that sort them are candidates; they are visited in lexicographic permutation order, so
    // the first smallest one found is the earliest.
    std::vector<std::int32_t> sorted_mu(key.list.begin(), key.list.begin() + k);
    std::sort(sorted_mu.begin(), sorted_mu.end());
    std::vector<std::int32_t> perm(static_cast<std::size_t>(k)), best_perm;
    std::vector<std::int32_t> best_matrix;
    std::vector<std::uint8_t> used(static_cast<std::size_t>(k), 0);
    // The first candidate is always taken; a later one replaces it only when its row-major matrix
    // is strictly smaller, so ties keep the earlier permutation.
    auto consider = [&]() {
        if (best_perm.empty()) {
            best_perm = perm;
            best_matrix.resize(static_cast<std::size_t>(k * k));
            for (std::int32_t r = 0; r < k; ++r) {
                for (std::int32_t c = 0; c < k; ++c) best_matrix[r * k + c] = key.a(perm[r], perm[c]);
            }
            return;
        }
        for (std::int32_t r = 0; r < k; ++r) {
            for (std::int32_t c = 0; c < k; ++c) {
                const std::int32_t v = key.a(perm[r], perm[c]), w = best_matrix[r * k + c];
                if (v > w) return;
                if (v < w) {
                    best_perm = perm;
                    for (std::int32_t rr = 0; rr < k; ++rr) {
                        for (std::int32_t cc = 0; cc < k; ++cc) best_matrix[rr * k + cc] = key.a(perm[rr], perm[cc]);
                    }
                    return;
                }
            }
        }
    };
    // Only vertices whose radial index equals the pos-th smallest may go at pos: with distinct
    // radial indices exactly one relabelling is tried, with repeats every order among equal ones.
    std::function<void(std::int32_t)> place = [&](std::int32_t pos) {
        if (pos == k) {
            consider();
            return;
        }
        for (std::int32_t v = 0; v < k; ++v) {
            if (used[v] || key.mu(v) != sorted_mu[pos]) continue;
            used[v] = 1;
            perm[pos] = v;
            place(pos + 1);
            used[v] = 0;
        }
    };
    place(0);
    CanonicalKey out;
    out.perm = best_perm;
    out.key.k = k;
    // The radial part is sorted_mu itself, since every candidate places the radial indices in that
    // order.
    out.key.list = sorted_mu;
    out.key.list.insert(out.key.list.end(), best_matrix.begin(), best_matrix.end());
    return out;
}

const ContractionNode& decompose_basis_function(NativeMtp4Model& model, const BasisKey& key) {
    Basis& b = model.basis;
    if (auto it = b.memo.find(key); it != b.memo.end()) return it->second;
    // Inserted before recursing; std::map keeps references valid across later insertions, so
    // `node` and the stored left/right pointers stay usable.
    ContractionNode& node = b.memo.emplace(key, ContractionNode{}).first->second;
    node.k = key.k;
    node.list = key.list;
    for (std::int32_t i = 0; i < key.k; ++i) b.radial_funcs = std::max<std::int64_t>(b.radial_funcs, 1 + std::int64_t{key.mu(i)});
    // A single tensor is a leaf; build_evaluation_graph fills its components.
    if (key.k == 1) return node;

    const std::int32_t k = key.k;
    std::int64_t best_cost = -1;
    int best_reuse = -1;
    std::vector<std::uint8_t> best_flags;
    CanonicalKey best_half[2];
    std::vector<std::int32_t> best_group[2];
    // Bit k-1-v of s gives vertex v's group. s < 2^(k-1) keeps vertex 0 in group 0, so each cut is
    // tried once, and s >= 1 keeps group 1 non-empty. Example: k = 3, s = 1 gives groups {0, 1}
    // and {2} with cost A[0][2] + A[1][2].
    for (std::uint32_t s = 1; s < (1u << (k - 1)); ++s) {
        std::vector<std::uint8_t> flags(static_cast<std::size_t>(k));
        std::vector<std::int32_t> group[2];
        for (std::int32_t v = 0; v < k; ++v) {
            flags[v] = static_cast<std::uint8_t>((s >> (k - 1 - v)) & 1u);
            group[flags[v]].push_back(v);
        }
        std::int64_t cost = 0;
        for (std::int32_t i = 0; i < k; ++i) {
            for (std::int32_t j = i + 1; j < k; ++j) {
                if (flags[i] != flags[j]) cost += key.a(i, j);
            }
        }
        // A dearer cut is skipped before its halves are canonicalised.
        if (best_cost >= 0 && cost > best_cost) continue;
        CanonicalKey half[2] = {canonicalise_key(sub_key(key, group[0])), canonicalise_key(sub_key(key, group[1]))};
        // Counted before this node's children are built: among equally cheap cuts, the one reusing
        // more memoised halves wins, and on equal reuse the earliest s stays.
        const int reuse = static_cast<int>(b.memo.count(half[0].key) + b.memo.count(half[1].key));
        if (best_cost < 0 || cost < best_cost || reuse > best_reuse) {
            best_cost = cost;
            best_reuse = reuse;
            best_flags = flags;
            for (int g = 0; g < 2; ++g) {
                best_half[g] = std::move(half[g]);
                best_group[g] = group[g];
            }
        }
    }
    node.split = best_flags;
    node.mapping.assign(static_cast<std::size_t>(k), 0);
    // best_half[g].perm[i] indexes best_group[g], giving the key vertex at canonical position i of
    // half g.
    for (int g = 0; g < 2; ++g) {
        for (std::size_t i = 0; i < best_half[g].perm.size(); ++i) {
            node.mapping[best_group[g][best_half[g].perm[i]]] = static_cast<std::int32_t>(i);
        }
    }
    node.left = &decompose_basis_function(model, best_half[0].key);
    node.right = &decompose_basis_function(model, best_half[1].key);
    return node;
}

void build_evaluation_graph(NativeMtp4Model& model, const std::vector<BasisKey>& definitions) {
    Basis& b = model.basis;
    // Basic moments from the leaves: component t of M_mu^nu counts its x, y, z indices.
    for (auto& [key, node] : b.memo) {
        if (key.k != 1) continue;
        const std::int32_t nu = key.a(0, 0);
        const std::int64_t n = pow3(nu);
        add_terms(b, n);
        node.components.resize(static_cast<std::size_t>(n));
        for (std::int64_t t = 0; t < n; ++t) {
            std::int32_t count[3] = {0, 0, 0};
            // Digit d of t is index d's value. Example: nu = 2, t = 5 has digits 2 (z) and 1 (y),
            // so count = (0, 1, 1).
            for (std::int64_t rest = t, d = 0; d < nu; ++d, rest /= 3) ++count[rest % 3];
            node.components[t] = basic_of(b, key.mu(0), count[0], count[1], count[2]);
        }
    }
    // One graph node per basic moment. Components with u_z^2 or more are not accumulated: for
    // unit vectors u_z^2 = 1 - u_x^2 - u_y^2, so they follow from moments of lower z power. A
    // basis whose leaves do not list those (a lone M_mu^nu, nu >= 2, without M_mu^(nu-2)) gets
    // them here, appended after the leaves' records; they may need lower ones in turn, each
    // step lowering the z power by two. A basis that lists them is unchanged.
    for (std::size_t q = 0; q < b.basic_moments.size(); ++q) {
        const BasicMoment m = b.basic_moments[q];  // a copy: basic_of may grow the list
        if (m.c < 2) continue;
        basic_of(b, m.mu, m.a, m.b, m.c - 2);
        basic_of(b, m.mu, m.a + 2, m.b, m.c - 2);
        basic_of(b, m.mu, m.a, m.b + 2, m.c - 2);
    }
    const std::size_t n_basic = b.basic_moments.size();
    // Node q is basic moment q, so basic indices are also node indices.
    b.nodes.assign(n_basic, GraphNode{});
    for (std::size_t q = 0; q < n_basic; ++q) {
        const BasicMoment& m = b.basic_moments[q];
        GraphNode& g = b.nodes[q];
        if (m.c <= 1) {
            g.kind = GraphNode::Kind::leaf;
            g.basic = static_cast<std::int32_t>(q);
        } else {
            g.kind = GraphNode::Kind::linear;
            // From u_z^2 = 1 - u_x^2 - u_y^2: M(a,b,c) = M(a,b,c-2) - M(a+2,b,c-2) - M(a,b+2,c-2),
            // all interned by the loop above.
            g.linear = {{b.basic_index.at({m.mu, m.a, m.b, m.c - 2}), 1.0},
                        {b.basic_index.at({m.mu, m.a + 2, m.b, m.c - 2}), -1.0},
                        {b.basic_index.at({m.mu, m.a, m.b + 2, m.c - 2}), -1.0}};
        }
    }
    // Memo order is by k first, so both halves (smaller k) have components before build_products
    // reads them.
    for (auto& [key, node] : b.memo) {
        if (key.k >= 2) build_products(b, node);
    }
    // Without is_orth no product node is flagged.
    b.dependent.assign(b.origins.size(), 0);
    if (model.is_orth) flag_dependent_products(b);

    model.outputs.clear();
    for (const BasisKey& def : definitions) {
        // at throws std::out_of_range for a definition that was never decomposed.
        const ContractionNode& node = b.memo.at(def);
        // Only scalar definitions give an output, always component 0; a dependent product node is
        // dropped, so outputs can be fewer than scalar definitions.
        if (free_index_count(def) != 0) continue;
        const std::int32_t g = node.components[0];
        if (static_cast<std::size_t>(g) < n_basic || !b.dependent[g - n_basic]) model.outputs.push_back(g);
    }

    // Evaluation order: depth-first from the outputs, every node after the nodes it reads.
    std::vector<std::uint8_t> seen(b.nodes.size(), 0);
    model.plan.order.clear();
    // Post-order depth-first walk: each node is pushed after the nodes it reads, and nodes
    // unreachable from the outputs are never scheduled.
    std::function<void(std::int32_t)> visit = [&](std::int32_t n) {
        if (seen[n]) return;
        seen[n] = 1;
        const GraphNode& g = b.nodes[n];
        for (const auto& [child, coefficient] : g.linear) visit(child);
        for (const ProductTerm& t : g.product) {
            visit(t.i);
            visit(t.j);
        }
        model.plan.order.push_back(n);
    };
    for (std::int32_t g : model.outputs) visit(g);
    model.plan.accumulated.clear();
    // Only records with c <= 1 are summed over neighbours; the others come from linear nodes.
    for (std::size_t q = 0; q < n_basic; ++q) {
        if (b.basic_moments[q].c <= 1) model.plan.accumulated.push_back(static_cast<std::int32_t>(q));
    }
}

}  // namespace veltrane::mtp4
