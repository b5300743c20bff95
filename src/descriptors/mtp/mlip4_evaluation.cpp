// MLIP-4 descriptors of every atom: radial functions from the radial basis and the potential's
// radial coefficients, the basic moments accumulated over neighbours, then the evaluation graph.
//
//   R_mu(d) = scaling * sum_k params[((i*S + j)*F + mu)*B + k] Z_k(d)
//   B_q     = sum over neighbours of u_x^a u_y^b u_z^c R_mu(d)   (records with c <= 1)
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/atomic_species_index.hpp"
#include "descriptors/mtp/mtp_evaluation.hpp"
#include "descriptors/mtp/mtp_options.hpp"
#include "descriptors/mtp/mtp_pairs.hpp"
#include "descriptors/mtp/native_mtp4_model.hpp"
#include "descriptors/mtp/mlip4_radial_basis.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::mtp {

void check_mlip4_species(const NativeMtp4Model& model, const MtpOptions& o) {
    if (static_cast<std::size_t>(model.species_count) != o.species.size()) {
        throw std::invalid_argument("MLIP-4 potential species_order does not match calculator species");
    }
}

namespace {

// The rows; with `Gradients` also their derivatives: once an atom's graph is evaluated, one
// backward sweep over it gives the adjoint row (d row / d node) of every node, and a second pass
// over the pairs contracts the leaves' adjoints with each pair's derivative of its records.
template <bool Gradients>
void mlip4_rows(const NativeMtp4Model& model, const MtpOptions& o, const StructureBatch& batch, double* out,
                CallControl& call, GradientResult* grad) {
    // Species are matched by position in the calculator's list; an atom whose number is not
    // listed fails when its row is reached, a neighbour of such a number is skipped. The map is
    // built after the neighbour search (a pending cancel is reported before a duplicate).
    std::vector<std::int32_t> species_of(static_cast<std::size_t>(batch.n_atoms));
    const auto build_species_map = [&] {
        const SpeciesIndex species(o.species);
        for (std::int64_t a = 0; a < batch.n_atoms; ++a) species_of[a] = species.find(batch.numbers[a]);
    };

    const mtp4::Basis& basis = model.basis;
    const std::int64_t S = model.species_count, F = model.radial_funcs_count, B = model.basis_size;
    const std::size_t columns = model.outputs.size();

    // Accumulated records and the largest powers of u_x and u_y they need.
    struct Record {
        std::int32_t node, mu, a, b, c;
    };
    std::vector<Record> records;
    std::int32_t max_a = 0, max_b = 0;
    for (std::int32_t q : model.plan.accumulated) {
        const mtp4::BasicMoment& m = basis.basic_moments[q];
        records.push_back({q, m.mu, m.a, m.b, m.c});
        max_a = std::max(max_a, m.a);
        max_b = std::max(max_b, m.b);
    }

    std::vector<double> basic(basis.nodes.size()), value(basis.nodes.size());
    std::vector<double> Z(static_cast<std::size_t>(B)), radial(static_cast<std::size_t>(F));
    std::vector<double> px(static_cast<std::size_t>(max_a) + 1), py(static_cast<std::size_t>(max_b) + 1);

    // Gradient scratch: adjoint rows of the nodes and of the basic moments, dZ/dr, dR/dr and one
    // pair's derivative (3 x columns).
    RowGradients rows;
    MomentAdjoints adjoints, basic_adjoints;
    std::vector<double> dZ, dradial, d;
    const std::int64_t width = static_cast<std::int64_t>(columns);
    UnitPowers powers(Gradients ? std::max({max_a, max_b, std::int32_t{1}}) : 0);
    if constexpr (Gradients) {
        dZ.resize(static_cast<std::size_t>(B));
        dradial.resize(static_cast<std::size_t>(F));
        d.resize(static_cast<std::size_t>(checked_mul<std::int64_t>(3, width, "gradient result size does not fit in 64 bits")));
    }

    const NeighborSearch search{model.maxdist, neighbor_scheme(o.num_threads), false, true};
    for_each_mtp_atom(batch, call, search, build_species_map, [&](const NeighborList& list, std::int64_t a) {
        const std::int32_t i = species_of[a];
        if (i < 0) throw std::invalid_argument("batch contains an atomic number outside MLIP-4 species_order");
        std::fill(basic.begin(), basic.end(), 0.0);
        for_each_pair(list, a, call, [&](const MtpPair& pair) {
            const std::int32_t j = species_of[pair.neighbor];
            if (j < 0 || pair.d > model.maxdist) return;
            mtp4::evaluate_radial_basis(model, pair.d * pair.d, i, j, Z.data());
            const double* coeffs = &model.params[static_cast<std::size_t>((i * S + j) * F * B)];
            for (std::int64_t mu = 0; mu < F; ++mu) {
                double sum = 0.0;
                for (std::int64_t k = 0; k < B; ++k) sum += coeffs[mu * B + k] * Z[k];
                radial[mu] = model.scaling * sum;
            }
            const double ux = pair.x / pair.d, uy = pair.y / pair.d, uz = pair.z / pair.d;
            px[0] = py[0] = 1.0;
            for (std::int32_t n = 1; n <= max_a; ++n) px[n] = px[n - 1] * ux;
            for (std::int32_t n = 1; n <= max_b; ++n) py[n] = py[n - 1] * uy;
            for (const Record& r : records) {
                const double z = r.c == 0 ? 1.0 : uz;
                basic[r.node] += px[r.a] * py[r.b] * z * radial[r.mu];
            }
        });
        // Every reachable node once, after the nodes it reads.
        for (std::int32_t n : model.plan.order) {
            const mtp4::GraphNode& g = basis.nodes[n];
            double v = 0.0;
            switch (g.kind) {
                case mtp4::GraphNode::Kind::leaf: v = basic[g.basic]; break;
                case mtp4::GraphNode::Kind::linear:
                    for (const auto& [child, coefficient] : g.linear) v += coefficient * value[child];
                    break;
                case mtp4::GraphNode::Kind::product:
                    for (const mtp4::ProductTerm& t : g.product) {
                        v += static_cast<double>(t.multiplicity) * value[t.i] * value[t.j];
                    }
                    break;
            }
            value[n] = v;
        }
        double* row = out + a * static_cast<std::int64_t>(columns);
        for (std::size_t t = 0; t < columns; ++t) row[t] = value[model.outputs[t]];

        if constexpr (Gradients) {
            // Column t reads node outputs[t]; the nodes run backwards, each passing its adjoint
            // row to the nodes it reads (a leaf to its basic moment).
            adjoints.reset(basis.nodes.size(), width);
            basic_adjoints.reset(basis.nodes.size(), width);
            for (std::size_t t = 0; t < columns; ++t) adjoints.row(static_cast<std::size_t>(model.outputs[t]))[t] += 1.0;
            for (auto it = model.plan.order.rbegin(); it != model.plan.order.rend(); ++it) {
                const std::size_t n = static_cast<std::size_t>(*it);
                const mtp4::GraphNode& g = basis.nodes[n];
                const double* from = adjoints.row(n);
                auto send = [&](double* to, double factor) {
                    if (factor == 0.0) return;
                    for (std::int64_t f = 0; f < width; ++f) to[f] += factor * from[f];
                };
                switch (g.kind) {
                    case mtp4::GraphNode::Kind::leaf:
                        send(basic_adjoints.row(static_cast<std::size_t>(g.basic)), 1.0);
                        break;
                    case mtp4::GraphNode::Kind::linear:
                        for (const auto& [child, coefficient] : g.linear) send(adjoints.row(child), coefficient);
                        break;
                    case mtp4::GraphNode::Kind::product:
                        for (const mtp4::ProductTerm& t : g.product) {
                            const double c = static_cast<double>(t.multiplicity);
                            send(adjoints.row(t.i), c * value[t.j]);
                            send(adjoints.row(t.j), c * value[t.i]);
                        }
                        break;
                }
            }
            for_each_pair(list, a, call, [&](const MtpPair& pair) {
                const std::int32_t j = species_of[pair.neighbor];
                if (j < 0 || pair.d > model.maxdist) return;
                rows.atom(pair.neighbor);
                mtp4::evaluate_radial_basis_with_derivative(model, pair.d * pair.d, i, j, Z.data(), dZ.data());
                const double* coeffs = &model.params[static_cast<std::size_t>((i * S + j) * F * B)];
                for (std::int64_t mu = 0; mu < F; ++mu) {
                    double sum = 0.0, dsum = 0.0;
                    for (std::int64_t k = 0; k < B; ++k) {
                        sum += coeffs[mu * B + k] * Z[k];
                        dsum += coeffs[mu * B + k] * dZ[k];
                    }
                    radial[mu] = model.scaling * sum;
                    dradial[mu] = model.scaling * dsum;
                }
                std::fill(d.begin(), d.end(), 0.0);
                const double u[3] = {pair.x / pair.d, pair.y / pair.d, pair.z / pair.d};
                powers.fill(u);
                for (const Record& r : records) {
                    add_basic_moment_derivative(basic_adjoints.row(static_cast<std::size_t>(r.node)), width, r.a, r.b,
                                                r.c, radial[r.mu] / pair.d, dradial[r.mu], powers, u, d.data());
                }
                const double v[3] = {pair.x, pair.y, pair.z};
                rows.add_to_neighbour(a, pair.neighbor, v, 0, width, d.data());
            });
        }
    }, grad, &rows);
}

}  // namespace

void compute_mlip4_rows(const NativeMtp4Model& model, const MtpOptions& o, const StructureBatch& batch,
                        double* out, CallControl& call, GradientResult* grad) {
    if (grad == nullptr) {
        mlip4_rows<false>(model, o, batch, out, call, nullptr);
    } else {
        mlip4_rows<true>(model, o, batch, out, call, grad);
    }
}

}  // namespace veltrane::mtp
