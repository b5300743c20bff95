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
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/mtp/mtp_evaluation.hpp"
#include "descriptors/mtp/mtp_structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/chebyshev.hpp"

namespace veltrane {

namespace {

// Fills p[0..P] with v^0 ... v^P by repeated multiplication.
void powers(double v, std::int32_t P, double* p) {
    p[0] = 1.0;
    for (std::int32_t e = 1; e <= P; ++e) p[e] = p[e - 1] * v;
}

}  // namespace

void compute_mlip2_rows(const OfficialMtpModel& model, const MtpOptions& o,
                        const StructureBatch& batch, double* out, ComputeControl& control) {
    validate_calculator_batch(batch);
    validate_batch_species(batch, o.species);
    if (static_cast<std::size_t>(model.species_count) != o.species.size()) {
        throw std::invalid_argument("MLIP-2 potential species_count does not match calculator species");
    }
    if (batch.n_atoms == 0) return;

    NeighborList list;
    build_neighbor_list(list, batch, &control, o.num_threads, false, true, model.max_dist);
    const std::vector<std::int32_t> species_of = mtp::atom_species_indices(batch, o.species);

    const std::int64_t S = model.species_count, F = model.radial_funcs_count,
                       B = model.radial_basis_size;
    const std::int64_t columns = static_cast<std::int64_t>(model.alpha_moment_mapping.size()) + 1;
    const bool repulsive = model.radial_basis_type == "RBChebyshev_repuls";

    std::int32_t P = 0;
    for (const auto& q : model.alpha_index_basic) P = std::max(P, q[1] + q[2] + q[3]);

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
    std::vector<double> xp(P + 1), yp(P + 1), zp(P + 1), dp(P + 1);
    const double width = model.max_dist - model.min_dist;
    const double span = model.min_dist + model.max_dist;

    mtp::for_each_atom(batch, control, [&](std::int64_t a) {
        const std::int32_t i = species_of[a];
        if (i < 0) throw std::invalid_argument("batch contains an atomic number outside calculator species");
        std::fill(m.begin(), m.end(), 0.0);
        mtp::for_each_pair(list, a, [&](const mtp::MtpPair& pair) {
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
            powers(pair.x, P, xp.data());
            powers(pair.y, P, yp.data());
            powers(pair.z, P, zp.data());
            powers(pair.d, P, dp.data());
            for (std::size_t b = 0; b < model.alpha_index_basic.size(); ++b) {
                const auto& row = model.alpha_index_basic[b];
                m[b] += xp[row[1]] * yp[row[2]] * zp[row[3]] * radial[row[0]] /
                        dp[row[1] + row[2] + row[3]];
            }
        });
        for (const auto& t : model.alpha_index_times) {
            m[t[3]] += static_cast<double>(t[2]) * m[t[0]] * m[t[1]];
        }
        double* row = out + a * columns;
        row[0] = 1.0;
        for (std::size_t t = 0; t < model.alpha_moment_mapping.size(); ++t) {
            row[1 + t] = m[model.alpha_moment_mapping[t]];
        }
    });
}

}  // namespace veltrane
