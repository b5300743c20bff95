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
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/mtp/mtp_calculator.hpp"
#include "descriptors/mtp/mtp_evaluation.hpp"
#include "descriptors/mtp/mtp_pairs.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/chebyshev.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"

namespace veltrane::mtp {

namespace {

constexpr int max_supported_rank = 5;

std::int64_t pow3(int l) {
    std::int64_t p = 1;
    for (int i = 0; i < l; ++i) p *= 3;
    return p;
}

// Component offset of rank l inside a store of ranks 0 ... L: 1 + 3 + ... + 3^(l-1).
std::int64_t rank_offset(int l) { return (pow3(l) - 1) / 2; }

constexpr std::int64_t tile = 4;

// The two kernels below are element-wise products and per-entry sums in a fixed order, so a
// wider vector unit gives the same bits; on x86-64 an AVX2 clone is picked at load time when
// the processor has it (no FMA is involved: contraction is disabled).
#define VELTRANE_MTP_KERNEL VELTRANE_AVX2_CLONES

// Adds the tensor products of one pair to the moment store. On entry product[c] holds the
// radial values g_c of the FB channels of the neighbour's species (rank 0); rank l is built
// from rank l-1 as (component t') * u_{i_l} at component t' + 3^(l-1) i_l, so every entry is
// ((g u_{i_1}) u_{i_2}) ... in that order. m0 points at the species' first channel of
// component 0; component t lies `stride` further per step.
VELTRANE_MTP_KERNEL
void add_pair_tensors(const double u[3], int L, std::int64_t FB, std::int64_t stride,
                      double* product, double* m0) {
    for (std::int64_t c = 0; c < FB; ++c) m0[c] += product[c];
    std::int64_t prev = 0, cur = 1, width_prev = 1;
    for (int l = 1; l <= L; ++l) {
        for (int axis = 0; axis < 3; ++axis) {
            const double ua = u[axis];
            for (std::int64_t t = 0; t < width_prev; ++t) {
                const std::int64_t comp = cur + axis * width_prev + t;
                const double* src = product + (prev + t) * FB;
                double* dst = product + comp * FB;
                double* acc = m0 + comp * stride;
                for (std::int64_t c = 0; c < FB; ++c) {
                    dst[c] = src[c] * ua;
                    acc[c] += dst[c];
                }
            }
        }
        prev = cur;
        cur += 3 * width_prev;
        width_prev *= 3;
    }
}

// Dot products of the channels of one rank: for c1 <= c2 < n, sum_t m[t][c1] m[t][c2] with m
// holding `size` components of `stride` channels (a multiple of the tile, padded with zeros).
// Each entry is summed over t in increasing order; a 4 x 4 tile of entries is accumulated at
// once so that every loaded moment is used four times. Entry (c1, c2) goes to
// out[c1 n - c1 (c1 - 1) / 2 + (c2 - c1)], the row order c1 outer, c2 >= c1 inner.
VELTRANE_MTP_KERNEL
void channel_dot_products(const double* m, std::int64_t size, std::int64_t stride, std::int64_t n,
                          double* out) {
    for (std::int64_t i0 = 0; i0 < n; i0 += tile) {
        for (std::int64_t j0 = i0; j0 < n; j0 += tile) {
            double acc[tile][tile] = {};
            for (std::int64_t t = 0; t < size; ++t) {
                const double* mt = m + t * stride;
                for (int i = 0; i < tile; ++i) {
                    const double mi = mt[i0 + i];
                    for (int j = 0; j < tile; ++j) acc[i][j] += mi * mt[j0 + j];
                }
            }
            for (std::int64_t i = 0; i < tile && i0 + i < n; ++i) {
                const std::int64_t c1 = i0 + i;
                double* dst = out + c1 * n - c1 * (c1 - 1) / 2 - c1;
                for (std::int64_t j = 0; j < tile && j0 + j < n; ++j) {
                    if (j0 + j >= c1) dst[j0 + j] = acc[i][j];
                }
            }
        }
    }
}

}  // namespace

bool builtin_mtp_parameters_valid(const MtpOptions& o) {
    return std::isfinite(o.min_dist) && std::isfinite(o.max_dist) && o.min_dist >= 0.0 &&
           o.min_dist < o.max_dist && o.radial_basis_size > 0 && o.radial_funcs_count > 0 &&
           o.max_rank >= 0 && o.max_rank <= max_supported_rank && o.num_threads >= 0;
}

std::int64_t builtin_mtp_feature_count(std::int64_t S, std::int64_t F, std::int64_t B,
                                       std::int64_t L) {
    const std::string message = "MTP feature count does not fit in 64 bits";
    const std::int64_t n = checked_mul(checked_mul(S, F, message), B, message);
    const std::int64_t traces = checked_mul(n, L / 2 + 1, message);
    // n (n + 1) is even, so one factor is halved exactly before multiplying.
    const std::int64_t next = checked_add(n, std::int64_t{1}, message);
    const std::int64_t half_pairs = (n % 2 == 0) ? checked_mul(n / 2, next, message)
                                                 : checked_mul(n, next / 2, message);
    return checked_add(traces, checked_mul(half_pairs, L + 1, message), message);
}

namespace {

// The rows; with `Gradients` a second pass over each atom's pairs, once its moments are
// complete, adds the derivatives.
//
// A pair contributes P_t,c = g_c(d) T_t(u) to component t of channel c, with T_t = u_(i_1) ...
// u_(i_l) homogeneous of degree l, so with v the pair vector
//   dP_t,c / dv_k = h_c u_k T_t(u) + (g_c / d) dT_t/du_k,   h_c = g_c' - l g_c / d.
// A dot product M_l[c1] . M_l[c2] changes by X_k[c1][c2] + X_k[c2][c1] where
//   X_k[c][c'] = sum_t dP_t,c/dv_k M_l[t][c'] = h_c u_k A[c'] + (g_c / d) l C_k[c'],
//   C_k[c'] = sum over rank l-1 components t' of T_t'(u) M_l[(k, t')][c'],  A = sum_k u_k C_k,
// using the symmetry of M_l (every index position is alike). A full trace of rank 2q is
// sum over pairs of g_c |u|^(2q) = sum g_c, so its derivative is g_c' u.
template <bool Gradients>
void builtin_rows(const MtpOptions& o, const StructureBatch& batch, const std::vector<std::int32_t>& species_of,
                  double* out, CallControl& call, GradientResult* grad) {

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
    // Channel stride of the moment store, padded with zero channels to whole tiles.
    const std::int64_t stride = (n + tile - 1) / tile * tile;
    std::vector<double> moments(static_cast<std::size_t>(comps * stride));
    std::vector<double> product(static_cast<std::size_t>(comps * FB));  // g u_{i_1} ... of one pair
    std::vector<double> cheb(static_cast<std::size_t>(B));

    // Gradient scratch: T_t(u) of ranks 0 ... L-1, dT_k/ds, g_c and g_c' of one pair, C_k and A of
    // one rank, and one pair's derivative of the row (3 x columns).
    RowGradients rows;
    std::vector<double> unit, dcheb, g, dg, ck, ak, d;
    if constexpr (Gradients) {
        unit.resize(static_cast<std::size_t>(rank_offset(std::max(L, 1))));
        dcheb.resize(static_cast<std::size_t>(B));
        g.resize(static_cast<std::size_t>(FB));
        dg.resize(static_cast<std::size_t>(FB));
        ck.resize(static_cast<std::size_t>(3 * n));
        ak.resize(static_cast<std::size_t>(n));
        d.resize(static_cast<std::size_t>(checked_mul<std::int64_t>(3, columns, "gradient result size does not fit in 64 bits")));
    }

    const bool with_strain = Gradients && grad->with_strain();
    const NeighborSearch search{o.max_dist, neighbor_scheme(o.num_threads), false, true};
    for_each_mtp_atom(batch, call, search, [&](const NeighborList& list, std::int64_t a) {
        std::fill(moments.begin(), moments.end(), 0.0);
        for_each_pair(list, a, call, [&](const MtpPair& pair) {
            if (pair.d < o.min_dist || pair.d > o.max_dist) return;
            const double s = (pair.d - o.min_dist) / width;
            const double u[3] = {pair.x / pair.d, pair.y / pair.d, pair.z / pair.d};
            const double half = 0.5 * (std::cos(std::numbers::pi * s) + 1.0);
            const double fc = half * half;
            chebyshev_first_kind(2.0 * s - 1.0, static_cast<int>(B), cheb.data());
            double* m0 = &moments[species_of[pair.neighbor] * FB];
            double sp = 1.0;  // s^p
            for (std::int64_t p = 0; p < F; ++p) {
                const double radial = sp * fc;
                for (std::int64_t k = 0; k < B; ++k) product[p * B + k] = radial * cheb[k];
                sp *= s;
            }
            add_pair_tensors(u, L, FB, stride, product.data(), m0);
        });

        double* row = out + a * columns;
        std::int64_t col = 0;
        for (std::int64_t c = 0; c < n; ++c) {
            for (int q = 0; q <= L / 2; ++q) {
                double trace = 0.0;
                for (std::int64_t t : trace_components[q]) trace += moments[t * stride + c];
                row[col++] = trace;
            }
        }
        for (int l = 0; l <= L; ++l) {
            channel_dot_products(&moments[rank_offset(l) * stride], pow3(l), stride, n, row + col);
            col += n * (n + 1) / 2;
        }

        if constexpr (Gradients) {
            const std::int64_t traces = n * (L / 2 + 1);
            for_each_pair(list, a, call, [&](const MtpPair& pair) {
                if (pair.d < o.min_dist || pair.d > o.max_dist) return;
                // A pair to an image of the centre moves with it: without strain it has nothing
                // to add. Without strain, the first pair of a neighbour is accumulated straight
                // into its fresh (zero) block, the same operations on the same zero start as
                // forming it apart, so the bits do not depend on the strain being asked for;
                // otherwise the pair's derivative is formed apart and added.
                if (!with_strain && pair.neighbor == a) return;
                const bool direct = !with_strain && !rows.listed(pair.neighbor);
                double* out_d = direct ? rows.atom(pair.neighbor) : d.data();
                if (!direct) rows.atom(pair.neighbor);
                const double s = (pair.d - o.min_dist) / width;
                const double u[3] = {pair.x / pair.d, pair.y / pair.d, pair.z / pair.d};
                const double angle = std::numbers::pi * s;
                const double half = 0.5 * (std::cos(angle) + 1.0);
                const double fc = half * half;
                const double dfc = -std::numbers::pi * half * std::sin(angle);  // d fc / ds
                chebyshev_first_kind_with_derivative(2.0 * s - 1.0, static_cast<int>(B), cheb.data(), dcheb.data());
                // g = s^p fc T_k(2s - 1); dg/dd = (p s^(p-1) fc T_k + s^p fc' T_k + 2 s^p fc T_k') / width.
                double sp = 1.0, dsp = 0.0;  // s^p and p s^(p-1)
                for (std::int64_t p = 0; p < F; ++p) {
                    for (std::int64_t k = 0; k < B; ++k) {
                        g[p * B + k] = sp * fc * cheb[k];
                        dg[p * B + k] = ((dsp * fc + sp * dfc) * cheb[k] + 2.0 * sp * fc * dcheb[k]) / width;
                    }
                    dsp = static_cast<double>(p + 1) * sp;
                    sp *= s;
                }
                // T_t(u) of ranks 0 ... L-1, component t' + 3^(l-1) i_l of rank l from t' of rank l-1.
                unit[0] = 1.0;
                for (int l = 1; l < L; ++l) {
                    const std::int64_t w = pow3(l - 1);
                    for (int axis = 0; axis < 3; ++axis) {
                        for (std::int64_t t = 0; t < w; ++t) {
                            unit[rank_offset(l) + axis * w + t] = unit[rank_offset(l - 1) + t] * u[axis];
                        }
                    }
                }
                const std::int64_t first = species_of[pair.neighbor] * FB;  // the pair's channels
                if (!direct) std::fill(d.begin(), d.end(), 0.0);
                for (std::int64_t c = 0; c < FB; ++c) {
                    for (int q = 0; q <= L / 2; ++q) {
                        const std::int64_t column = (first + c) * (L / 2 + 1) + q;
                        for (int k = 0; k < 3; ++k) out_d[k * columns + column] += dg[c] * u[k];
                    }
                }
                std::int64_t block = traces;
                for (int l = 0; l <= L; ++l) {
                    const double* ml = &moments[rank_offset(l) * stride];
                    if (l == 0) {
                        std::fill(ck.begin(), ck.end(), 0.0);
                        std::copy(ml, ml + n, ak.begin());
                    } else {
                        const std::int64_t w = pow3(l - 1);
                        const double* tl = &unit[rank_offset(l - 1)];
                        for (int k = 0; k < 3; ++k) {
                            double* ckk = &ck[k * n];
                            std::fill(ckk, ckk + n, 0.0);
                            for (std::int64_t t = 0; t < w; ++t) {
                                const double* mt = ml + (k + 3 * t) * stride;
                                const double tt = tl[t];
                                for (std::int64_t c = 0; c < n; ++c) ckk[c] += tt * mt[c];
                            }
                        }
                        for (std::int64_t c = 0; c < n; ++c) ak[c] = u[0] * ck[c] + u[1] * ck[n + c] + u[2] * ck[2 * n + c];
                    }
                    // Entry (c1, c2), c1 <= c2, sits at block + c1 n - c1 (c1 - 1) / 2 + (c2 - c1):
                    // the pair's channel c1 reaches its own row (contiguous, the diagonal twice)
                    // and column c1 of the earlier rows.
                    for (std::int64_t c = 0; c < FB; ++c) {
                        const std::int64_t c1 = first + c;
                        const double h = dg[c] - static_cast<double>(l) * g[c] / pair.d;
                        const double gl = static_cast<double>(l) * g[c] / pair.d;
                        const std::int64_t own = block + c1 * n - c1 * (c1 - 1) / 2 - c1;
                        for (int k = 0; k < 3; ++k) {
                            double* dk = out_d + k * columns;
                            const double hu = h * u[k];
                            const double* ckk = &ck[k * n];
                            for (std::int64_t c2 = c1; c2 < n; ++c2) dk[own + c2] += hu * ak[c2] + gl * ckk[c2];
                            dk[own + c1] += hu * ak[c1] + gl * ckk[c1];
                            for (std::int64_t c2 = 0; c2 < c1; ++c2) {
                                dk[block + c2 * n - c2 * (c2 - 1) / 2 + (c1 - c2)] += hu * ak[c2] + gl * ckk[c2];
                            }
                        }
                    }
                    block += n * (n + 1) / 2;
                }
                const double v[3] = {pair.x, pair.y, pair.z};
                if (!direct) rows.add_to_neighbour(a, pair.neighbor, v, 0, columns, d.data());
            });
        }
    }, grad, &rows);
}

}  // namespace

void compute_builtin_mtp_rows(const MtpOptions& o, const StructureBatch& batch,
                              const std::vector<std::int32_t>& species_of, double* out, CallControl& call,
                              GradientResult* grad) {
    if (grad == nullptr) {
        builtin_rows<false>(o, batch, species_of, out, call, nullptr);
    } else {
        builtin_rows<true>(o, batch, species_of, out, call, grad);
    }
}

}  // namespace veltrane::mtp
