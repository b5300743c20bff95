#include "numerics/constants.hpp"
#include "descriptors/ead/ead.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"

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

}  // namespace

// The rows once the checks have passed.
void run_ead(const StructureBatch& batch, const EadParameters& p, double* out, CallControl& call);

std::int64_t ead_feature_count(const EadParameters& p) {
    const std::int64_t degrees = checked_add<std::int64_t>(p.max_degree, 1, kSizeOverflow);
    const std::int64_t e = static_cast<std::int64_t>(p.eta.size());
    const std::int64_t r = static_cast<std::int64_t>(p.rs.size());
    return checked_mul(checked_mul(degrees, e, kSizeOverflow), r, kSizeOverflow);
}

ResultBuffer compute_ead(const StructureBatch& batch, const EadParameters& p, CallControl& call) {
    return plan_then_run(
        [&] {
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
        },
        [&](double* out) { run_ead(batch, p, out, call); });
}

void run_ead(const StructureBatch& batch, const EadParameters& p, double* out, CallControl& call) {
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

    for_each_structure(batch, call, policy, search, [&](const StructureTask& task) {
        const NeighborList& list = task.list;
        for_each_centre(task, call, [&](std::int64_t i) {
            std::fill(accumulator.begin(), accumulator.end(), 0.0);
            for (std::int64_t q = list.offsets[i]; q < list.offsets[i + 1]; ++q) {
                const std::int32_t* shift = &list.shifts[3 * q];
                if (list.neighbors[q] == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
                const double r = std::sqrt(std::max(list.distances_squared[q], 0.0));
                if (r <= 0.0 || r >= p.cutoff) continue;
                const double* v = &list.vectors[3 * q];
                const double charge = static_cast<double>(batch.numbers[list.neighbors[q]]);
                const double fc = 0.5 * (std::cos(kPi * r / p.cutoff) + 1.0);
                for (std::int64_t e = 0; e < n_eta; ++e) {
                    for (std::int64_t m = 0; m < n_rs; ++m) {
                        const double d = r - p.rs[m];
                        gaussian[e * n_rs + m] = std::exp(-p.eta[e] * (d * d));
                    }
                }
                for (std::int64_t l = 0; l <= L; ++l) {
                    px[l] = std::pow(v[0], static_cast<double>(l));
                    py[l] = std::pow(v[1], static_cast<double>(l));
                    pz[l] = std::pow(v[2], static_cast<double>(l));
                }
                double* b = accumulator.data();
                const double* g = gaussian.data();
                for (const Monomial& mono : table) {
                    const double a = px[mono.lx] * py[mono.ly] * pz[mono.lz] / mono.denominator;
                    // Contiguous over (e, s): one multiply chain per entry, vectorisable.
                    for (std::int64_t es = 0; es < grid; ++es) b[es] += g[es] * a * charge * fc;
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
        });
    });
}

}  // namespace veltrane::ead
