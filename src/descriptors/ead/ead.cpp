#include "numerics/constants.hpp"
#include "descriptors/ead/ead.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"

namespace veltrane::ead {

namespace {

const char* const kSizeOverflow = "EAD feature count does not fit in 64 bits";
const char* const kTableOverflow = "EAD monomial table does not fit in 64 bits";

// One monomial x^lx y^ly z^lz of total degree lambda, with its normalisation sqrt(lx! ly! lz!).
struct Monomial {
    std::int64_t lx, ly, lz, degree;
    double denominator;
};

const char* const kTableMemory = "EAD monomial table does not fit in memory";

// A vector of n doubles, or MemoryError when n cannot be allocated at all (checked against the
// machine's memory before asking the allocator).
std::vector<double> doubles(std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) > std::vector<double>().max_size()) throw std::bad_alloc();
    require_allocatable(static_cast<double>(n) * sizeof(double), kTableMemory);
    return std::vector<double>(static_cast<std::size_t>(n), 0.0);
}

// Derivative pass, degree by degree: running[t * grid + es] += sum_k coeff[4 k + t] B_k[es] over
// the monomials k of one degree, t = 0 the monomial a_k and t = 1..3 its derivatives
// d a_k / d v_x, v_y, v_z (P and Q_x, Q_y, Q_z of the pair, summed over the degrees so far).
VELTRANE_AVX2_CLONES
void accumulate_degree(const double* b, const double* coeff, std::size_t k_begin, std::size_t k_end,
                       std::int64_t grid, double* running) {
    for (std::size_t k = k_begin; k < k_end; ++k, b += grid) {
        const double* c = coeff + 4 * k;
        const double a = c[0], ax = c[1], ay = c[2], az = c[3];
        double* p = running;
        double* qx = running + grid;
        double* qy = running + 2 * grid;
        double* qz = running + 3 * grid;
        for (std::int64_t es = 0; es < grid; ++es) {
            const double bk = b[es];
            p[es] += bk * a;
            qx[es] += bk * ax;
            qy[es] += bk * ay;
            qz[es] += bk * az;
        }
    }
}

// d row_w / d v_c = 2 prefactor_w (h'_es u_c P_es + h_es Q_c,es) into d + c * width.
VELTRANE_AVX2_CLONES
void degree_derivative(const double* running, const double* radial, const double* h, const double* u,
                       double two_prefactor, std::int64_t grid, std::int64_t width, double* d) {
    for (int c = 0; c < 3; ++c) {
        const double* q = running + (c + 1) * grid;
        double* out = d + c * width;
        const double uc = u[c];
        for (std::int64_t es = 0; es < grid; ++es) {
            out[es] = two_prefactor * (radial[es] * uc * running[es] + h[es] * q[es]);
        }
    }
}

}  // namespace

namespace {

// The rows once the checks have passed; with a gradient result, their derivatives too. Internal
// linkage, so that the value instance inlines its loop as a plain function would.
template <bool Gradients>
void run_ead(const StructureBatch& batch, const EadParameters& p, double* out, CallControl& call,
             GradientResult* grad);

}  // namespace

std::int64_t ead_feature_count(const EadParameters& p) {
    const std::int64_t degrees = checked_add<std::int64_t>(p.max_degree, 1, kSizeOverflow);
    const std::int64_t e = static_cast<std::int64_t>(p.eta.size());
    const std::int64_t r = static_cast<std::int64_t>(p.rs.size());
    return checked_mul(checked_mul(degrees, e, kSizeOverflow), r, kSizeOverflow);
}

namespace {

// The documented checks in order, then the shape of the rows.
ResultShape plan_ead(const StructureBatch& batch, const EadParameters& p) {
    // The shape comes first, as the array it is: a width or a byte size that does not fit
    // is an OverflowError, a negative width (L < -1) is refused as an array shape, both
    // before the batch is looked at (the array is still allocated after every check).
    const std::int64_t width = ead_feature_count(p);
    if (width < 0) throw std::invalid_argument("negative dimensions are not allowed");
    checked_result_bytes({batch.n_atoms, width});
    validate_function_batch(batch);
    // A NaN or infinite cutoff passes here and is refused by the neighbour search.
    if (p.max_degree < 0 || p.cutoff <= 0.0 || p.eta.empty() || p.rs.empty()) {
        throw std::invalid_argument("invalid EAD parameters");
    }
    return ResultShape{batch.n_atoms, width};
}

}  // namespace

ResultBuffer compute_ead(const StructureBatch& batch, const EadParameters& p, CallControl& call) {
    return plan_then_run([&] { return plan_ead(batch, p); },
                         [&](double* out) { run_ead<false>(batch, p, out, call, nullptr); });
}

GradientResult compute_ead_gradients(const StructureBatch& batch, const EadParameters& p, CallControl& call,
                                     bool strain) {
    return plan_then_run_gradients(strain, [&] { return plan_ead(batch, p); }, [&](GradientResult& out) {
        run_ead<true>(batch, p, out.values().data(), call, &out);
    });
}

namespace {

template <bool Gradients>
void run_ead(const StructureBatch& batch, const EadParameters& p, double* out, CallControl& call,
             GradientResult* grad) {
    // A cancel pending after the checks fails at once; the progress is reset; a cancel fails the
    // call at the next structure or centre atom. One list over the whole batch, searched after
    // the monomial table is sized and allocated.
    constexpr LoopPolicy policy{Progress::reset, Cancellation::immediate, true, NeighborScope::whole_batch};
    const NeighborSearch search{p.cutoff, NeighborScheme::count_then_fill, false, true};
    start_structure_work(batch, call, policy);

    // Monomial table: by degree, then lx, then ly, all ascending; (L+1)(L+2)(L+3)/6 entries.
    const std::int64_t L = p.max_degree;
    const std::int64_t entries =
        checked_mul(checked_mul(L + 1, L + 2, kTableOverflow), checked_add<std::int64_t>(L, 3, kTableOverflow),
                    kTableOverflow) / 6;
    const std::int64_t n_eta = static_cast<std::int64_t>(p.eta.size());
    const std::int64_t n_rs = static_cast<std::int64_t>(p.rs.size());
    const std::int64_t grid = n_eta * n_rs;  // both lists are in memory, so this fits
    const std::int64_t accumulator_size = checked_mul(entries, grid, kTableOverflow);
    const std::int64_t width = ead_feature_count(p);
    if (static_cast<std::uint64_t>(entries) > std::vector<Monomial>().max_size()) throw std::bad_alloc();
    require_allocatable(static_cast<double>(entries) * sizeof(Monomial), kTableMemory);
    std::vector<Monomial> table;
    table.reserve(static_cast<std::size_t>(entries));
    for (std::int64_t degree = 0; degree <= L; ++degree) {
        for (std::int64_t lx = 0; lx <= degree; ++lx) {
            for (std::int64_t ly = 0; ly <= degree - lx; ++ly) {
                const std::int64_t lz = degree - lx - ly;
                const double denominator = std::sqrt(std::tgamma(lx + 1.0) * std::tgamma(ly + 1.0) *
                                                     std::tgamma(lz + 1.0));
                table.push_back({lx, ly, lz, degree, denominator});
            }
        }
    }

    // Prefactor w! / r_c^(2w) of degree w (inf or NaN once w! or r_c^(2w) overflows).
    std::vector<double> prefactor = doubles(L + 1);
    for (std::int64_t w = 0; w <= L; ++w) {
        prefactor[w] = std::tgamma(w + 1.0) / std::pow(p.cutoff, 2.0 * w);
    }

    std::vector<double> accumulator = doubles(accumulator_size);  // B[k][e][s]
    std::vector<double> gaussian = doubles(grid);                 // exp(-eta_e (r - mu_s)^2)
    std::vector<double> squares = doubles(grid);                  // running sum of B^2
    std::vector<double> px = doubles(L + 1), py = doubles(L + 1), pz = doubles(L + 1);
    // Derivative pass only. Pass one keeps each counted pair's terms (list position, r, charge,
    // cutoff value, Gaussians, powers), so the second pass recomputes no exponential; per pair
    // the radial derivative h' = charge (g' fc + g fc') and h = charge g fc per (e, s), the
    // monomials and their derivatives, the running sums P, Q_c, and the pair's derivative of the
    // row, (3, width).
    struct PairTerms {
        std::int64_t q;
        double r, charge, fc;
    };
    std::vector<PairTerms> kept;
    std::vector<double> kept_gaussian, kept_powers;
    std::vector<double> radial, weight, coeff, running, pair_derivative;
    RowGradients rows;
    const std::int64_t powers = 3 * (L + 1);
    if constexpr (Gradients) {
        radial = doubles(grid);
        weight = doubles(grid);
        coeff = doubles(checked_mul<std::int64_t>(4, entries, kTableOverflow));
        running = doubles(4 * grid);
        pair_derivative = doubles(checked_mul<std::int64_t>(3, width, kTableOverflow));
    }

    // The shared terms of pair q of centre i: false when the pair adds nothing (the centre
    // itself, a coincident atom, a neighbour at or beyond the cutoff); else r, the charge, the
    // cutoff value, the Gaussians and the powers of the vector's components.
    double r = 0.0, charge = 0.0, fc = 0.0;
    auto pair_terms = [&](const NeighborList& list, std::int64_t i, std::int64_t q) {
        const std::int32_t* shift = &list.shifts[3 * q];
        if (list.neighbors[q] == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) return false;
        // Locals while the tables are written (a store to them cannot alias one), then kept.
        const double distance = std::sqrt(std::max(list.distances_squared[q], 0.0));
        if (distance <= 0.0 || distance >= p.cutoff) return false;
        const double* v = &list.vectors[3 * q];
        r = distance;
        charge = static_cast<double>(batch.numbers[list.neighbors[q]]);
        fc = 0.5 * (std::cos(kPi * distance / p.cutoff) + 1.0);
        for (std::int64_t e = 0; e < n_eta; ++e) {
            for (std::int64_t m = 0; m < n_rs; ++m) {
                const double d = distance - p.rs[m];
                gaussian[e * n_rs + m] = std::exp(-p.eta[e] * (d * d));
            }
        }
        for (std::int64_t l = 0; l <= L; ++l) {
            px[l] = std::pow(v[0], static_cast<double>(l));
            py[l] = std::pow(v[1], static_cast<double>(l));
            pz[l] = std::pow(v[2], static_cast<double>(l));
        }
        return true;
    };

    // d row / d v of kept pair t, from the finished accumulator B: the row of degree w is
    // prefactor_w sum_(k of degree <= w) B_k^2, and B_k gains h a_k(v) from the pair, so
    //   d row_w / d v_c = 2 prefactor_w sum_k B_k (h'_es u_c a_k + h_es d a_k / d v_c).
    auto pair_gradient = [&](std::size_t t, const double* v) {
        const PairTerms& pt = kept[t];
        const double* g = kept_gaussian.data() + t * grid;
        const double* qx = kept_powers.data() + t * powers;
        const double* qy = qx + (L + 1);
        const double* qz = qy + (L + 1);
        const double u[3] = {v[0] / pt.r, v[1] / pt.r, v[2] / pt.r};
        const double dfc = -0.5 * (kPi / p.cutoff) * std::sin(kPi * pt.r / p.cutoff);
        for (std::int64_t e = 0; e < n_eta; ++e) {
            for (std::int64_t m = 0; m < n_rs; ++m) {
                const std::int64_t es = e * n_rs + m;
                const double dg = -2.0 * p.eta[e] * (pt.r - p.rs[m]) * g[es];
                radial[es] = pt.charge * (dg * pt.fc + g[es] * dfc);
                weight[es] = pt.charge * g[es] * pt.fc;
            }
        }
        for (std::size_t k = 0; k < table.size(); ++k) {
            const Monomial& mono = table[k];
            const double den = mono.denominator;
            double* c = coeff.data() + 4 * k;
            c[0] = qx[mono.lx] * qy[mono.ly] * qz[mono.lz] / den;
            c[1] = mono.lx == 0 ? 0.0 : mono.lx * qx[mono.lx - 1] * qy[mono.ly] * qz[mono.lz] / den;
            c[2] = mono.ly == 0 ? 0.0 : mono.ly * qx[mono.lx] * qy[mono.ly - 1] * qz[mono.lz] / den;
            c[3] = mono.lz == 0 ? 0.0 : mono.lz * qx[mono.lx] * qy[mono.ly] * qz[mono.lz - 1] / den;
        }
        std::fill(running.begin(), running.end(), 0.0);
        std::size_t k = 0;
        for (std::int64_t w = 0; w <= L; ++w) {
            const std::size_t k_begin = k;
            while (k < table.size() && table[k].degree == w) ++k;
            accumulate_degree(accumulator.data() + k_begin * grid, coeff.data(), k_begin, k, grid, running.data());
            degree_derivative(running.data(), radial.data(), weight.data(), u, 2.0 * prefactor[w], grid, width,
                              pair_derivative.data() + w * grid);
        }
    };

    for_each_structure(batch, call, policy, search, [&](const StructureTask& task) {
        const NeighborList& list = task.list;
        if constexpr (Gradients) rows.start_structure(task.first, task.count, width);
        for_each_centre(task, call, [&](std::int64_t i) {
            std::fill(accumulator.begin(), accumulator.end(), 0.0);
            if constexpr (Gradients) {
                kept.clear();
                kept_gaussian.clear();
                kept_powers.clear();
            }
            for (std::int64_t q = list.offsets[i]; q < list.offsets[i + 1]; ++q) {
                if (!pair_terms(list, i, q)) continue;
                // Local copies: the accumulator cannot alias them, so the loop below keeps them in
                // registers.
                const double pair_charge = charge, pair_fc = fc;
                if constexpr (Gradients) {
                    kept.push_back({q, r, pair_charge, pair_fc});
                    kept_gaussian.insert(kept_gaussian.end(), gaussian.begin(), gaussian.end());
                    kept_powers.insert(kept_powers.end(), px.begin(), px.end());
                    kept_powers.insert(kept_powers.end(), py.begin(), py.end());
                    kept_powers.insert(kept_powers.end(), pz.begin(), pz.end());
                }
                double* b = accumulator.data();
                const double* g = gaussian.data();
                for (const Monomial& mono : table) {
                    const double a = px[mono.lx] * py[mono.ly] * pz[mono.lz] / mono.denominator;
                    // Contiguous over (e, s): one multiply chain per entry, vectorisable.
                    for (std::int64_t es = 0; es < grid; ++es) b[es] += g[es] * a * pair_charge * pair_fc;
                    b += grid;
                }
            }
            // Degree w accumulates the squares of every monomial of degree up to w.
            double* row = out + i * width;
            std::fill(squares.begin(), squares.end(), 0.0);
            const double* b = accumulator.data();
            std::size_t k = 0;
            for (std::int64_t w = 0; w <= L; ++w) {
                for (; k < table.size() && table[k].degree == w; ++k, b += grid) {
                    for (std::int64_t es = 0; es < grid; ++es) squares[es] += b[es] * b[es];
                }
                double* block = row + w * grid;
                for (std::int64_t es = 0; es < grid; ++es) block[es] = prefactor[w] * squares[es];
            }
            if constexpr (Gradients) {
                // Second pass over the pairs, now that B is complete. Every atom with an image
                // within the cutoff is listed, the centre first.
                rows.begin_row(*grad, i);
                rows.atom(i);
                for (std::int64_t q = list.offsets[i]; q < list.offsets[i + 1]; ++q) rows.atom(list.neighbors[q]);
                for (std::size_t t = 0; t < kept.size(); ++t) {
                    if (call.stop_requested()) return;
                    const std::int64_t q = kept[t].q;
                    const double* v = &list.vectors[3 * q];
                    pair_gradient(t, v);
                    rows.add_to_neighbour(i, list.neighbors[q], v, 0, width, pair_derivative.data());
                }
                rows.finish_centre(i);  // every term of a row is a pair term
                rows.finish_row(*grad, i);
            }
        });
    });
}

}  // namespace

}  // namespace veltrane::ead
