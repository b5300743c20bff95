#include "descriptors/soap/soap_expansion.hpp"
#include "numerics/function_clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace veltrane::soap {

namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The expansion and the power spectrum are built twice on x86-64 with GCC: for the baseline
// instruction set and for AVX2, picked at load time. Without fused multiply-add (AVX2 does not
// imply it, and contraction is off) both run the same IEEE operations in the same order, so
// the results are the same bits; AVX2 only processes four doubles per instruction instead of two.
#define VELTRANE_VECTOR_CLONES VELTRANE_AVX2_CLONES

// Neighbours expanded together (see the accumulation loops).
constexpr int chunk = 4;

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

SoapTables build_soap_tables(const SoapOptions& o) {
    SoapTables t;
    const int n = o.n_max;
    const int lmax = o.l_max;
    t.n_species = static_cast<int>(o.species.size());
    t.n_max = n;
    t.l_max = lmax;
    t.lm_count = (lmax + 1) * (lmax + 1);
    t.channels = o.compression == 1 ? 1 : t.n_species;
    t.kappa = 1.0 / (2.0 * (o.sigma * o.sigma));
    t.power_prefactor.resize(lmax + 1);
    for (int l = 0; l <= lmax; ++l) {
        t.power_prefactor[l] = 3.141592653589793 * std::sqrt(8.0 / (2.0 * l + 1.0));
    }
    t.degree_of.resize(t.lm_count);
    for (int l = 0; l <= lmax; ++l) {
        for (int i = l * l; i < (l + 1) * (l + 1); ++i) t.degree_of[i] = l;
    }
    t.harmonics.set_degree(lmax);
    const double kappa = t.kappa;
    if (o.radial_basis == 0) {
        // Projection of a Gaussian of width sigma at distance r on r^l exp(-alpha r^2) Y_lm:
        // the angular part leaves kappa^l r^l (kappa + alpha)^-(l + 3/2) exp(-B r^2) up to the
        // constant pi sqrt(pi), with B = alpha kappa / (kappa + alpha).
        t.gto_a.resize(static_cast<std::size_t>(lmax + 1) * n);
        t.gto_b.resize(t.gto_a.size());
        double kappa_l = 1.0;
        for (int l = 0; l <= lmax; ++l) {
            for (int k = 0; k < n; ++k) {
                const double alpha = o.alphas[static_cast<std::size_t>(l) * n + k];
                t.gto_a[l * n + k] = kappa_l * std::pow(kappa + alpha, -(l + 1.5));
                t.gto_b[l * n + k] = alpha * kappa / (kappa + alpha);
            }
            kappa_l *= kappa;
        }
        // Distinct exponents B, compared bit for bit, and the slot of each entry.
        std::unordered_map<std::uint64_t, int> seen;
        t.gto_b_slot.resize(t.gto_b.size());
        for (std::size_t i = 0; i < t.gto_b.size(); ++i) {
            auto [it, inserted] = seen.emplace(bits_of(t.gto_b[i]), static_cast<int>(t.gto_b_unique.size()));
            if (inserted) t.gto_b_unique.push_back(t.gto_b[i]);
            t.gto_b_slot[i] = it->second;
        }
        t.scaled_betas_t.resize(o.betas.size());
        for (int l = 0; l <= lmax; ++l) {
            for (int k = 0; k < n; ++k) {
                for (int kp = 0; kp < n; ++kp) {
                    const std::size_t from = (static_cast<std::size_t>(l) * n + k) * n + kp;
                    const std::size_t to = (static_cast<std::size_t>(l) * n + kp) * n + k;
                    t.scaled_betas_t[to] = SoapTables::pi_sqrt_pi * o.betas[from];
                }
            }
        }
        t.identity = {0.0, o.sigma, double(lmax), double(n)};
        t.identity.insert(t.identity.end(), o.alphas.begin(), o.alphas.end());
    } else {
        const int g = static_cast<int>(o.radial_grid.size());
        t.grid_size = g;
        t.grid = o.radial_grid;
        t.weights_r2.resize(g);
        t.quadrature.resize(static_cast<std::size_t>(g) * n);
        for (int k = 0; k < g; ++k) {
            const double r = o.radial_grid[k];
            t.weights_r2[k] = o.radial_weights[k] * (r * r);
            for (int i = 0; i < n; ++i) {
                t.quadrature[static_cast<std::size_t>(k) * n + i] =
                    t.weights_r2[k] * o.radial_values[static_cast<std::size_t>(i) * g + k];
            }
        }
        t.identity = {1.0, o.sigma, double(lmax), double(g)};
        t.identity.insert(t.identity.end(), o.radial_grid.begin(), o.radial_grid.end());
    }
    t.feature_count = soap_feature_count(o);
    return t;
}




SoapWorkspace& soap_thread_workspace() {
    thread_local SoapWorkspace workspace;
    return workspace;
}

namespace {

// Radial factors A_ln exp(-B_ln r^2) of the Gaussian-type basis, (L+1)*N values. Equal
// exponents (bases usually share alpha_n across l) are evaluated once: exp is deterministic,
// so the values are the same bits as one exp per entry.
void gto_radial(const SoapTables& t, double r2, double* out, double* scratch) {
    const std::size_t unique = t.gto_b_unique.size();
    for (std::size_t u = 0; u < unique; ++u) scratch[u] = std::exp(-t.gto_b_unique[u] * r2);
    const std::size_t count = t.gto_a.size();
    for (std::size_t i = 0; i < count; ++i) out[i] = t.gto_a[i] * scratch[t.gto_b_slot[i]];
}

// I_l(r_k, r) = exp(-(r_k^2 + r^2) kappa) i_l(2 r_k r kappa) on every grid radius, (L+1)*G values
// at index l*G + k: the angular integral of a Gaussian at distance r against Y_lm on the sphere
// of radius r_k, by the upward recurrence of the modified spherical Bessel functions (clamped at
// zero, where cancellation would make a tiny value negative).
void grid_radial(const SoapTables& t, double r, double* out, double* f) {
    const int g = t.grid_size;
    const int lmax = t.l_max;
    const double kappa = t.kappa;
    if (r <= 1e-14) {
        // Neighbour at the centre: only the isotropic part survives.
        for (int k = 0; k < g; ++k) {
            const double rk = t.grid[k];
            out[k] = std::exp(-(rk * rk) * kappa);
            for (int l = 1; l <= lmax; ++l) out[l * g + k] = 0.0;
        }
        return;
    }
    bool limit_points = false;
    for (int k = 0; k < g; ++k) {
        const double rk = t.grid[k];
        const double dm = rk - r;
        const double dp = rk + r;
        const double em = std::exp(-(dm * dm) * kappa);
        const double fk = 0.25 / (rk * r * kappa);
        if (!std::isfinite(fk)) {
            // Grid radius +-0 (or a product that underflows): the limit of vanishing Bessel
            // argument, i_0 -> 1 and i_l -> 0, instead of 0 * infinity. The point carries the
            // quadrature weight r_k^2 = 0, so it contributes nothing either way.
            out[k] = em;
            if (lmax >= 1) out[g + k] = 0.0;
            f[k] = 0.0;
            limit_points = true;
            continue;
        }
        const double ep = std::exp(-(dp * dp) * kappa);
        const double i0 = (em - ep) * fk;
        out[k] = i0;
        if (lmax >= 1) out[g + k] = ((em + ep) - 2.0 * i0) * fk;
        f[k] = fk;
    }
    // Degree by degree across the grid: independent radii, so the loop vectorises.
    for (int l = 2; l <= lmax; ++l) {
        const double c = 4.0 * l - 2.0;
        const double* i2 = out + (l - 2) * g;
        const double* i1 = out + (l - 1) * g;
        double* il = out + l * g;
        for (int k = 0; k < g; ++k) {
            const double v = i2[k] - c * f[k] * i1[k];
            il[k] = v > 0.0 ? v : 0.0;
        }
    }
    if (limit_points) {
        for (int k = 0; k < g; ++k) {
            if (f[k] != 0.0) continue;
            for (int l = 1; l <= lmax; ++l) out[l * g + k] = 0.0;
        }
    }
}

double neighbour_weight(const SoapOptions& o, double r, bool self, int species) {
    double g = 1.0;
    if (o.weighting_has_function) {
        const double u = r / o.weighting_r0;
        switch (o.weighting_function) {
            case 1:
                // Smooth polynomial switch from 1 at the centre to 0 at r0.
                g = r <= o.weighting_r0
                        ? o.weighting_c * std::pow(1.0 + 2.0 * (u * u * u) - 3.0 * (u * u), o.weighting_m)
                        : 0.0;
                break;
            case 2:
                g = o.weighting_c / (o.weighting_d + std::pow(u, o.weighting_m));
                break;
            case 3:
                g = o.weighting_c / (o.weighting_d + std::exp(-u));
                break;
            default:
                throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    if (self && o.weighting_has_w0) g = o.weighting_w0;
    if (!o.species_weights.empty()) g *= o.species_weights[species];
    return g;
}

// Species of each neighbour entry of the centre, and the gathered order: grouped by channel
// (stable counting sort) when every species has its own channel, list order otherwise.
void gather_entries(const SoapContext& ctx, std::int64_t begin, std::int64_t count, SoapWorkspace& ws) {
    const SoapOptions& o = ctx.options;
    const SoapTables& t = ctx.tables;
    const NeighborList& list = ctx.list;
    grow(ws.order, static_cast<std::size_t>(count));
    grow(ws.entry_species, static_cast<std::size_t>(count));
    const int s_count = t.n_species;
    ws.channel_start.assign(static_cast<std::size_t>(t.channels) + 1, 0);
    for (std::int64_t e = 0; e < count; ++e) {
        ws.entry_species[e] = ctx.channels[list.neighbors[begin + e]];
    }
    const bool grouped = !(o.compression == 1 || s_count == 1);
    if (grouped) {
        for (std::int64_t e = 0; e < count; ++e) ++ws.channel_start[ws.entry_species[e] + 1];
        for (int c = 0; c < t.channels; ++c) ws.channel_start[c + 1] += ws.channel_start[c];
        ws.channel_cursor.assign(ws.channel_start.begin(), ws.channel_start.end() - 1);
        for (std::int64_t e = 0; e < count; ++e) ws.order[ws.channel_cursor[ws.entry_species[e]]++] = e;
    } else {
        for (std::int64_t e = 0; e < count; ++e) ws.order[e] = e;
        ws.channel_start[1] = count;
    }
}

// The centre atom itself, unshifted (its own periodic images are ordinary neighbours).
bool is_self_entry(const NeighborList& list, std::int64_t p, std::int64_t atom) {
    const std::int32_t* sh = &list.shifts[3 * p];
    return list.neighbors[p] == atom && sh[0] == 0 && sh[1] == 0 && sh[2] == 0;
}

// Gaussian-type basis: per channel, Q[lm][n'] = sum_j g_j R_ln'(r_j) Y_lm(r_j) over the gathered
// neighbours, then c[lm][n] = sum_n' pi sqrt(pi) beta[l][n][n'] Q[lm][n'].
VELTRANE_VECTOR_CLONES
void expand_gto_channels(const SoapContext& ctx, std::int64_t atom, std::int64_t begin, SoapWorkspace& ws) {
    const SoapOptions& o = ctx.options;
    const SoapTables& t = ctx.tables;
    const NeighborList& list = ctx.list;
    const int n = t.n_max;
    const int lm_count = t.lm_count;
    double* y = ws.harmonics.data();
    auto is_self = [&](std::int64_t p) { return is_self_entry(list, p, atom); };
    const std::size_t width = static_cast<std::size_t>(t.l_max + 1) * n;
    grow(ws.radial, width);
    grow(ws.exp_scratch, t.gto_b_unique.size());
    grow(ws.scaled, chunk * width);
    grow(ws.projection, static_cast<std::size_t>(lm_count) * n);
    ws.gto_memo.retag(0, t.identity, width);
    double* q = ws.projection.data();
    double* a = ws.scaled.data();
    for (int c = 0; c < t.channels; ++c) {
        const std::int64_t lo = ws.channel_start[c], hi = ws.channel_start[c + 1];
        if (lo == hi) continue;
        std::fill(q, q + static_cast<std::size_t>(lm_count) * n, 0.0);
        // Neighbours in chunks of `chunk`: each Q entry is loaded and stored once per chunk
        // while its terms are still added one neighbour after another, in gathered order.
        for (std::int64_t idx = lo; idx < hi; idx += chunk) {
            const int m = static_cast<int>(std::min<std::int64_t>(chunk, hi - idx));
            for (int b = 0; b < m; ++b) {
                const std::int64_t e = ws.order[idx + b];
                const std::int64_t p = begin + e;
                const double* v = &list.vectors[3 * p];
                const double r2 = list.distances_squared[p];
                const double g = neighbour_weight(o, std::sqrt(r2), is_self(p), ws.entry_species[e]);
                const double* radial = ws.gto_memo.lookup(bits_of(r2), ws.radial.data(), [&](double* row) {
                    gto_radial(t, r2, row, ws.exp_scratch.data());
                });
                ws.evaluator.evaluate(v[0], v[1], v[2], y + b * lm_count);
                double* ab = a + b * width;  // copied now: a later insert may move the memo
                for (std::size_t i = 0; i < width; ++i) ab[i] = g * radial[i];
            }
            // Q[lm][n'] += g R_ln'(r) Y_lm
            for (int lm = 0; lm < lm_count; ++lm) {
                const std::size_t shift = static_cast<std::size_t>(t.degree_of[lm]) * n;
                double* ql = q + static_cast<std::size_t>(lm) * n;
                if (m == chunk) {
                    const double y0 = y[lm], y1 = y[lm_count + lm], y2 = y[2 * lm_count + lm],
                                 y3 = y[3 * lm_count + lm];
                    const double *a0 = a + shift, *a1 = a0 + width, *a2 = a1 + width, *a3 = a2 + width;
                    for (int k = 0; k < n; ++k) {
                        double sum = ql[k];
                        sum += a0[k] * y0;
                        sum += a1[k] * y1;
                        sum += a2[k] * y2;
                        sum += a3[k] * y3;
                        ql[k] = sum;
                    }
                } else {
                    for (int b = 0; b < m; ++b) {
                        const double yb = y[b * lm_count + lm];
                        const double* ab = a + b * width + shift;
                        for (int k = 0; k < n; ++k) ql[k] += ab[k] * yb;
                    }
                }
            }
        }
        // c[lm][n] = sum_n' pi sqrt(pi) beta[l][n][n'] Q[lm][n'], n' ascending.
        double* cc = ws.coefficients.data() + static_cast<std::size_t>(c) * lm_count * n;
        for (int lm = 0; lm < lm_count; ++lm) {
            const int l = t.degree_of[lm];
            const double* ql = q + static_cast<std::size_t>(lm) * n;
            double* out = cc + static_cast<std::size_t>(lm) * n;
            // n' outer, n inner (vectorised): each c[lm][n] still adds its terms in
            // ascending n'.
            for (int kp = 0; kp < n; ++kp) {
                const double* beta = &t.scaled_betas_t[(static_cast<std::size_t>(l) * n + kp) * n];
                const double qk = ql[kp];
                for (int k = 0; k < n; ++k) out[k] += beta[k] * qk;
            }
        }
    }
}

// Polynomial basis on a quadrature grid: per channel, H[lm][k] = sum_j 4 pi g_j r_j^-l Y_lm I_l(r_k,
// r_j) over the gathered neighbours, then c[lm][n] = sum_k T[k][n] H[lm][k].
VELTRANE_VECTOR_CLONES
void expand_grid_channels(const SoapContext& ctx, std::int64_t atom, std::int64_t begin, SoapWorkspace& ws) {
    const SoapOptions& o = ctx.options;
    const SoapTables& t = ctx.tables;
    const NeighborList& list = ctx.list;
    const int n = t.n_max;
    const int lm_count = t.lm_count;
    double* y = ws.harmonics.data();
    auto is_self = [&](std::int64_t p) { return is_self_entry(list, p, atom); };
    const int g_size = t.grid_size;
    const std::size_t width = static_cast<std::size_t>(t.l_max + 1) * g_size;
    grow(ws.radial, chunk * width);
    grow(ws.scaled, static_cast<std::size_t>(chunk) * lm_count);
    grow(ws.projection, static_cast<std::size_t>(lm_count) * g_size);
    grow(ws.dot, static_cast<std::size_t>(n));
    grow(ws.grid_factor, static_cast<std::size_t>(g_size));
    ws.grid_memo.retag(1, t.identity, width);
    double* h = ws.projection.data();
    double* bessel = ws.radial.data();
    double* amplitude = ws.scaled.data();
    for (int c = 0; c < t.channels; ++c) {
        const std::int64_t lo = ws.channel_start[c], hi = ws.channel_start[c + 1];
        if (lo == hi) continue;
        std::fill(h, h + static_cast<std::size_t>(lm_count) * g_size, 0.0);
        for (std::int64_t idx = lo; idx < hi; idx += chunk) {
            const int m = static_cast<int>(std::min<std::int64_t>(chunk, hi - idx));
            for (int b = 0; b < m; ++b) {
                const std::int64_t e = ws.order[idx + b];
                const std::int64_t p = begin + e;
                const double* v = &list.vectors[3 * p];
                const double r = std::sqrt(list.distances_squared[p]);
                const double g = neighbour_weight(o, r, is_self(p), ws.entry_species[e]);
                double* ib = bessel + b * width;  // copied: a later insert may move the memo
                const double* stored = ws.grid_memo.lookup(bits_of(r), ib, [&](double* row) {
                    grid_radial(t, r, row, ws.grid_factor.data());
                });
                if (stored != ib) std::copy(stored, stored + width, ib);
                double* yb = y + b * lm_count;
                ws.evaluator.evaluate(v[0], v[1], v[2], yb);
                // amplitude 4 pi g r^-l Y_lm; at the centre only l = 0 (the other Y_lm and
                // I_l vanish there).
                const bool centre = r <= 1e-14;
                const double inv_r = centre ? 0.0 : 1.0 / r;
                const double four_pi_g = SoapTables::four_pi * g;
                double inv_r_l = 1.0;
                double* amp = amplitude + b * lm_count;
                for (int l = 0; l <= t.l_max; ++l) {
                    if (l > 0) inv_r_l *= inv_r;
                    const double pre = four_pi_g * inv_r_l;
                    for (int lm = l * l; lm < (l + 1) * (l + 1); ++lm) amp[lm] = pre * yb[lm];
                }
            }
            // H[lm][k] += 4 pi g r^-l Y_lm I_l(r_k, r), neighbours in gathered order.
            for (int lm = 0; lm < lm_count; ++lm) {
                const std::size_t shift = static_cast<std::size_t>(t.degree_of[lm]) * g_size;
                double* hl = h + static_cast<std::size_t>(lm) * g_size;
                if (m == chunk) {
                    const double a0 = amplitude[lm], a1 = amplitude[lm_count + lm],
                                 a2 = amplitude[2 * lm_count + lm], a3 = amplitude[3 * lm_count + lm];
                    const double *i0 = bessel + shift, *i1 = i0 + width, *i2 = i1 + width, *i3 = i2 + width;
                    for (int k = 0; k < g_size; ++k) {
                        double sum = hl[k];
                        sum += a0 * i0[k];
                        sum += a1 * i1[k];
                        sum += a2 * i2[k];
                        sum += a3 * i3[k];
                        hl[k] = sum;
                    }
                } else {
                    for (int b = 0; b < m; ++b) {
                        const double ab = amplitude[b * lm_count + lm];
                        const double* ib = bessel + b * width + shift;
                        for (int k = 0; k < g_size; ++k) hl[k] += ab * ib[k];
                    }
                }
            }
        }
        // c[lm][n] = sum_k T[k][n] H[lm][k], k ascending.
        double* cc = ws.coefficients.data() + static_cast<std::size_t>(c) * lm_count * n;
        double* acc = ws.dot.data();
        for (int lm = 0; lm < lm_count; ++lm) {
            std::fill(acc, acc + n, 0.0);
            const double* hl = h + static_cast<std::size_t>(lm) * g_size;
            for (int k = 0; k < g_size; ++k) {
                const double hk = hl[k];
                const double* tk = &t.quadrature[static_cast<std::size_t>(k) * n];
                for (int i = 0; i < n; ++i) acc[i] += tk[i] * hk;
            }
            std::copy(acc, acc + n, cc + static_cast<std::size_t>(lm) * n);
        }
    }
}

}  // namespace

void soap_expand_atom(const SoapContext& ctx, std::int64_t atom, SoapWorkspace& ws) {
    const SoapTables& t = ctx.tables;
    const NeighborList& list = ctx.list;
    const std::int64_t begin = list.offsets[atom];
    gather_entries(ctx, begin, list.offsets[atom + 1] - begin, ws);
    grow(ws.harmonics, static_cast<std::size_t>(chunk) * t.lm_count);
    if (ws.evaluator.l_max() != t.l_max) ws.evaluator = t.harmonics;
    const std::size_t coeff_size = static_cast<std::size_t>(t.channels) * t.lm_count * t.n_max;
    grow(ws.coefficients, coeff_size);
    std::fill(ws.coefficients.begin(), ws.coefficients.begin() + coeff_size, 0.0);
    if (ctx.options.radial_basis == 0) {
        expand_gto_channels(ctx, atom, begin, ws);
    } else {
        expand_grid_channels(ctx, atom, begin, ws);
    }
}

namespace {

// row[n'] = Pi_l sum_m a[lm][n] b[lm][n'] for n' in [from, N), m over the 2l+1 orders in stored
// order. Vectorised across n' so that each sum keeps its order over m.
inline double* pair_block(const double* a, const double* b, int l, int n_index, int from, int n,
                          double prefactor, double* dot, double* row) {
    std::fill(dot + from, dot + n, 0.0);
    for (int lm = l * l; lm < (l + 1) * (l + 1); ++lm) {
        const double an = a[static_cast<std::size_t>(lm) * n + n_index];
        const double* bl = b + static_cast<std::size_t>(lm) * n;
        for (int k = from; k < n; ++k) dot[k] += an * bl[k];
    }
    for (int k = from; k < n; ++k) *row++ = prefactor * dot[k];
    return row;
}

}  // namespace

VELTRANE_VECTOR_CLONES
void soap_power_spectrum(const SoapContext& ctx, const double* coefficients, double* row,
                         SoapWorkspace& ws) {
    const SoapTables& t = ctx.tables;
    const int n = t.n_max;
    const int lmax = t.l_max;
    const std::size_t block = static_cast<std::size_t>(t.lm_count) * n;
    grow(ws.dot, static_cast<std::size_t>(n));
    double* dot = ws.dot.data();
    double* out = row;
    auto channel = [&](int c) { return coefficients + static_cast<std::size_t>(c) * block; };
    switch (ctx.options.compression) {
        case 1:
            for (int l = 0; l <= lmax; ++l) {
                for (int k = 0; k < n; ++k) {
                    out = pair_block(channel(0), channel(0), l, k, k, n, t.power_prefactor[l], dot, out);
                }
            }
            break;
        case 2: {
            grow(ws.summed, block);
            double* sum = ws.summed.data();
            std::fill(sum, sum + block, 0.0);
            for (int c = 0; c < t.channels; ++c) {
                const double* cz = channel(c);
                for (std::size_t i = 0; i < block; ++i) sum[i] += cz[i];
            }
            for (int z = 0; z < t.channels; ++z) {
                for (int l = 0; l <= lmax; ++l) {
                    for (int k = 0; k < n; ++k) {
                        out = pair_block(channel(z), sum, l, k, 0, n, t.power_prefactor[l], dot, out);
                    }
                }
            }
            break;
        }
        case 3:
            for (int z = 0; z < t.channels; ++z) {
                for (int l = 0; l <= lmax; ++l) {
                    for (int k = 0; k < n; ++k) {
                        out = pair_block(channel(z), channel(z), l, k, k, n, t.power_prefactor[l], dot, out);
                    }
                }
            }
            break;
        default:
            for (int z1 = 0; z1 < t.channels; ++z1) {
                for (int z2 = z1; z2 < t.channels; ++z2) {
                    for (int l = 0; l <= lmax; ++l) {
                        for (int k = 0; k < n; ++k) {
                            out = pair_block(channel(z1), channel(z2), l, k, z1 == z2 ? k : 0, n,
                                             t.power_prefactor[l], dot, out);
                        }
                    }
                }
            }
            break;
    }
    if (out - row != t.feature_count) {
        throw std::logic_error("internal SOAP feature layout mismatch");
    }
}

void soap_compute_structure(const SoapContext& ctx, double* out, CallControl& call, SoapMode mode) {
    const SoapTables& tables = ctx.tables;
    const SoapOptions& options = ctx.options;
    SoapWorkspace fresh;
    SoapWorkspace& ws = mode == SoapMode::one_structure ? fresh : soap_thread_workspace();
    // Radial values are memoised for both bases in every layout: the memo returns exactly the
    // values a direct evaluation gives, pays off wherever distances repeat (crystals), and
    // switches itself off for structures where they do not.
    ws.gto_memo.begin_structure();
    ws.grid_memo.begin_structure();
    const std::int64_t features = tables.feature_count;
    const std::size_t coeff_size = static_cast<std::size_t>(tables.channels) * tables.lm_count * tables.n_max;
    const std::int64_t n_atoms = ctx.view.n_atoms;
    const bool one = mode == SoapMode::one_structure;

    if (options.inner_average) {
        ws.accumulator.assign(coeff_size, 0.0);
        double* acc = ws.accumulator.data();
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            if (call.stop_requested()) return;
            soap_expand_atom(ctx, i, ws);
            const double* c = ws.coefficients.data();
            for (std::size_t k = 0; k < coeff_size; ++k) acc[k] += c[k];
        }
        if (n_atoms > 0) {
            const double scale = 1.0 / static_cast<double>(n_atoms);
            for (std::size_t k = 0; k < coeff_size; ++k) acc[k] *= scale;
        }
        soap_power_spectrum(ctx, acc, out, ws);
    } else if (options.outer_average) {
        ws.accumulator.assign(static_cast<std::size_t>(features), 0.0);
        grow(ws.spectrum, static_cast<std::size_t>(features));
        double* acc = ws.accumulator.data();
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            if (call.stop_requested()) return;
            soap_expand_atom(ctx, i, ws);
            soap_power_spectrum(ctx, ws.coefficients.data(), ws.spectrum.data(), ws);
            const double* p = ws.spectrum.data();
            for (std::int64_t k = 0; k < features; ++k) acc[k] += p[k];
        }
        if (n_atoms > 0) {
            if (one) {
                const double count = static_cast<double>(n_atoms);
                for (std::int64_t k = 0; k < features; ++k) out[k] = acc[k] / count;
            } else {
                const double scale = 1.0 / static_cast<double>(n_atoms);
                for (std::int64_t k = 0; k < features; ++k) out[k] = acc[k] * scale;
            }
        }
    } else {
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            if (call.stop_requested()) return;
            soap_expand_atom(ctx, i, ws);
            soap_power_spectrum(ctx, ws.coefficients.data(), out + i * features, ws);
        }
    }
}

}  // namespace veltrane::soap
