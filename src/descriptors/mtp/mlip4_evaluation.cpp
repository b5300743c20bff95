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
#include "neighbors/neighbor_list.hpp"

namespace veltrane::mtp {

void check_mlip4_species(const NativeMtp4Model& model, const MtpOptions& o) {
    if (static_cast<std::size_t>(model.species_count) != o.species.size()) {
        throw std::invalid_argument("MLIP-4 potential species_order does not match calculator species");
    }
}

void compute_mlip4_rows(const NativeMtp4Model& model, const MtpOptions& o, const StructureBatch& batch,
                        double* out, CallControl& call) {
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
    });
}

}  // namespace veltrane::mtp
