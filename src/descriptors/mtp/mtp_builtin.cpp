// Built-in moment-tensor descriptors.
//
// For a centre atom and every neighbour at distance d in [min_dist, max_dist] with unit vector u:
//   s = (d - min_dist) / (max_dist - min_dist),  f_c = (cos(pi s)/2 + 1/2)^2,  xi = 2s - 1,
//   g_{j,p,k} = s^p f_c T_k(xi)           (j = neighbour species, p < F, k < B)
//   M_l[c][i_1..i_l] += g_c u_{i_1} ... u_{i_l}   for every rank l <= L, channel c = (j F + p) B + k.
// The squared cosine makes every radial function vanish with zero slope at the cutoff. The row
// holds the full traces of the even-rank tensors of every channel, then for each rank the dot
// products M_l[c1] . M_l[c2] of every channel pair c1 <= c2: all of them rotation invariant.
//
// Storage: the moment store is kept component-major (component t of rank l, then channel), so
// that the per-pair update, the traces and the dot products run along contiguous channels.
// Every value is still formed in the written order: the tensor product is built as
// ((g u_{i_1}) u_{i_2}) ..., each sum over components runs in increasing component index
// t = i_1 + 3 i_2 + 9 i_3 + ..., and pairs are accumulated in neighbour-list order.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "descriptors/mtp/mtp_calculator.hpp"
#include "descriptors/mtp/mtp_evaluation.hpp"
#include "descriptors/mtp/mtp_structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/chebyshev.hpp"

namespace veltrane {

namespace {

constexpr int max_supported_rank = 5;

std::int64_t pow3(int l) {
    std::int64_t p = 1;
    for (int i = 0; i < l; ++i) p *= 3;
    return p;
}

// Component offset of rank l inside a store of ranks 0 ... L: 1 + 3 + ... + 3^(l-1).
std::int64_t rank_offset(int l) { return (pow3(l) - 1) / 2; }

}  // namespace

bool builtin_mtp_parameters_valid(const MtpOptions& o) {
    return std::isfinite(o.min_dist) && std::isfinite(o.max_dist) && o.min_dist >= 0.0 &&
           o.min_dist < o.max_dist && o.radial_basis_size > 0 && o.radial_funcs_count > 0 &&
           o.max_rank >= 0 && o.max_rank <= max_supported_rank && o.num_threads >= 0;
}

std::int64_t builtin_mtp_feature_count(std::int64_t S, std::int64_t F, std::int64_t B,
                                       std::int64_t L) {
    // n (n + 1) is even, so one factor is halved exactly before multiplying.
    std::int64_t n = 0, traces = 0, half_pairs = 0, dots = 0, total = 0;
    bool overflow = __builtin_mul_overflow(S, F, &n) || __builtin_mul_overflow(n, B, &n) ||
                    n == INT64_MAX || __builtin_mul_overflow(n, L / 2 + 1, &traces);
    if (!overflow) {
        overflow = (n % 2 == 0) ? __builtin_mul_overflow(n / 2, n + 1, &half_pairs)
                                : __builtin_mul_overflow(n, (n + 1) / 2, &half_pairs);
    }
    overflow = overflow || __builtin_mul_overflow(half_pairs, L + 1, &dots) ||
               __builtin_add_overflow(traces, dots, &total);
    if (overflow) throw std::overflow_error("MTP feature count does not fit in 64 bits");
    return total;
}

void compute_builtin_mtp_rows(const MtpOptions& o, const StructureBatch& batch, double* out,
                              ComputeControl& control) {
    validate_calculator_batch(batch);
    validate_batch_species(batch, o.species);
    if (!builtin_mtp_parameters_valid(o)) throw std::invalid_argument("invalid MTP parameters");
    if (batch.n_atoms == 0) return;

    NeighborList list;
    build_neighbor_list(list, batch, &control, o.num_threads, false, true, o.max_dist);
    const std::vector<std::int32_t> species_of = mtp::atom_species_indices(batch, o.species);

    const int L = o.max_rank;
    const std::int64_t F = o.radial_funcs_count, B = o.radial_basis_size;
    const std::int64_t FB = F * B;                                // channels of one species
    const std::int64_t n = static_cast<std::int64_t>(o.species.size()) * FB;
    const std::int64_t comps = rank_offset(L + 1);                // components of ranks 0..L
    const std::int64_t columns = builtin_mtp_feature_count(
        static_cast<std::int64_t>(o.species.size()), F, B, L);

    // Trace components of rank 2q: index tuples (i_1, i_1, ..., i_q, i_q), in increasing t.
    std::vector<std::vector<std::int64_t>> trace_components(L / 2 + 1);
    for (int q = 0; q <= L / 2; ++q) {
        for (std::int64_t m = 0; m < pow3(q); ++m) {
            std::int64_t t = 0, digits = m, place = 1;
            for (int r = 0; r < q; ++r, digits /= 3, place *= 9) t += 4 * (digits % 3) * place;
            trace_components[q].push_back(rank_offset(2 * q) + t);
        }
    }

    const double width = o.max_dist - o.min_dist;
    std::vector<double> moments(static_cast<std::size_t>(comps * n));
    std::vector<double> product(static_cast<std::size_t>(comps * FB));  // g u_{i_1} ... of one pair
    std::vector<double> cheb(static_cast<std::size_t>(B));
    std::vector<double> dots(static_cast<std::size_t>(n));

    mtp::for_each_atom(batch, control, [&](std::int64_t a) {
        std::fill(moments.begin(), moments.end(), 0.0);
        mtp::for_each_pair(list, a, [&](const mtp::MtpPair& pair) {
            if (pair.d < o.min_dist || pair.d > o.max_dist) return;
            const double s = (pair.d - o.min_dist) / width;
            const double u[3] = {pair.x / pair.d, pair.y / pair.d, pair.z / pair.d};
            const double half = 0.5 * (std::cos(std::numbers::pi * s) + 1.0);
            const double fc = half * half;
            chebyshev_first_kind(2.0 * s - 1.0, static_cast<int>(B), cheb.data());
            double sp = 1.0;  // s^p
            for (std::int64_t p = 0; p < F; ++p) {
                const double radial = sp * fc;
                for (std::int64_t k = 0; k < B; ++k) product[p * B + k] = radial * cheb[k];
                sp *= s;
            }
            // Rank l from rank l-1: component t' + 3^(l-1) i_l is (component t') * u_{i_l}.
            for (int l = 1; l <= L; ++l) {
                const std::int64_t prev = rank_offset(l - 1), cur = rank_offset(l), width_prev = pow3(l - 1);
                for (int axis = 0; axis < 3; ++axis) {
                    const double ua = u[axis];
                    for (std::int64_t t = 0; t < width_prev; ++t) {
                        const double* src = &product[(prev + t) * FB];
                        double* dst = &product[(cur + axis * width_prev + t) * FB];
                        for (std::int64_t c = 0; c < FB; ++c) dst[c] = src[c] * ua;
                    }
                }
            }
            const std::int64_t first = species_of[pair.neighbor] * FB;
            for (std::int64_t t = 0; t < comps; ++t) {
                double* dst = &moments[t * n + first];
                const double* src = &product[t * FB];
                for (std::int64_t c = 0; c < FB; ++c) dst[c] += src[c];
            }
        });

        double* row = out + a * columns;
        std::int64_t col = 0;
        for (std::int64_t c = 0; c < n; ++c) {
            for (int q = 0; q <= L / 2; ++q) {
                double trace = 0.0;
                for (std::int64_t t : trace_components[q]) trace += moments[t * n + c];
                row[col++] = trace;
            }
        }
        for (int l = 0; l <= L; ++l) {
            const std::int64_t base = rank_offset(l), size = pow3(l);
            for (std::int64_t c1 = 0; c1 < n; ++c1) {
                // Each dot product is summed over t in order; the channels c2 are independent
                // accumulators.
                std::fill(dots.begin() + c1, dots.end(), 0.0);
                for (std::int64_t t = 0; t < size; ++t) {
                    const double* m = &moments[(base + t) * n];
                    const double m1 = m[c1];
                    for (std::int64_t c2 = c1; c2 < n; ++c2) dots[c2] += m1 * m[c2];
                }
                for (std::int64_t c2 = c1; c2 < n; ++c2) row[col++] = dots[c2];
            }
        }
    });
}

}  // namespace veltrane
