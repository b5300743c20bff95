/*
 * Builds the compression map once from validated options, then turns one atom's finished
 * coefficients into a compressed, unit-length row and gives that row's unscaled derivative with
 * respect to one neighbour's vector. All three walk the raw pairs n <= m in the same row-by-row
 * order, so a running pair counter indexes pair_start consistently. An identity map writes raw
 * entry pair * (L+1) + l directly. Any other map scatters each pair's L+1 values into one or two
 * weighted blocks.
 */
#include "descriptors/soap_turbo/soap_turbo_power_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace veltrane::soap_turbo {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtHalf = 0.7071067811865475;
constexpr double kFourPi = 12.566370614359172;

}  // namespace

CompressionMap build_compression_map(const SoapTurboOptions& o) {
    CompressionMap map;
    const std::string c = normalize_compression(o.compression);
    std::int64_t total = 0;
    // first marks the first radial function of each species; alpha_max {3, 2} gives total 5 with
    // first set at 0 and 3.
    std::vector<bool> first;
    for (const std::int32_t a : o.alpha_max) {
        first.resize(static_cast<std::size_t>(total + a), false);
        first[static_cast<std::size_t>(total)] = true;
        total += a;
    }
    // With total 5 this is 15 raw pairs, the feature count over L+1 without compression.
    const std::int64_t pairs = total * (total + 1) / 2;
    if (c.empty()) {
        map.blocks = pairs;
        return map;
    }
    map.identity = false;
    // pair_start gets one entry per pair plus a closing one, so the targets of pair q are always
    // [pair_start[q], pair_start[q+1]).
    map.pair_start.reserve(static_cast<std::size_t>(pairs + 1));
    auto add = [&](std::int64_t block, double weight) {
        map.target_block.push_back(block);
        map.target_weight.push_back(weight);
    };
    if (c == "trivial") {
        // Keep the pairs that involve the first function of some species.
        for (std::int64_t n = 0; n < total; ++n) {
            for (std::int64_t m = n; m < total; ++m) {
                map.pair_start.push_back(static_cast<std::int64_t>(map.target_block.size()));
                // Blocks are numbered in pair order; for alpha_max {3, 2} the kept pairs are 5
                // from n = 0, (1,3), (2,3), (3,3) and (3,4): 9 blocks, matching the closed form of
                // soap_turbo_feature_count.
                if (first[n] || first[m]) add(map.blocks++, 1.0);
            }
        }
        map.pair_start.push_back(static_cast<std::int64_t>(map.target_block.size()));
        return map;
    }
    // x_y: x picks how radial functions are told apart (0 none, 1/2 each one), y how species
    // are (0 none, 1/2 each one); 2 keeps the full symmetric table of the resulting codes,
    // 1 a rectangular table of left codes against right codes.
    const int x = c[0] - '0';
    const int y = c[2] - '0';
    const std::int64_t big_a = o.alpha_max[0];
    const std::int64_t big_s = static_cast<std::int64_t>(o.alpha_max.size());
    const std::int64_t a = x == 0 ? 1 : big_a;
    const std::int64_t b = y == 0 ? 1 : big_s;
    const std::int64_t h = x == 2 ? big_a : 1;
    const std::int64_t g = y == 2 ? big_s : 1;
    // Radial index within its species, reduced mod a (0 when x = 0), plus a times the species
    // index; with alpha_max 3, two species and x_y = 1_2, function 4 (radial 1, species 1) gets
    // code 1 + 3 * 1 = 4.
    auto left = [&](std::int64_t n) { return (n % big_a) % a + a * ((n / big_a) % b); };
    // Right codes keep the radial index only when x = 2 and the species only when y = 2; otherwise
    // that part collapses to 0.
    auto right = [&](std::int64_t n) { return (n % big_a) % h + h * ((n / big_a) % g); };
    const bool symmetric = x != 1 && y != 1;
    const std::int64_t codes = a * b;
    // Symmetric recipes use the upper triangle of codes x codes; rectangular ones use every left
    // code against every right code.
    map.blocks = symmetric ? codes * (codes + 1) / 2 : codes * h * g;
    // Position of (u, v), u <= v, in the row-by-row upper triangle; with 3 codes, (1, 2) maps to 1
    // * 6 / 2 + 1 = 4.
    auto upper_pair = [&](std::int64_t u, std::int64_t v) { return u * (2 * codes + 1 - u) / 2 + (v - u); };
    for (std::int64_t n = 0; n < total; ++n) {
        for (std::int64_t m = n; m < total; ++m) {
            map.pair_start.push_back(static_cast<std::int64_t>(map.target_block.size()));
            if (symmetric) {
                const std::int64_t ln = left(n), lm = left(m);
                // The row already scales off-diagonal pairs by sqrt 2, so an off-diagonal pair
                // landing on a diagonal code block enters with weight 2 and one on an off-diagonal
                // block with sqrt 2.
                const double weight = n == m ? 1.0 : (ln == lm ? kSqrt2 : 1.0);
                add(upper_pair(std::min(ln, lm), std::max(ln, lm)), weight);
                continue;
            }
            const std::int64_t forward = left(n) * (h * g) + right(m);
            if (n == m) {
                add(forward, 1.0);
                continue;
            }
            // The mirrored pair (m, n) is not in the upper triangle; its block comes from swapping
            // the roles of n and m.
            const std::int64_t backward = left(m) * (h * g) + right(n);
            if (forward == backward) {
                // When both directions hit one block it takes the whole weight; otherwise
                // sqrt(1/2) goes to each, keeping the squared contribution the same.
                add(forward, kSqrt2);
            } else {
                add(forward, kSqrtHalf);
                add(backward, kSqrtHalf);
            }
        }
    }
    map.pair_start.push_back(static_cast<std::int64_t>(map.target_block.size()));
    return map;
}

double power_spectrum_row(const Coefficients& c, std::int64_t total, std::int32_t l_max, const CompressionMap& map,
                          double* row, std::int64_t feature_count) {
    const std::int64_t lw = l_max + 1;
    const std::int64_t lmc = c.lm_count;
    // Compressed blocks accumulate, so they start from zero; the identity path overwrites every
    // entry, one L+1 slice per pair.
    if (!map.identity) std::fill(row, row + feature_count, 0.0);
    // Room for degrees 0 .. 20, the l_max range that validation accepts.
    double p[21];
    std::int64_t pair = 0;
    for (std::int64_t n = 0; n < total; ++n) {
        const double* re_n = c.re.data() + n * lmc;
        const double* im_n = c.im.data() + n * lmc;
        for (std::int64_t m = n; m < total; ++m, ++pair) {
            // Pairs with no target, as trivial compression drops them, are skipped before any
            // arithmetic.
            if (!map.identity && map.pair_start[pair] == map.pair_start[pair + 1]) continue;
            const double* re_m = c.re.data() + m * lmc;
            const double* im_m = c.im.data() + m * lmc;
            // Re(c_n conj c_m) summed over -l <= m <= l; the negative orders mirror the
            // positive ones (real density), hence m = 0 once and m > 0 twice.
            const double w = n == m ? 1.0 : kSqrt2;
            for (std::int64_t l = 0; l < lw; ++l) {
                // Coefficients store orders 0 .. l of each degree consecutively, so degree l
                // starts at l(l+1)/2; degree 2 starts at 3.
                const std::int64_t l0 = l * (l + 1) / 2;
                double sum = 0.0;
                for (std::int64_t k = 1; k <= l; ++k) sum += re_n[l0 + k] * re_m[l0 + k] + im_n[l0 + k] * im_m[l0 + k];
                p[l] = w * ((re_n[l0] * re_m[l0] + im_n[l0] * im_m[l0]) + 2.0 * sum);
            }
            if (map.identity) {
                std::copy(p, p + lw, row + pair * lw);
                continue;
            }
            for (std::int64_t t = map.pair_start[pair]; t < map.pair_start[pair + 1]; ++t) {
                double* out = row + map.target_block[t] * lw;
                const double weight = map.target_weight[t];
                for (std::int64_t l = 0; l < lw; ++l) out[l] += weight * p[l];
            }
        }
    }
    double squares = 0.0;
    for (std::int64_t k = 0; k < feature_count; ++k) squares += row[k] * row[k];
    const double norm = std::sqrt(squares);
    if (!std::isfinite(norm)) throw std::overflow_error("SOAPTurbo features overflow double precision");
    // A row with norm below 1e-5 is kept as computed and reported with 0, so callers can tell it
    // was not scaled.
    if (norm >= 1e-5) {
        for (std::int64_t k = 0; k < feature_count; ++k) row[k] = row[k] / norm;
        return norm;
    }
    return 0.0;
}

void power_spectrum_pair_derivative(const Coefficients& c, std::int64_t total, std::int32_t l_max,
                                    const CompressionMap& map, std::int64_t first, std::int32_t count,
                                    std::int64_t widest, const double* record, const double* u,
                                    std::vector<double>& scratch, double* d, std::int64_t feature_count) {
    const std::int64_t lw = l_max + 1;
    const std::int64_t lmc = c.lm_count;
    // Record layout: widest radial values, widest radial derivatives, A (real then imaginary, lmc
    // each), then dA real and imaginary, each three direction-major lmc blocks.
    const double* radial = record;
    const double* d_radial = record + widest;
    const double* a_re = record + 2 * widest;
    const double* a_im = a_re + lmc;
    const double* d_re = a_im + lmc;
    const double* d_im = d_re + 3 * lmc;
    // s[t][n'][l] = sum over orders (m = 0 once, m > 0 twice) of Re(f_m conj c_n'm), for
    // f = A (t = 0) and f = dA/dv_c (t = 1 + c).
    scratch.resize(static_cast<std::size_t>(4 * total * lw));
    double* sums = scratch.data();
    for (std::int64_t n = 0; n < total; ++n) {
        const double* re = c.re.data() + n * lmc;
        const double* im = c.im.data() + n * lmc;
        for (int t = 0; t < 4; ++t) {
            const double* f_re = t == 0 ? a_re : d_re + (t - 1) * lmc;
            const double* f_im = t == 0 ? a_im : d_im + (t - 1) * lmc;
            double* out = sums + (t * total + n) * lw;
            for (std::int64_t l = 0; l < lw; ++l) {
                const std::int64_t l0 = l * (l + 1) / 2;
                double sum = 0.0;
                for (std::int64_t k = 1; k <= l; ++k) sum += f_re[l0 + k] * re[l0 + k] + f_im[l0 + k] * im[l0 + k];
                out[l] = (f_re[l0] * re[l0] + f_im[l0] * im[l0]) + 2.0 * sum;
            }
        }
    }
    // The neighbour adds 4 pi R_i A to c[first + i], so the derivative of Re(c_n conj c_m)
    // summed over orders gains X_c[i][m] = 4 pi (R_i' u_c s[0][m] + R_i s[1 + c][m]) from
    // n = first + i, and the mirror term from m = first + i.
    std::fill(d, d + 3 * feature_count, 0.0);
    const std::int64_t last = first + count;
    // Three directions of up to 21 degrees, matching the limit of the row buffer.
    double dp[3 * 21];
    // Adds X_c[i][m][l] for every direction c and degree l to dp.
    auto add_x = [&](std::int64_t i, std::int64_t m) {
        const double* s0 = sums + m * lw;
        for (int dir = 0; dir < 3; ++dir) {
            // Chain rule through the distance: d|v|/dv_dir is u_dir, so R' enters scaled by the
            // unit vector.
            const double a = kFourPi * d_radial[i] * u[dir];
            const double b = kFourPi * radial[i];
            const double* sd = sums + ((1 + dir) * total + m) * lw;
            double* out = dp + dir * lw;
            for (std::int64_t l = 0; l < lw; ++l) out[l] += a * s0[l] + b * sd[l];
        }
    };
    std::int64_t pair = 0;
    for (std::int64_t n = 0; n < total; ++n) {
        const bool in_n = n >= first && n < last;
        for (std::int64_t m = n; m < total; ++m, ++pair) {
            const bool in_m = m >= first && m < last;
            // Only pairs that touch the neighbour's functions first .. last - 1 depend on its
            // vector.
            if (!in_n && !in_m) continue;
            if (!map.identity && map.pair_start[pair] == map.pair_start[pair + 1]) continue;
            std::fill(dp, dp + 3 * lw, 0.0);
            if (in_n) add_x(n - first, m);
            // For n = m inside the range both calls run, giving the factor 2 of the product rule
            // for a square.
            if (in_m) add_x(m - first, n);
            // The same sqrt 2 off-diagonal factor as the row, so the derivative matches the
            // unscaled row entry by entry.
            const double w = n == m ? 1.0 : kSqrt2;
            for (int dir = 0; dir < 3; ++dir) {
                double* target = d + dir * feature_count;
                const double* src = dp + dir * lw;
                if (map.identity) {
                    double* out = target + pair * lw;
                    // The identity path assigns; compressed blocks add, which needs the earlier
                    // zero fill of d.
                    for (std::int64_t l = 0; l < lw; ++l) out[l] = w * src[l];
                    continue;
                }
                for (std::int64_t t = map.pair_start[pair]; t < map.pair_start[pair + 1]; ++t) {
                    double* out = target + map.target_block[t] * lw;
                    const double weight = map.target_weight[t];
                    for (std::int64_t l = 0; l < lw; ++l) out[l] += weight * (w * src[l]);
                }
            }
        }
    }
}

}  // namespace veltrane::soap_turbo
