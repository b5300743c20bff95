#include "numerics/constants.hpp"
#include "descriptors/pyxtal/bispectrum.hpp"
#include "numerics/log_gamma.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "frame/row_gradients.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::pyxtal {

namespace {

constexpr double kFourPi = 12.566370614359172;
const char* const kTooLarge = "PyXtal feature count is too large";
// Beyond this 2j_max a single row would hold more than 10^10 values; counting such lists is
// refused instead of looping for minutes before an allocation that cannot succeed.
constexpr std::int64_t kLargestTwoJMax = 4096;

double factorial(int n) { return std::tgamma(n + 1.0); }

// Entries of block x (column stride x + 1, mb outer) that the folded half-matrix uses: the
// columns mb < x/2 whole, and for even x the middle column down to its centre.
std::size_t half_count(int x) {
    const std::size_t n = static_cast<std::size_t>(x) + 1;
    return static_cast<std::size_t>((x + 1) / 2) * n + (x % 2 == 0 ? static_cast<std::size_t>(x / 2) + 1 : 0);
}

// Keeps a triple (j1, j2, j) of the general enumeration.
bool keep_triple(int j1, int j2, int j, std::int32_t diagonal, bool snap) {
    if (!snap) return j >= j1;
    if (diagonal == 1) return j1 == j2;
    if (diagonal == 3) return j >= j1;
    return true;
}

// Racah's sum in logarithms, for orders whose factorials overflow a double.
double clebsch_gordan_log(int j1, int j2, int j, int a, int b, int c) {
    const auto lf = [](int n) { return log_gamma(n + 1.0); };
    const double half_log_prefactor =
        0.5 * (lf((j1 + j2 - j) / 2) + lf((j1 - j2 + j) / 2) + lf((-j1 + j2 + j) / 2) - lf((j1 + j2 + j) / 2 + 1) +
               lf((j1 + a) / 2) + lf((j1 - a) / 2) + lf((j2 + b) / 2) + lf((j2 - b) / 2) + lf((j + c) / 2) +
               lf((j - c) / 2) + std::log(j + 1.0));
    const int z_min = std::max({0, -(j - j2 + a) / 2, -(j - j1 - b) / 2});
    const int z_max = std::min({(j1 + j2 - j) / 2, (j1 - a) / 2, (j2 + b) / 2});
    double sum = 0.0;
    for (int z = z_min; z <= z_max; ++z) {
        const double log_den = lf(z) + lf((j1 + j2 - j) / 2 - z) + lf((j1 - a) / 2 - z) + lf((j2 + b) / 2 - z) +
                               lf((j - j2 + a) / 2 + z) + lf((j - j1 - b) / 2 + z);
        const double term = std::exp(half_log_prefactor - log_den);
        sum += (z % 2 == 0) ? term : -term;
    }
    return sum;
}

}  // namespace

std::vector<BispectrumTriple> bispectrum_triples(std::int64_t two_j_max, std::int32_t diagonal, bool snap) {
    std::vector<BispectrumTriple> triples;
    if (two_j_max < 0) return triples;
    const int big_j = static_cast<int>(std::min(two_j_max, kLargestTwoJMax));
    if (snap && diagonal == 2) {
        for (int i = 0; i <= big_j; ++i) triples.push_back({i, i, i});
        return triples;
    }
    for (int j1 = 0; j1 <= big_j; ++j1) {
        for (int j2 = 0; j2 <= j1; ++j2) {
            for (int j = j1 - j2; j <= std::min(big_j, j1 + j2); j += 2) {
                if (keep_triple(j1, j2, j, diagonal, snap)) triples.push_back({j1, j2, j});
            }
        }
    }
    return triples;
}

namespace {

// Visits every (j1, j2) of the general enumeration with the number of its kept j (at least 1),
// without building the list: the values j = j1−j2, j1−j2+2, …, min(J, j1+j2) form an arithmetic
// run, and the rule j ≥ j1 only moves its first value.
template <class Visit>
void for_each_coupled_pair(std::int64_t big_j, std::int32_t diagonal, bool snap, Visit&& visit) {
    for (std::int64_t j1 = 0; j1 <= big_j; ++j1) {
        for (std::int64_t j2 = 0; j2 <= j1; ++j2) {
            if (snap && diagonal == 1 && j2 != j1) continue;
            const std::int64_t low = j1 - j2;
            const std::int64_t high = std::min(big_j, j1 + j2);
            std::int64_t first = low;
            const bool at_least_j1 = !snap || diagonal == 3;
            if (at_least_j1 && first < j1) first = low + 2 * ((j1 - low + 1) / 2);
            if (first <= high) visit(j1, j2, (high - first) / 2 + 1);
        }
    }
}

}  // namespace

std::int64_t bispectrum_triple_count(std::int64_t two_j_max, std::int32_t diagonal, bool snap) {
    if (two_j_max < 0) return 0;
    if (two_j_max > kLargestTwoJMax) throw std::overflow_error(kTooLarge);
    const std::int64_t big_j = two_j_max;
    if (snap && diagonal == 2) return big_j + 1;
    std::int64_t count = 0;
    for_each_coupled_pair(big_j, diagonal, snap, [&](std::int64_t, std::int64_t, std::int64_t kept) {
        count = checked_add<std::int64_t>(count, kept, kTooLarge);
    });
    return count;
}

double bispectrum_table_bytes(std::int64_t two_j_max, std::int32_t diagonal, bool snap) {
    if (two_j_max < 0) return 0.0;
    const double big_j = static_cast<double>(two_j_max);
    // Clebsch–Gordan coefficients: (j1+1)·(j2+1) for every triple with an even j1 + j2 + j. In
    // the general enumeration j ≡ j1 − j2 (mod 2), so every triple is even; of the diagonal
    // triples (i, i, i) only those with an even i.
    double coefficients = 0.0;
    double triples = 0.0;
    if (snap && diagonal == 2) {
        for (std::int64_t i = 0; i <= two_j_max; i += 2) coefficients += static_cast<double>((i + 1) * (i + 1));
        triples = big_j + 1.0;
    } else {
        for_each_coupled_pair(two_j_max, diagonal, snap, [&](std::int64_t j1, std::int64_t j2, std::int64_t kept) {
            coefficients += static_cast<double>(kept) * static_cast<double>(j1 + 1) * static_cast<double>(j2 + 1);
            triples += static_cast<double>(kept);
        });
    }
    // Blocks of U: Σ_j (j+1)², twice (the sum and one neighbour's), and one Z matrix.
    const double blocks = (big_j + 1.0) * (big_j + 2.0) * (2.0 * big_j + 3.0) / 6.0;
    return 8.0 * coefficients + static_cast<double>(sizeof(Complex)) * (2.0 * blocks + (big_j + 1.0) * (big_j + 1.0)) +
           static_cast<double>(sizeof(BispectrumTriple) + 32) * triples;
}

double clebsch_gordan(int j1, int m1, int j2, int m2, int j) {
    if (m1 < 0 || m1 > j1 || m2 < 0 || m2 > j2) return 0.0;
    const int a = 2 * m1 - j1;
    const int b = 2 * m2 - j2;
    if ((j + a + b) % 2 != 0) return 0.0;
    const int m = (j + a + b) / 2;
    if (m < 0 || m > j) return 0.0;
    // Outside the triangle |j1 − j2| ≤ j ≤ j1 + j2 the coupling does not exist.
    if (j > j1 + j2 || j < j1 - j2 || j < j2 - j1) return 0.0;
    const int c = 2 * m - j;
    const double delta = std::sqrt(factorial((j1 + j2 - j) / 2) * factorial((j1 - j2 + j) / 2) *
                                   factorial((-j1 + j2 + j) / 2) / factorial((j1 + j2 + j) / 2 + 1));
    const int z_min = std::max({0, -(j - j2 + a) / 2, -(j - j1 - b) / 2});
    const int z_max = std::min({(j1 + j2 - j) / 2, (j1 - a) / 2, (j2 + b) / 2});
    double sum = 0.0;
    for (int z = z_min; z <= z_max; ++z) {
        const double sign = (z % 2 == 0) ? 1.0 : -1.0;
        sum += sign / (factorial(z) * factorial((j1 + j2 - j) / 2 - z) * factorial((j1 - a) / 2 - z) *
                       factorial((j2 + b) / 2 - z) * factorial((j - j2 + a) / 2 + z) *
                       factorial((j - j1 - b) / 2 + z));
    }
    const double result =
        delta * sum *
        std::sqrt(factorial((j1 + a) / 2) * factorial((j1 - a) / 2) * factorial((j2 + b) / 2) *
                  factorial((j2 - b) / 2) * factorial((j + c) / 2) * factorial((j - c) / 2) * (j + 1));
    // Factorials of orders beyond 170 overflow a double; the same sum in logarithms stays finite.
    if (!std::isfinite(result)) return clebsch_gordan_log(j1, j2, j, a, b, c);
    return result;
}

namespace {

// The recursion in j shared by the values and their derivatives. With Gradients, du holds three
// arrays of `total` entries (d/dv_x, d/dv_y, d/dv_z) and da, db the derivatives of a and b; each
// step is differentiated by the product rule, in the same order as the value it belongs to.
template <bool Gradients>
[[gnu::always_inline]] inline void wigner_u_recursion(Complex a, Complex b, const Complex* da, const Complex* db,
                                                      int two_j_max, Complex* u, Complex* du, std::size_t total) {
    u[0] = {1.0, 0.0};
    if constexpr (Gradients) {
        for (int c = 0; c < 3; ++c) du[c * total] = {0.0, 0.0};
    }
    const Complex a_bar = conj(a);
    const Complex b_bar = conj(b);
    Complex da_bar[3], db_bar[3];
    if constexpr (Gradients) {
        for (int c = 0; c < 3; ++c) {
            da_bar[c] = conj(da[c]);
            db_bar[c] = conj(db[c]);
        }
    }
    std::size_t previous = 0;
    std::size_t block = 1;
    for (int j = 1; j <= two_j_max; ++j) {
        Complex* uj = u + block;
        const Complex* up = u + previous;  // U_{j−1}, (j)×(j), column stride j
        const int n = j + 1;
        for (int mb = 0; 2 * mb <= j; ++mb) {
            uj[mb * n] = {0.0, 0.0};
            if constexpr (Gradients) {
                for (int c = 0; c < 3; ++c) du[c * total + block + mb * n] = {0.0, 0.0};
            }
            for (int ma = 0; ma < j; ++ma) {
                const Complex prev = up[mb * j + ma];
                const double down_factor = std::sqrt(static_cast<double>(j - ma) / (j - mb));
                const Complex down = down_factor * a_bar;
                uj[mb * n + ma] += down * prev;
                const double across_factor = -std::sqrt(static_cast<double>(ma + 1) / (j - mb));
                const Complex across = across_factor * b_bar;
                uj[mb * n + ma + 1] = across * prev;
                if constexpr (Gradients) {
                    // Product rule on both updates (values read into locals first: the arrays
                    // could alias as far as the compiler knows).
                    Complex dprev[3];
                    for (int c = 0; c < 3; ++c) dprev[c] = du[c * total + previous + mb * j + ma];
                    for (int c = 0; c < 3; ++c) {
                        Complex* dj = du + c * total + block + mb * n;
                        Complex sum = down * dprev[c];
                        sum += (down_factor * da_bar[c]) * prev;
                        dj[ma] += sum;
                        Complex next = across * dprev[c];
                        next += (across_factor * db_bar[c]) * prev;
                        dj[ma + 1] = next;
                    }
                }
            }
        }
        // U_j[j−ma][j−mb] = (−1)^(ma−mb)·conj(U_j[ma][mb]) fills the columns mb > j/2 (and the
        // same for each derivative: the relation is real-linear).
        for (int mb = 0; 2 * mb <= j; ++mb) {
            for (int ma = 0; ma <= j; ++ma) {
                const Complex v = uj[mb * n + ma];
                uj[(j - mb) * n + (j - ma)] = ((ma - mb) % 2 == 0) ? Complex{v.re, -v.im} : Complex{-v.re, v.im};
                if constexpr (Gradients) {
                    for (int c = 0; c < 3; ++c) {
                        Complex* dj = du + c * total + block;
                        const Complex dv = dj[mb * n + ma];
                        dj[(j - mb) * n + (j - ma)] =
                            ((ma - mb) % 2 == 0) ? Complex{dv.re, -dv.im} : Complex{-dv.re, dv.im};
                    }
                }
            }
        }
        previous = block;
        block += static_cast<std::size_t>(n) * n;
    }
}

}  // namespace

void wigner_u_matrices(Complex a, Complex b, int two_j_max, Complex* u) {
    wigner_u_recursion<false>(a, b, nullptr, nullptr, two_j_max, u, nullptr, 0);
}

void wigner_u_matrices_with_gradient(Complex a, Complex b, const Complex* da, const Complex* db, int two_j_max,
                                     Complex* u, Complex* du) {
    std::size_t total = 0;
    for (int j = 0; j <= two_j_max; ++j) total += static_cast<std::size_t>(j + 1) * (j + 1);
    wigner_u_recursion<true>(a, b, da, db, two_j_max, u, du, total);
}

BispectrumCalculator::BispectrumCalculator(const PyxtalParameters& p, std::function<void()> poll)
    : p_(p), two_j_max_(static_cast<int>(bispectrum_two_j_max(p))), snap_(p.kind == 3), poll_(std::move(poll)) {
    block_.resize(static_cast<std::size_t>(two_j_max_) + 2);
    block_[0] = 0;
    for (int j = 0; j <= two_j_max_; ++j) {
        block_[j + 1] = block_[j] + static_cast<std::size_t>(j + 1) * (j + 1);
    }
    u_total_.assign(block_.back(), {});
    u_.assign(block_.back(), {});
    // Each coefficient is a Racah sum of up to j1 terms: a table of a large 2j_max takes long
    // to build, and is polled per triple.
    for (const BispectrumTriple& t : bispectrum_triples(two_j_max_, p.diagonal, snap_)) {
        poll_();
        Coupling c{t.j1, t.j2, t.j, cg_.size()};
        if ((t.j1 + t.j2 + t.j) % 2 == 0) {
            for (int m1 = 0; m1 <= t.j1; ++m1) {
                for (int m2 = 0; m2 <= t.j2; ++m2) cg_.push_back(clebsch_gordan(t.j1, m1, t.j2, m2, t.j));
            }
        }
        couplings_.push_back(c);
    }
    z_.assign(static_cast<std::size_t>(two_j_max_ + 1) * (two_j_max_ + 1), {});
}

void BispectrumCalculator::row(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out) {
    row_impl<false>(batch, list, i, out, nullptr, nullptr);
}

void BispectrumCalculator::row_with_gradients(const StructureBatch& batch, const NeighborList& list, std::int64_t i,
                                              double* out, RowGradients& rows, GradientResult& result) {
    row_impl<true>(batch, list, i, out, &rows, &result);
}

template <bool Gradients>
void BispectrumCalculator::row_impl(const StructureBatch& batch, const NeighborList& list, std::int64_t i, double* out,
                                    RowGradients* rows, GradientResult* result) {
    const int big_j = two_j_max_;
    // Self term: the centre's own weight on the diagonal of every block.
    const double self = p_.kind == 1 ? static_cast<double>(batch.numbers[i]) : 1.0;
    std::fill(u_total_.begin(), u_total_.end(), Complex{});
    for (int j = 0; j <= big_j; ++j) {
        for (int m = 0; m <= j; ++m) u_total_[block_[j] + static_cast<std::size_t>(m) * (j + 1) + m] = {self, 0.0};
    }

    const bool per_pair_radii = !p_.neighbor_radii.empty();
    if constexpr (Gradients) kept_.clear();
    // Each neighbour's U recursion costs O(J³) and each coupling's contraction up to O(J⁴): both
    // loops are polled, so that one atom at a large 2j_max can be stopped too.
    for (std::int64_t e = list.offsets[i]; e < list.offsets[i + 1]; ++e) {
        poll_();
        const std::int64_t k = list.neighbors[e];
        const std::int32_t* shift = &list.shifts[3 * e];
        if (k == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const double r = std::sqrt(std::max(list.distances_squared[e], 0.0));
        if (r <= 1e-8) continue;
        const double pair_cutoff = per_pair_radii ? (p_.neighbor_radii[i] + p_.neighbor_radii[k]) * p_.rcutfac : p_.cutoff;
        if (r > pair_cutoff) continue;
        const double x = list.vectors[3 * e];
        const double y = list.vectors[3 * e + 1];
        const double z = list.vectors[3 * e + 2];
        const double rho = r;  // the list's distance is the norm of its vector
        if (rho <= 1e-14) {
            std::fill(u_.begin(), u_.end(), Complex{});
            u_[0] = {1.0, 0.0};
        } else {
            const double theta0 = (rho - p_.rmin0) * p_.rfac0 * kPi / (pair_cutoff - p_.rmin0);
            const double sn = std::sin(theta0);
            const double cs = std::cos(theta0);
            const Complex a{cs, -(z / rho) * sn};
            const Complex b{(y / rho) * sn, -(x / rho) * sn};
            wigner_u_matrices(a, b, big_j, u_.data());
        }
        double switching = 0.0;
        if (rho <= p_.rmin0) {
            switching = 1.0;
        } else if (rho <= pair_cutoff) {
            switching = (std::cos((rho - p_.rmin0) * kPi / (pair_cutoff - p_.rmin0)) + 1.0) / 2.0;
        }
        double weight = p_.weight_scale;
        if (p_.kind == 1) {
            weight = static_cast<double>(batch.numbers[k]);
        } else if (!p_.neighbor_weights.empty()) {
            weight = p_.neighbor_weights[k];
        }
        const double fw = switching * weight;
        for (std::size_t t = 0; t < u_total_.size(); ++t) u_total_[t] += fw * u_[t];
        if constexpr (Gradients) kept_.push_back({k, e, pair_cutoff, switching, weight});
    }

    if (p_.normalize_u) {
        for (int j = 0; j <= big_j; ++j) {
            const double scale = kFourPi / std::sqrt(j + 1.0);
            for (std::size_t t = block_[j]; t < block_[j + 1]; ++t) u_total_[t] = scale * u_total_[t];
        }
    }

    if constexpr (Gradients) {
        full_h_.resize(u_total_.size());
        half_h_.clear();
        terms_.clear();
    }
    std::size_t column = 0;
    for (const Coupling& c : couplings_) {
        poll_();
        const int j1 = c.j1, j2 = c.j2, j = c.j;
        if ((j1 + j2 + j) % 2 != 0) {
            out[column++] = 0.0;
            continue;
        }
        const Complex* u1 = &u_total_[block_[j1]];
        const Complex* u2 = &u_total_[block_[j2]];
        const Complex* uj = &u_total_[block_[j]];
        const double* cg = &cg_[c.cg_offset];
        const int n1 = j1 + 1, n2 = j2 + 1, n = j + 1;
        const int shift = (j1 + j2 - j) / 2;  // ma2 = ma − ma1 + shift
        Complex *h1 = nullptr, *h2 = nullptr, *hj = nullptr;
        [[maybe_unused]] const bool same_blocks = j1 == j2;
        if constexpr (Gradients) {
            for (const int x : {j1, j2, j}) {
                std::fill(full_h_.begin() + block_[x], full_h_.begin() + block_[x + 1], Complex{});
            }
            h1 = &full_h_[block_[j1]];
            h2 = &full_h_[block_[j2]];
            hj = &full_h_[block_[j]];
        }
        // Z on the half-matrix mb ≤ j/2; the other half follows by the same symmetry as U.
        for (int mb = 0; 2 * mb <= j; ++mb) {
            const int mb1_lo = std::max(0, mb + shift - j2);
            const int mb1_hi = std::min(j1, mb + shift);
            for (int ma = 0; ma <= j; ++ma) {
                const int ma1_lo = std::max(0, ma + shift - j2);
                const int ma1_hi = std::min(j1, ma + shift);
                // Derivative pass: B = Σ_half w·Re(conj(U_j)·Z) with the weights of the
                // contraction below (2 off the middle column and above its centre, 1 at the
                // centre, 0 below it), so d B = Σ_half w·Re(conj(dU_j)·Z + conj(U_j)·dZ), and
                // dZ = Σ C·C·(dU_j1·U_j2 + U_j1·dU_j2) gathers onto H_j1 and H_j2.
                [[maybe_unused]] Complex weighted{};
                [[maybe_unused]] double w = 0.0;
                if constexpr (Gradients) {
                    w = (2 * mb < j || 2 * ma < j) ? 2.0 : (2 * ma == j ? 1.0 : 0.0);
                    weighted = (same_blocks ? 2.0 * w : w) * conj(uj[mb * n + ma]);
                }
                Complex sum{};
                for (int ma1 = ma1_lo; ma1 <= ma1_hi; ++ma1) {
                    const int ma2 = ma - ma1 + shift;
                    const double ca = cg[ma1 * n2 + ma2];
                    for (int mb1 = mb1_lo; mb1 <= mb1_hi; ++mb1) {
                        const int mb2 = mb - mb1 + shift;
                        const double cb = cg[mb1 * n2 + mb2];
                        const Complex x1 = u1[mb1 * n1 + ma1];
                        const Complex x2 = u2[mb2 * n2 + ma2];
                        sum += ((ca * cb) * x1) * x2;
                        if constexpr (Gradients) {
                            // With j1 = j2 the two gathers are one: swapping (ma1, mb1) with
                            // (ma2, mb2) leaves C·C unchanged, so H gains the first one twice
                            // (`weighted` carries the 2).
                            if (w != 0.0) {
                                const Complex t = (ca * cb) * weighted;
                                h1[mb1 * n1 + ma1] += t * x2;
                                if (!same_blocks) h2[mb2 * n2 + ma2] += t * x1;
                            }
                        }
                    }
                }
                z_[mb * n + ma] = sum;
                if constexpr (Gradients) hj[mb * n + ma] += w * conj(sum);
            }
        }
        if constexpr (Gradients) fold_coupling(static_cast<std::int64_t>(column), j1, j2, j);
        // B = Σ_{ma,mb} Re(conj(U_j)·Z) over the whole matrix, evaluated on the half-matrix:
        // columns mb < j/2 count twice, the middle column (even j) above its centre twice and
        // its centre once.
        double full_columns = 0.0;
        for (int mb = 0; 2 * mb < j; ++mb) {
            for (int ma = 0; ma <= j; ++ma) full_columns += real_of_product_with_conj(z_[mb * n + ma], uj[mb * n + ma]);
        }
        double middle = 0.0;
        if (j % 2 == 0) {
            const int mid = j / 2;
            for (int ma = 0; 2 * ma < j; ++ma) middle += real_of_product_with_conj(z_[mid * n + ma], uj[mid * n + ma]);
            middle += 0.5 * real_of_product_with_conj(z_[mid * n + mid], uj[mid * n + mid]);
        }
        out[column++] = 2.0 * (full_columns + middle);
    }
    if constexpr (Gradients) row_gradients(list, i, *rows, *result);
}

void BispectrumCalculator::fold_coupling(std::int64_t column, int j1, int j2, int j) {
    // Every U block, and so every δU, obeys U[j−a][j−b] = (−1)^(a−b)·conj(U[a][b]): folding H onto
    // the half-matrix (columns b ≤ j/2) by that relation halves the work per neighbour. Blocks
    // that coincide (j1 = j2, j = j1) hold one H. The normalisation scales δU_tot too.
    const int blocks[3] = {j1, j2, j};
    for (int q = 0; q < 3; ++q) {
        const int x = blocks[q];
        if ((q == 1 && x == j1) || (q == 2 && (x == j1 || x == j2))) continue;
        const Complex* h = &full_h_[block_[x]];
        const int nx = x + 1;
        const std::size_t offset = half_h_.size();
        half_h_.resize(offset + static_cast<std::size_t>(x / 2 + 1) * nx, Complex{});
        Complex* folded = &half_h_[offset];
        const double s = p_.normalize_u ? kFourPi / std::sqrt(x + 1.0) : 1.0;
        for (int mb = 0; 2 * mb <= x; ++mb) {
            for (int ma = 0; ma <= x; ++ma) {
                const Complex own = h[mb * nx + ma];
                const Complex mirror = h[(x - mb) * nx + (x - ma)];
                const double sign = ((ma - mb) % 2 == 0) ? 1.0 : -1.0;
                Complex value;
                if (2 * mb < x || 2 * ma < x) {
                    value = {own.re + sign * mirror.re, own.im - sign * mirror.im};
                } else if (2 * ma == x) {
                    value = own;  // the centre is its own mirror
                } else {
                    value = {};  // the middle column's lower half is the mirror of its upper
                }
                folded[mb * nx + ma] = s * value;
            }
        }
        terms_.push_back({column, x, offset});
    }
}

void BispectrumCalculator::row_gradients(const NeighborList& list, std::int64_t i, RowGradients& rows,
                                         GradientResult& result) {
    // B(j1, j2, j) is trilinear in the blocks of U_tot; its variation is Re Σ_X Σ δU_X·H_X over
    // the blocks X it reads (H gathered by the contraction, folded by fold_coupling). A
    // neighbour adds w·f·U to U_tot, so δU_tot = w·(f'·u·U + f·δU), with δU from the
    // differentiated recursion.
    const int big_j = two_j_max_;
    const std::size_t total = block_.back();
    const std::int64_t width = static_cast<std::int64_t>(couplings_.size());
    rows.begin_row(result, i);
    rows.atom(i);
    for (const KeptPair& pair : kept_) rows.atom(pair.neighbor);
    pair_derivative_.assign(static_cast<std::size_t>(3 * width), 0.0);
    du_.resize(3 * total);
    effective_.resize(3 * total);
    for (const KeptPair& pair : kept_) {
        poll_();
        const double* v = &list.vectors[3 * pair.entry];
        const double rho = std::sqrt(std::max(list.distances_squared[pair.entry], 0.0));
        const double span = pair.cutoff - p_.rmin0;
        const double theta0 = (rho - p_.rmin0) * p_.rfac0 * kPi / span;
        const double sn = std::sin(theta0);
        const double cs = std::cos(theta0);
        const double u[3] = {v[0] / rho, v[1] / rho, v[2] / rho};
        const Complex a{cs, -u[2] * sn};
        const Complex b{u[1] * sn, -u[0] * sn};
        // dθ0/dv = θ0'·u, du_k/dv_c = (δ_kc − u_k u_c)/ρ.
        const double dtheta = p_.rfac0 * kPi / span;
        Complex da[3], db[3];
        for (int c = 0; c < 3; ++c) {
            const double t = dtheta * u[c];
            const auto du_k = [&](int k) { return ((k == c ? 1.0 : 0.0) - u[k] * u[c]) / rho; };
            da[c] = {-sn * t, -(du_k(2) * sn + u[2] * cs * t)};
            db[c] = {du_k(1) * sn + u[1] * cs * t, -(du_k(0) * sn + u[0] * cs * t)};
        }
        wigner_u_matrices_with_gradient(a, b, da, db, big_j, u_.data(), du_.data());
        double dswitch = 0.0;
        if (rho > p_.rmin0 && rho <= pair.cutoff) dswitch = -0.5 * (kPi / span) * std::sin((rho - p_.rmin0) * kPi / span);
        // δU_tot of this pair on the half-matrices, per direction: w·(f'·u_c·U + f·∂_c U).
        const double fw = pair.weight * pair.switching;
        for (int x = 0; x <= big_j; ++x) {
            const std::size_t begin = block_[x];
            const std::size_t count = half_count(x);
            for (int c = 0; c < 3; ++c) {
                const double radial = pair.weight * dswitch * u[c];
                const Complex* g = &du_[c * total + begin];
                Complex* out = &effective_[c * total + begin];
                for (std::size_t e = 0; e < count; ++e) {
                    out[e] = {radial * u_[begin + e].re + fw * g[e].re, radial * u_[begin + e].im + fw * g[e].im};
                }
            }
        }
        std::fill(pair_derivative_.begin(), pair_derivative_.end(), 0.0);
        for (const Term& term : terms_) {
            const int x = term.j;
            const std::size_t count = half_count(x);
            const Complex* h = &half_h_[term.offset];
            const Complex* gx = &effective_[block_[x]];
            const Complex* gy = gx + total;
            const Complex* gz = gy + total;
            double dx = 0.0, dy = 0.0, dz = 0.0;
            for (std::size_t e = 0; e < count; ++e) {
                const Complex he = h[e];
                dx += gx[e].re * he.re - gx[e].im * he.im;
                dy += gy[e].re * he.re - gy[e].im * he.im;
                dz += gz[e].re * he.re - gz[e].im * he.im;
            }
            double* d = pair_derivative_.data() + term.column;
            d[0] += dx;
            d[width] += dy;
            d[2 * width] += dz;
        }
        rows.add_pair(i, pair.neighbor, v, 0, width, pair_derivative_.data());
    }
    rows.finish_row(result, i);
}

template void BispectrumCalculator::row_impl<false>(const StructureBatch&, const NeighborList&, std::int64_t, double*,
                                                    RowGradients*, GradientResult*);
template void BispectrumCalculator::row_impl<true>(const StructureBatch&, const NeighborList&, std::int64_t, double*,
                                                   RowGradients*, GradientResult*);

}  // namespace veltrane::pyxtal
