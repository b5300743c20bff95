// Scalar basis functions of an MLIP-2 potential at every atom.
//
// Radial functions of the ordered species pair (i, j), with xi = (2r - (r_min + r_max)) /
// (r_max - r_min):
//   R_mu(r) = sum_k c[i][j][mu][k] * scaling * (r - r_max)^2 * T_k(xi),
// where "RBChebyshev_repuls" evaluates neighbours closer than r_min at r_min. Basic moments
// accumulate x^a y^b z^c R_mu / d^(a+b+c) over the neighbours; the product rules
// m[k] += multiplicity * m[i] * m[j] then run in file order, and the descriptor is 1 followed by
// the moments named in alpha_moment_mapping.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/mtp/mtp_evaluation.hpp"
#include "descriptors/mtp/mtp_pairs.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/chebyshev.hpp"
#include "numerics/function_clones.hpp"

namespace veltrane::mtp {

namespace {

// Sorted distinct values of `values`, and the position of every value in that list.
std::vector<std::int64_t> distinct(const std::vector<std::int64_t>& values,
                                   std::vector<std::int32_t>& position) {
    std::vector<std::int64_t> list(values);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    position.resize(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        position[k] = static_cast<std::int32_t>(
            std::lower_bound(list.begin(), list.end(), values[k]) - list.begin());
    }
    return list;
}

// Exponents up to this bound (far beyond those of trained potentials) are formed by the
// repeated-multiplication chain; larger ones by binary powering.
constexpr std::int64_t kLongestChain = 64;

// v^e for e > kLongestChain by squaring and multiplying: about 2 log2(e) products, whatever the
// magnitude of v (a value within rounding of 1 never settles, so a chain would take e steps).
double binary_power(double v, std::int64_t e) {
    double result = 1.0;
    double square = v;
    while (true) {
        if (e & 1) result *= square;
        e >>= 1;
        if (e == 0) return result;
        square *= square;
    }
}

// out[k] = v^exponents[k] (exponents increasing). Up to kLongestChain each power is formed by
// the repeated multiplication 1 * v * v * ..., so that it carries the rounding of that chain;
// once a step leaves the magnitude unchanged (0, infinity, v = +-1, or the product stuck at a
// subnormal value that v rounds back to itself), every later step only multiplies the sign by
// that of v, so the rest of the chain is taken by parity. Exponents come from the potential
// file and may be huge: beyond kLongestChain they are formed by binary powering, so a pair
// costs O(log exponent) however close to 1 the value is. Memory is one value per distinct
// exponent.
void chain_powers(double v, const std::vector<std::int64_t>& exponents, double* out) {
    double p = 1.0;
    std::int64_t e = 0;
    for (std::size_t k = 0; k < exponents.size(); ++k) {
        if (exponents[k] > kLongestChain) {
            // Exponents are increasing: every later one is formed the same way.
            out[k] = binary_power(v, exponents[k]);
            continue;
        }
        for (std::int64_t steps = exponents[k] - e; steps > 0; --steps) {
            const double next = p * v;
            if (std::fabs(next) == std::fabs(p)) {
                if (std::signbit(v) && (steps & 1)) p = -p;
                break;
            }
            p = next;
        }
        e = exponents[k];
        out[k] = p;
    }
}

// The product rules run forward on the tangents of a block of pairs, with the operands each
// rule saw (operands[2 r], operands[2 r + 1]).
// `first[r]` marks a rule that is the first write to a target whose tangent starts at zero
// (it assigns instead of adding, so the targets need no clearing between blocks).
VELTRANE_AVX2_CLONES
void sweep_product_rules(const std::vector<std::array<std::int32_t, 4>>& rules, const std::vector<char>& first,
                         const double* operands, PairTangents& tangents) {
    for (std::size_t r = 0; r < rules.size(); ++r) {
        const auto& t = rules[r];
        const double c = static_cast<double>(t[2]);
        const auto target = static_cast<std::size_t>(t[3]);
        const double f_i = c * operands[2 * r + 1], f_j = c * operands[2 * r];
        if (first[r]) {
            tangents.set_product(target, f_i, static_cast<std::size_t>(t[0]), f_j, static_cast<std::size_t>(t[1]));
        } else {
            tangents.add_product(target, f_i, static_cast<std::size_t>(t[0]), f_j, static_cast<std::size_t>(t[1]));
        }
    }
}

// The rows; with `Gradients` also their derivatives: once an atom's row is complete, its pairs
// are taken a block at a time, the derivatives of the basic moments with respect to the block's
// pair vectors are carried forward through the product rules (PairTangents), and each pair's
// columns are read off the tangents of the mapped moments.
template <bool Gradients>
void mlip2_rows(const OfficialMtpModel& model, const MtpOptions& o, const StructureBatch& batch,
                const std::vector<std::int32_t>& species_of, double* out, CallControl& call, GradientResult* grad) {

    const std::int64_t S = model.species_count, F = model.radial_funcs_count,
                       B = model.radial_basis_size;
    const std::int64_t columns = static_cast<std::int64_t>(model.alpha_moment_mapping.size()) + 1;
    const bool repulsive = model.radial_basis_type == "RBChebyshev_repuls";

    // Powers of the components (a, b, c) and of the distance (a + b + c) the basic moments use.
    const std::size_t basic = model.alpha_index_basic.size();
    std::vector<std::int64_t> component_exps, distance_exps;
    for (const auto& q : model.alpha_index_basic) {
        component_exps.insert(component_exps.end(), {q[1], q[2], q[3]});
        distance_exps.push_back(std::int64_t{q[1]} + q[2] + q[3]);
    }
    std::vector<std::int32_t> component_at, distance_at;
    const std::vector<std::int64_t> component_powers = distinct(component_exps, component_at);
    const std::vector<std::int64_t> distance_powers = distinct(distance_exps, distance_at);

    // The moment array needs alpha_moments_count entries; only the basic moments and indices
    // named by the product rules and the mapping are ever touched, so it is sized to those
    // (always <= alpha_moments_count, whatever count the file claims).
    std::size_t used = model.alpha_index_basic.size();
    for (const auto& t : model.alpha_index_times) {
        used = std::max<std::size_t>(used, 1 + static_cast<std::size_t>(std::max({t[0], t[1], t[3]})));
    }
    for (std::int32_t v : model.alpha_moment_mapping) used = std::max<std::size_t>(used, v + 1);

    std::vector<double> m(used);
    std::vector<double> q(static_cast<std::size_t>(B)), radial(static_cast<std::size_t>(F));
    std::vector<double> xp(component_powers.size()), yp(component_powers.size()),
        zp(component_powers.size()), dp(distance_powers.size());
    const double width = model.max_dist - model.min_dist;
    const double span = model.min_dist + model.max_dist;

    // Gradient scratch: the operands of every product rule as they were when it ran, the
    // tangents of one block of pairs, the block's pairs, dT_k/dxi, dR_mu/dr and the block's
    // pair derivatives (3 x columns per pair). The tangent of a moment that is neither basic nor the target of
    // a rule stays zero; a target's starts at zero in every block: its first rule assigns
    // (`first_write`), except where that rule reads its own target (then it is cleared).
    RowGradients rows;
    PairTangents tangents;
    std::vector<MtpPair> block;
    std::vector<double> operands, dq, dradial, d;
    std::vector<std::size_t> targets;  // cleared per block
    std::vector<char> first_write;
    std::int64_t largest_exponent = 0;
    for (const auto& q4 : model.alpha_index_basic) largest_exponent = std::max<std::int64_t>({largest_exponent, q4[1], q4[2], q4[3]});
    UnitPowers powers(Gradients ? largest_exponent : 0);
    if constexpr (Gradients) {
        operands.resize(2 * model.alpha_index_times.size());
        dq.resize(static_cast<std::size_t>(B));
        dradial.resize(static_cast<std::size_t>(F));
        d.resize(static_cast<std::size_t>(
            checked_mul<std::int64_t>(PairTangents::kLanes, columns, "gradient result size does not fit in 64 bits")));
        std::vector<char> written(used, 0);
        for (const auto& t : model.alpha_index_times) {
            const auto k = static_cast<std::size_t>(t[3]);
            const bool first = k >= basic && !written[k];
            written[k] = 1;
            const bool reads_itself = t[0] == t[3] || t[1] == t[3];
            first_write.push_back(first && !reads_itself ? 1 : 0);
            if (first && reads_itself) targets.push_back(k);
        }
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        tangents.reset(used);
        block.reserve(PairTangents::kPairs);
    }

    const NeighborSearch search{model.max_dist, neighbor_scheme(o.num_threads), false, true};
    for_each_mtp_atom(batch, call, search, [&](const NeighborList& list, std::int64_t a) {
        const std::int32_t i = species_of[a];
        std::fill(m.begin(), m.end(), 0.0);
        for_each_pair(list, a, call, [&](const MtpPair& pair) {
            if (pair.d > model.max_dist) return;
            const double r = repulsive ? std::max(pair.d, model.min_dist) : pair.d;
            const double xi = (2.0 * r - span) / width;
            const double gap = r - model.max_dist;
            const double envelope = model.scaling * (gap * gap);
            chebyshev_first_kind(xi, static_cast<int>(B), q.data());
            for (std::int64_t k = 0; k < B; ++k) q[k] = envelope * q[k];
            const double* coeffs =
                &model.radial_coeffs[static_cast<std::size_t>((i * S + species_of[pair.neighbor]) * F * B)];
            for (std::int64_t mu = 0; mu < F; ++mu) {
                double sum = 0.0;
                for (std::int64_t k = 0; k < B; ++k) sum += coeffs[mu * B + k] * q[k];
                radial[mu] = sum;
            }
            chain_powers(pair.x, component_powers, xp.data());
            chain_powers(pair.y, component_powers, yp.data());
            chain_powers(pair.z, component_powers, zp.data());
            chain_powers(pair.d, distance_powers, dp.data());
            for (std::size_t b = 0; b < basic; ++b) {
                const std::int32_t* at = &component_at[3 * b];
                m[b] += xp[at[0]] * yp[at[1]] * zp[at[2]] * radial[model.alpha_index_basic[b][0]] /
                        dp[distance_at[b]];
            }
        });
        for (std::size_t r = 0; r < model.alpha_index_times.size(); ++r) {
            const auto& t = model.alpha_index_times[r];
            if constexpr (Gradients) {
                operands[2 * r] = m[t[0]];
                operands[2 * r + 1] = m[t[1]];
            }
            m[t[3]] += static_cast<double>(t[2]) * m[t[0]] * m[t[1]];
        }
        double* row = out + a * columns;
        row[0] = 1.0;
        for (std::size_t t = 0; t < model.alpha_moment_mapping.size(); ++t) {
            row[1 + t] = m[model.alpha_moment_mapping[t]];
        }

        if constexpr (Gradients) {
            // One block of pairs: the basic moments' tangents, the rules, then each pair's columns
            // (column 0, the constant, has none; column 1 + t reads moment mapping[t]).
            const auto run_block = [&] {
                const std::int64_t np = static_cast<std::int64_t>(block.size());
                for (std::size_t b = 0; b < basic; ++b) std::fill_n(tangents.row(b) + 3 * np, PairTangents::kLanes - 3 * np, 0.0);
                for (std::size_t t : targets) tangents.clear(t);
                for (std::int64_t p = 0; p < np; ++p) {
                    const MtpPair& pair = block[static_cast<std::size_t>(p)];
                    // Below min_dist the repulsive basis is evaluated at min_dist: no radial slope.
                    const bool clamped = repulsive && pair.d < model.min_dist;
                    const double r = clamped ? model.min_dist : pair.d;
                    const double xi = (2.0 * r - span) / width;
                    const double gap = r - model.max_dist;
                    chebyshev_first_kind_with_derivative(xi, static_cast<int>(B), q.data(), dq.data());
                    const double* coeffs =
                        &model.radial_coeffs[static_cast<std::size_t>((i * S + species_of[pair.neighbor]) * F * B)];
                    // R = sum_k c_k s (r - r_max)^2 T_k(xi), dR/dr = sum_k c_k s (2 (r - r_max) T_k + (r - r_max)^2 T_k' 2 / width).
                    for (std::int64_t mu = 0; mu < F; ++mu) {
                        double sum = 0.0, dsum = 0.0;
                        for (std::int64_t k = 0; k < B; ++k) {
                            sum += coeffs[mu * B + k] * q[k];
                            dsum += coeffs[mu * B + k] * (2.0 * gap * q[k] + gap * gap * dq[k] * 2.0 / width);
                        }
                        radial[mu] = model.scaling * (gap * gap) * sum / pair.d;  // R_mu / d
                        dradial[mu] = clamped ? 0.0 : model.scaling * dsum;
                    }
                    const double u[3] = {pair.x / pair.d, pair.y / pair.d, pair.z / pair.d};
                    powers.fill(u);
                    for (std::size_t b = 0; b < basic; ++b) {
                        const auto& q4 = model.alpha_index_basic[b];
                        basic_moment_gradient(q4[1], q4[2], q4[3], radial[q4[0]], dradial[q4[0]], powers, u,
                                              tangents.row(b) + 3 * p);
                    }
                }
                sweep_product_rules(model.alpha_index_times, first_write, operands.data(), tangents);
                // The block's pair derivatives, pair p's 3 x columns at d[3 p columns]: each mapped
                // moment's lanes are read once, contiguously.
                for (std::int64_t l = 0; l < 3 * np; ++l) d[l * columns] = 0.0;
                for (std::size_t t = 0; t < model.alpha_moment_mapping.size(); ++t) {
                    const double* lanes = tangents.row(static_cast<std::size_t>(model.alpha_moment_mapping[t]));
                    for (std::int64_t l = 0; l < 3 * np; ++l) d[l * columns + 1 + static_cast<std::int64_t>(t)] = lanes[l];
                }
                for (std::int64_t p = 0; p < np; ++p) {
                    const MtpPair& pair = block[static_cast<std::size_t>(p)];
                    const double v[3] = {pair.x, pair.y, pair.z};
                    rows.add_to_neighbour(a, pair.neighbor, v, 0, columns, d.data() + 3 * p * columns);
                }
                block.clear();
            };
            for_each_pair(list, a, call, [&](const MtpPair& pair) {
                if (pair.d > model.max_dist) return;
                block.push_back(pair);
                if (static_cast<std::int64_t>(block.size()) == PairTangents::kPairs) run_block();
            });
            if (!block.empty()) run_block();
        }
    }, grad, &rows);
}

}  // namespace

void compute_mlip2_rows(const OfficialMtpModel& model, const MtpOptions& o, const StructureBatch& batch,
                        const std::vector<std::int32_t>& species_of, double* out, CallControl& call,
                        GradientResult* grad) {
    if (grad == nullptr) {
        mlip2_rows<false>(model, o, batch, species_of, out, call, nullptr);
    } else {
        mlip2_rows<true>(model, o, batch, species_of, out, call, grad);
    }
}

}  // namespace veltrane::mtp
