#include "numerics/constants.hpp"
#include "descriptors/mbtr/mbtr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/atomic_species_index.hpp"
#include "frame/row_gradients.hpp"
#include "frame/structure_loop.hpp"
#include "neighbors/neighbor_list.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/function_clones.hpp"
#include "numerics/vector_lanes.hpp"
#include "numerics/vector_math.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veltrane::mbtr {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310002;

// Distances at or below this are an atom seen on itself (its home image).
constexpr double kCoincident = 1e-12;

// Neighbour rows are streamed in blocks of centres holding about this many pairs (40 bytes each
// with shifts: under 3 MiB) whatever the cutoff; the first block, before the pairs per centre
// are known, has kFirstBlock centres.
constexpr std::int64_t kPairBudget = std::int64_t(1) << 16;
constexpr std::int64_t kFirstBlock = 64;

// The erf of the broadening (vector_math::erf) returns exactly +1 (or -1) for |z| >= 5.93, where
// the exact value rounds to +-1, hence for |z| >= 6. A bin whose two edges both lie at least
// 6 sigma*sqrt(2) (about 8.49 sigma) on the same side of x therefore receives w * 0, and
// skipping it leaves every bit of the block unchanged as long as w is finite (an infinite or
// NaN weight turns that 0 into NaN, so such a contribution visits every bin).
constexpr double kErfSaturation = 6.0;
static_assert(vector_math::detail::kErfOne <= kErfSaturation, "erf must be exactly +-1 beyond the window");

bool is_two_body(std::int32_t geometry) {
    return geometry == 1 || geometry == 2;
}

// Index of the species pair a <= b among the K(K+1)/2 unordered pairs, row-major upper
// triangle: (0,0), (0,1), ..., (0,K-1), (1,1), ...
std::int64_t pair_index(std::int64_t a, std::int64_t b, std::int64_t k) {
    return a * k - a * (a + 1) / 2 + b;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    return veltrane::checked_mul(a, b, "MBTR feature count does not fit in 64 bits");
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    return veltrane::checked_add(a, b, "MBTR feature count does not fit in 64 bits");
}

// Arguments z = (edge - x) / (sigma sqrt 2) of the lower and upper edges of n bins (built for
// the baseline instruction set and AVX2; both give the same bits).
VELTRANE_AVX2_CLONES
void edge_arguments(const double* lower, const double* upper, std::int64_t n, double x, double sigma_sqrt2,
                    double* z_lower, double* z_upper) {
    for (std::int64_t u = 0; u < n; ++u) z_lower[u] = (lower[u] - x) / sigma_sqrt2;
    for (std::int64_t u = 0; u < n; ++u) z_upper[u] = (upper[u] - x) / sigma_sqrt2;
}

// erf of n arguments in place, four lanes at a time and the rest one by one: the vector routine
// gives a lane the bits the double routine gives that value, so the result does not depend on
// how the arguments fall into lanes.
VELTRANE_AVX2_CLONES
void erf_values(double* z, std::int64_t n) {
    std::int64_t k = 0;
    for (; k + lane_count <= n; k += lane_count) store_lanes(z + k, vector_math::erf(load_lanes(z + k)));
    for (; k < n; ++k) z[k] = vector_math::erf(z[k]);
}

// exp(-z^2) of n arguments in place, likewise.
VELTRANE_AVX2_CLONES
void gaussian_values(double* z, std::int64_t n) {
    std::int64_t k = 0;
    for (; k + lane_count <= n; k += lane_count) {
        store_lanes(z + k, vector_math::exp_minus_square(load_lanes(z + k)));
    }
    for (; k < n; ++k) z[k] = vector_math::exp_minus_square(z[k]);
}

// Mean density over each of n bins of width dx from the erf values at its edges,
// (erf(upper) - erf(lower)) * 0.5 / dx, times the peak factor for unit-peak Gaussians.
VELTRANE_AVX2_CLONES
void bin_differences(const double* erf_lower, const double* erf_upper, std::int64_t n, double dx, bool unit_peak,
                     double peak_factor, double* v) {
    for (std::int64_t u = 0; u < n; ++u) v[u] = (erf_upper[u] - erf_lower[u]) * 0.5 / dx;
    if (unit_peak) {
        for (std::int64_t u = 0; u < n; ++u) v[u] *= peak_factor;
    }
}

// Adds w times a Gaussian of standard deviation sigma centred on x to one block of G bins.
// Each bin receives the mean density of the Gaussian over the bin (difference of two erf
// values), so a Gaussian well inside the grid integrates to w over the block.
//
// What a contribution adds to a bin is w * v, where the profile v depends on x alone. Three
// things keep the number of erf calls down without changing a bit of any row:
// - only bins with an edge inside the unsaturated range |z| < 6 are visited: the others get
//   v = 0 (below), hence w * v = +-0, and a bin accumulator never holds -0 (it starts at +0,
//   and a sum is -0 only when both terms are), so adding +-0 leaves it unchanged;
// - an edge with |z| >= 6 takes the value +-1 that erf returns there, without the call;
// - crystals repeat the same values (angles, distances) bit for bit many times over, and the
//   profile of a value already met is taken from a small cache keyed on its bits.
// A non-finite weight turns w * 0 into NaN, so such a contribution visits every bin uncached.
//
// With Derivatives, each profile comes with its derivative dv/dx over the same bins (cached with
// it): the derivative of a bin's mean density is the difference of the Gaussian at its two
// edges, (exp(-z_lower^2) - exp(-z_upper^2)) / (dx sigma sqrt(2 pi)) (times the peak factor for
// unit-peak Gaussians). Outside the window both edges lie beyond |z| = 6, where that difference
// is below 3e-16 of the peak density: the derivative there is left out with the values.
template <bool Derivatives>
class Broadener {
public:
    // Bins [begin, end) of a block that a value reaches, its profile v over them and, with
    // Derivatives, dv/dx (null otherwise). The pointers stay valid until the next spread.
    struct Spread {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        const double* v = nullptr;
        const double* dv = nullptr;
    };

    // `bins` is grid_n, or 0 for a batch without atoms (nothing to broaden, no tables built).
    Broadener(const MbtrParameters& p, Broadening mode, std::int64_t bins)
        : g_(bins),
          sigma_(p.grid_sigma),
          skip_below_(p.grid_min - 8.0 * p.grid_sigma),
          skip_above_(p.grid_max + 8.0 * p.grid_sigma),
          unit_peak_(!p.normalize_gaussians),
          every_bin_(mode == Broadening::every_bin) {
        if (g_ < 1) return;
        dx_ = (p.grid_max - p.grid_min) / static_cast<double>(g_ - 1);
        left_ = p.grid_min - dx_ / 2.0;
        sigma_sqrt2_ = sigma_ * kSqrt2;
        peak_factor_ = sigma_ * kSqrt2Pi;
        // d v / d x = (exp(-z_lower^2) - exp(-z_upper^2)) times this: the erf difference's
        // 0.5 / dx times erf's slope 2/sqrt(pi) times dz/dx = -1/(sigma sqrt 2).
        slope_factor_ = unit_peak_ ? 1.0 / dx_ : 1.0 / (dx_ * peak_factor_);
        const double magnitude = std::max(std::fabs(p.grid_min), std::fabs(p.grid_max));
        inverse_dx_ = 1.0 / dx_;
        windowed_ = !every_bin_ && std::isfinite(p.grid_min) && std::isfinite(p.grid_max) &&
                    std::isfinite(sigma_) && sigma_ > 0.0 && std::isfinite(dx_) && dx_ > 0.0 &&
                    std::isfinite(inverse_dx_);
        // Reach of the non-zero part, widened by a slack far above the rounding of the bin
        // edges; one extra bin on each side is added below as well. The window so found is
        // then trimmed exactly, edge by edge.
        reach_ = kErfSaturation * sigma_sqrt2_ * (1.0 + 1e-9) + 1e-12 * magnitude;
        // Bin u spans [u dx + left, (u dx + left) + dx]: both edges per bin, in grid order.
        lower_.resize(static_cast<std::size_t>(g_));
        upper_.resize(static_cast<std::size_t>(g_));
        for (std::int64_t u = 0; u < g_; ++u) {
            lower_[u] = static_cast<double>(u) * dx_ + left_;
            upper_[u] = lower_[u] + dx_;
        }
        z_lower_.resize(static_cast<std::size_t>(g_));
        z_upper_.resize(static_cast<std::size_t>(g_));
        profile_.resize(static_cast<std::size_t>(g_));
        args_.resize(static_cast<std::size_t>(2 * g_));
        if constexpr (Derivatives) slope_.resize(static_cast<std::size_t>(g_));
        if (windowed_) plan_cache();
    }

    // False when a contribution at x would be skipped (outside the grid by more than 8 sigma).
    bool reaches(double x) const {
        return !(x < skip_below_ || x > skip_above_ || g_ < 1);
    }

    void add(double x, double w, double* block) {
        add(x, [](double value) { return value; }, w, block);
    }

    // Same for x = to_x(key), where to_x is a fixed function for the whole call (the angle of
    // a cosine, say): a cached profile is found by the bits of the key, and to_x is evaluated
    // only when the key is new.
    template <class ToX>
    void add(double key, ToX&& to_x, double w, double* block) {
        const Spread s = spread(key, std::forward<ToX>(to_x), std::isfinite(w));
        accumulate(s.begin, s.end, s.v, w, block);
    }

    // The bins, profile (and derivative) of x = to_x(key) for a weight that is finite or not.
    template <class ToX>
    Spread spread(double key, ToX&& to_x, bool finite_weight) {
        if (slot_count_ > 0 && finite_weight) {
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(key);
            Slot& slot = slots_[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> slot_shift_)];
            double* values = cache_.get() + (&slot - slots_.data()) * slot_stride_;
            double* slopes = Derivatives ? values + slot_width_ : nullptr;
            if (slot.begin < 0 || slot.key != bits) {
                slot.key = bits;
                slot.begin = -1;
                const double x = to_x(key);
                std::int64_t begin = 0;
                std::int64_t end = 0;
                if (reaches(x)) window(x, true, begin, end);
                if (end - begin > slot_width_) {   // wider than a slot: computed, not kept
                    profile(x, true, begin, end, profile_.data(), slope_.data());
                    return Spread{begin, end, profile_.data(), slope_.data()};
                }
                if (begin < end) profile(x, true, begin, end, values, slopes);
                slot.begin = begin;
                slot.end = end;
            }
            return Spread{slot.begin, slot.end, values, slopes};
        }
        const double x = to_x(key);
        if (!reaches(x)) return Spread{};
        std::int64_t begin = 0;
        std::int64_t end = 0;
        window(x, finite_weight, begin, end);
        if (begin >= end) return Spread{};
        profile(x, finite_weight, begin, end, profile_.data(), slope_.data());
        return Spread{begin, end, profile_.data(), slope_.data()};
    }

    static void accumulate(std::int64_t begin, std::int64_t end, const double* v, double w, double* block) {
        double* target = block + begin;
        const std::int64_t n = end - begin;
        for (std::int64_t u = 0; u < n; ++u) target[u] += w * v[u];
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int64_t begin = -1;   // -1: empty
        std::int64_t end = 0;
    };

    // The cache: up to 1024 slots of slot_width_ values, at most 64 Ki doubles (512 KiB) in all,
    // left untouched (no page faults) until a slot is first filled.
    void plan_cache() {
        constexpr std::int64_t kMaxSlots = 1024;
        constexpr std::int64_t kMaxValues = 65536;
        constexpr std::int64_t kMinSlots = 16;
        const double bins = std::ceil(2.0 * reach_ / dx_) + 8.0;
        if (!(bins <= static_cast<double>(kMaxValues / kMinSlots))) return;
        slot_width_ = std::min<std::int64_t>(g_, static_cast<std::int64_t>(bins));
        std::int64_t slots = kMaxSlots;
        while (slots > kMinSlots && slots * slot_width_ > kMaxValues) slots /= 2;
        slot_count_ = slots;
        slot_shift_ = 64 - std::countr_zero(static_cast<std::uint64_t>(slots));
        slots_.assign(static_cast<std::size_t>(slots), Slot{});
        slot_stride_ = Derivatives ? 2 * slot_width_ : slot_width_;
        cache_.reset(new double[static_cast<std::size_t>(slots * slot_stride_)]);
    }

    // Bins [begin, end) that x can reach: an estimate with margins, or the whole grid when the
    // grid or the weight does not allow one.
    void window(double x, bool finite_weight, std::int64_t& begin, std::int64_t& end) const {
        begin = 0;
        end = g_;
        if (!windowed_ || !finite_weight) return;
        const double slack = 1e-12 * std::fabs(x);
        // A product with 1/dx rather than a quotient: off by a few units in the last place at
        // most, far inside the margin of one bin on each side (the window is trimmed exactly
        // afterwards).
        double first = (x - reach_ - slack - left_) * inverse_dx_ - 1.0;
        double last = (x + reach_ + slack - left_) * inverse_dx_ + 1.0;
        if (first > 0.0) begin = std::min<std::int64_t>(g_, static_cast<std::int64_t>(std::min(first, 1e18)));
        if (last < static_cast<double>(g_)) {
            // ceil of a value in (0, g): truncation, plus one for a fractional part
            end = 0;
            if (last > 0.0) {
                end = static_cast<std::int64_t>(last);
                if (static_cast<double>(end) < last) ++end;
            }
        }
        if (end < begin) end = begin;
    }

    // Profile v of x over bins [begin, end) into out[0, end - begin); with a finite weight the
    // range is first narrowed to the bins that do not receive exactly 0 (begin and end are
    // updated).
    // With Derivatives, dv/dx goes to slope[0, end - begin) likewise.
    void profile(double x, bool finite_weight, std::int64_t& begin, std::int64_t& end, double* out,
                 double* slope) {
        if (begin >= end) return;
        if (every_bin_) {
            // The formula as it stands, bin by bin, two erf calls each (a reference for tests).
            for (std::int64_t u = begin; u < end; ++u) {
                const double lower = static_cast<double>(u) * dx_ + left_;
                const double z_up = (lower + dx_ - x) / sigma_sqrt2_;
                const double z_low = (lower - x) / sigma_sqrt2_;
                double v = (vector_math::erf(z_up) - vector_math::erf(z_low)) * 0.5 / dx_;
                if (unit_peak_) v *= peak_factor_;
                out[u - begin] = v;
                if constexpr (Derivatives) {
                    slope[u - begin] =
                        (vector_math::exp_minus_square(z_low) - vector_math::exp_minus_square(z_up)) * slope_factor_;
                }
            }
            return;
        }
        const std::int64_t n = end - begin;
        double* zl = z_lower_.data();
        double* zu = z_upper_.data();
        edge_arguments(lower_.data() + begin, upper_.data() + begin, n, x, sigma_sqrt2_, zl, zu);
        std::int64_t b = 0;
        std::int64_t e = n;
        if (windowed_ && finite_weight) {
            // Edges never decrease along the grid, nor does z: a bin whose upper edge is at or
            // below -6 (or whose lower edge is at or above 6) has both erf values equal.
            while (b < e && zu[b] <= -kErfSaturation) ++b;
            while (e > b && zl[e - 1] >= kErfSaturation) --e;
        }
        if constexpr (Derivatives) edge_slopes(zl, zu, b, e, slope);
        // erf in place of z. With a saturating erf, the lower edges at or below -6 form a run
        // at the start of the window and the upper edges at or above 6 a run at its end (z never
        // decreases along the grid); they take +-1 without a call, every other edge calls erf.
        // Bin u's lower edge is most often bin u-1's upper edge rounded alike: an argument with
        // the bits of the previous upper one takes its value (same bits in, same bits out).
        if (b < e) {
            std::int64_t low_end = b;     // bins [b, low_end) have a lower edge at or below -6
            std::int64_t high_begin = e;  // bins [high_begin, e) have an upper edge at or above 6
            if (windowed_) {
                while (low_end < e && zl[low_end] <= -kErfSaturation) ++low_end;
                while (high_begin > b && zu[high_begin - 1] >= kErfSaturation) --high_begin;
            }
            // The arguments that need a call are gathered first, in grid order, and evaluated
            // together (one batch of independent calls), then scattered back.
            double* args = args_.data();
            std::int64_t m = 0;
            std::uint64_t previous_upper = ~std::bit_cast<std::uint64_t>(zl[b]);   // never equal at b
            for (std::int64_t u = b; u < e; ++u) {
                if (u >= low_end && std::bit_cast<std::uint64_t>(zl[u]) != previous_upper) args[m++] = zl[u];
                if (u < high_begin) args[m++] = zu[u];
                previous_upper = std::bit_cast<std::uint64_t>(zu[u]);
            }
            erf_values(args, m);
            m = 0;
            previous_upper = ~std::bit_cast<std::uint64_t>(zl[b]);
            for (std::int64_t u = b; u < e; ++u) {
                const std::uint64_t upper_bits = std::bit_cast<std::uint64_t>(zu[u]);
                if (u < low_end) {
                    zl[u] = -1.0;
                } else if (std::bit_cast<std::uint64_t>(zl[u]) == previous_upper) {
                    zl[u] = zu[u - 1];
                } else {
                    zl[u] = args[m++];
                }
                zu[u] = u >= high_begin ? 1.0 : args[m++];
                previous_upper = upper_bits;
            }
        }
        bin_differences(zl + b, zu + b, e - b, dx_, unit_peak_, peak_factor_, out);
        begin += b;
        end = begin + (e - b);
    }

    // dv/dx of bins [b, e) from their edge arguments: one exp per distinct edge (a lower edge
    // with the bits of the previous upper one takes its Gaussian).
    void edge_slopes(const double* zl, const double* zu, std::int64_t b, std::int64_t e, double* slope) {
        // Every distinct edge argument, in grid order, through exp(-z^2) together, then differenced.
        double* args = args_.data();
        std::int64_t m = 0;
        std::uint64_t previous_upper = b < e ? ~std::bit_cast<std::uint64_t>(zl[b]) : 0;
        for (std::int64_t u = b; u < e; ++u) {
            if (std::bit_cast<std::uint64_t>(zl[u]) != previous_upper) args[m++] = zl[u];
            args[m++] = zu[u];
            previous_upper = std::bit_cast<std::uint64_t>(zu[u]);
        }
        gaussian_values(args, m);
        m = 0;
        previous_upper = b < e ? ~std::bit_cast<std::uint64_t>(zl[b]) : 0;
        double previous_gaussian = 0.0;
        for (std::int64_t u = b; u < e; ++u) {
            const double g_low = std::bit_cast<std::uint64_t>(zl[u]) == previous_upper ? previous_gaussian : args[m++];
            const double g_up = args[m++];
            slope[u - b] = (g_low - g_up) * slope_factor_;
            previous_upper = std::bit_cast<std::uint64_t>(zu[u]);
            previous_gaussian = g_up;
        }
    }

    std::int64_t g_;
    double sigma_;
    double skip_below_;
    double skip_above_;
    bool unit_peak_;
    bool every_bin_;
    double dx_ = 0.0;
    double inverse_dx_ = 0.0;
    double left_ = 0.0;
    double sigma_sqrt2_ = 0.0;
    double peak_factor_ = 0.0;
    double slope_factor_ = 0.0;
    double reach_ = 0.0;
    bool windowed_ = false;
    std::vector<double> lower_;                 // per bin, its lower edge
    std::vector<double> upper_;                 // per bin, its upper edge
    std::vector<double> z_lower_;               // scratch of one contribution: z, then erf(z)
    std::vector<double> z_upper_;
    std::vector<double> profile_;               // scratch profile of an uncached contribution
    std::vector<double> args_;                  // scratch: the edge arguments that need a call
    std::vector<double> slope_;                 // its derivative (Derivatives only)
    std::int64_t slot_count_ = 0;
    std::int64_t slot_width_ = 0;
    std::int64_t slot_stride_ = 0;              // doubles per slot: the profile, then its slope
    int slot_shift_ = 64;
    std::vector<Slot> slots_;
    std::unique_ptr<double[]> cache_;
};

// Contribution weights. r values are in Angstrom.
class Weights {
public:
    // The smooth cutoff's factor at the centre, f(0), is a constant of the call.
    explicit Weights(const MbtrParameters& p) : p_(p), smooth_at_zero_(p.weighting == 3 ? smooth(0.0) : 0.0) {}

    // Smooth cutoff 1 + g t^(g+1) - (g+1) t^g with t = d / r_cut limited to [0, 1].
    double smooth(double d) const {
        const double g = p_.sharpness;
        double t = std::min(1.0, d / p_.r_cut);
        if (t < 0.0) t = 0.0;
        return 1.0 + g * std::pow(t, g + 1.0) - (g + 1.0) * std::pow(t, g);
    }

    // Its derivative in d: g (g + 1) (t^g - t^(g-1)) / r_cut inside (0, 1), 0 where t is held
    // at 0 or 1 (and for g = 0, where f is 0 throughout).
    double smooth_slope(double d) const {
        const double g = p_.sharpness;
        const double t = d / p_.r_cut;
        if (!(t > 0.0 && t < 1.0) || g == 0.0) return 0.0;
        return g * (g + 1.0) * (std::pow(t, g) - std::pow(t, g - 1.0)) / p_.r_cut;
    }

    // dw/dr of a kept pair of weight w = pair(r) (w != 0).
    double pair_slope(double r, double w) const {
        switch (p_.weighting) {
            case 1:
                return -p_.scale * w;
            case 2:
                return r * r > 1e-30 ? -2.0 * w / r : 0.0;
            case 3:
                return smooth_slope(r) * smooth_at_zero_;
            default:
                return 0.0;
        }
    }

    // dw/d(r_ij, r_ik, r_jk) of a kept triple of weight w = triple(r_ij, r_ik, r_jk) (w != 0).
    void triple_slopes(double r_ij, double r_ik, double w, double out[3]) const {
        out[0] = out[1] = out[2] = 0.0;
        switch (p_.weighting) {
            case 1:
                out[0] = out[1] = out[2] = -p_.scale * w;
                return;
            case 2:
                if (r_ij * r_ij > 1e-30) out[0] = -2.0 * w / r_ij;
                return;
            case 3:
                out[0] = smooth_slope(r_ij) * smooth(r_ik);
                out[1] = smooth(r_ij) * smooth_slope(r_ik);
                return;
            default:
                return;
        }
    }

    double pair(double r) const {
        switch (p_.weighting) {
            case 0:
                return 1.0;
            case 1: {
                const double w = std::exp(-p_.scale * r);
                return w < p_.threshold ? 0.0 : w;
            }
            case 2:
                return r <= p_.r_cut ? 1.0 / std::max(1e-30, r * r) : 0.0;
            case 3:
                return (r <= p_.r_cut && p_.r_cut >= 0.0) ? smooth(r) * smooth_at_zero_ : 0.0;
            default:
                return 1.0;
        }
    }

    // r_ij and r_ik are the legs from the vertex atom, r_jk the opposite side.
    double triple(double r_ij, double r_ik, double r_jk) const {
        switch (p_.weighting) {
            case 0:
                return 1.0;
            case 1: {
                const double w = std::exp(-p_.scale * (r_ij + r_ik + r_jk));
                return w < p_.threshold ? 0.0 : w;
            }
            case 2:
                return r_ij <= p_.r_cut ? 1.0 / std::max(1e-30, r_ij * r_ij) : 0.0;
            case 3:
                return (r_ij <= p_.r_cut && r_ik <= p_.r_cut) ? smooth(r_ij) * smooth(r_ik) : 0.0;
            default:
                return 1.0;
        }
    }

private:
    const MbtrParameters& p_;
    double smooth_at_zero_;
};

double clamp_cosine(double c) {
    return std::clamp(c, -1.0, 1.0);
}

double degrees(double c) {
    return std::acos(c) * 180.0 / kPi;
}

// d x / d c of the broadened value x: 1 for the cosine, -180 / (pi sqrt(1 - c^2)) for the angle
// in degrees. At c = +-1 (a straight or folded triple) the angle has a kink, not a derivative:
// 0 is returned there (the one-sided slopes are opposite).
double angle_slope(double c, bool cosine) {
    if (cosine) return 1.0;
    const double s2 = 1.0 - c * c;
    return s2 > 0.0 ? -180.0 / (kPi * std::sqrt(s2)) : 0.0;
}

// d c / d(a, b, o) of the cosine c = (a^2 + b^2 - o^2) / (2 a b) between sides a and b with
// opposite side o: 1/b - c/a, 1/a - c/b, -o/(a b); 0 for a degenerate triangle (c held at 1).
void cosine_slopes(double a, double b, double o, double c, double out[3]) {
    if (!(2.0 * a * b > 0.0)) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    out[0] = 1.0 / b - c / a;
    out[1] = 1.0 / a - c / b;
    out[2] = -o / (a * b);
}

// Cosine of the angle between sides a and b of a triangle with opposite side o; 1 for a
// degenerate triangle.
double guarded_cosine(double a, double b, double o) {
    const double den = 2.0 * a * b;
    const double c = den > 0.0 ? (a * a + b * b - o * o) / den : 1.0;
    return clamp_cosine(c);
}

// Squared distance between two points, (dx^2 + dy^2) + dz^2; its square root is the distance
// every term uses.
double squared_distance_between(const double* u, const double* v) {
    const double dx = u[0] - v[0];
    const double dy = u[1] - v[1];
    const double dz = u[2] - v[2];
    return dx * dx + dy * dy + dz * dz;
}

constexpr double kNoReach = std::numeric_limits<double>::infinity();

// Largest length (a pair distance, or a triangle's perimeter) whose exponential weight
// exp(-scale * length) can still reach the threshold, with a margin: beyond it the weight is
// below the threshold by a factor of at least exp(-1e-6), far more than the rounding of the
// exponential and of the sums that form the length. Infinite when nothing is ever dropped.
double exponential_reach(const MbtrParameters& p) {
    if (!(p.scale > 0.0) || !(p.threshold > 0.0)) return kNoReach;
    const double reach = (-std::log(p.threshold) + 1e-6) / p.scale * (1.0 + 1e-9);
    return reach >= 0.0 ? reach : kNoReach;
}

// Everything one call shares: parameters, layout, weights, broadening, neighbour list. With
// Gradients, the same loops also add each contribution's derivative to the row's gradient
// blocks: a contribution w(lengths) v(x(lengths)) is a function of one pair vector (pair terms)
// or of two (three-body terms, whose third side is their difference), so its derivative is
// handed to RowGradients as derivatives with respect to pair vectors, which gives the positions
// and the strain alike.
template <bool Gradients>
class MbtrRun {
public:
    MbtrRun(const StructureBatch& batch, const MbtrParameters& p, double* out,
            const std::vector<std::int32_t>& species_of_atom, CallControl& call, const NeighborSearch& search,
            Broadening broadening, GradientResult* grad = nullptr)
        : batch_(batch),
          p_(p),
          out_(out),
          species_of_atom_(species_of_atom),
          call_(call),
          n_(static_cast<std::int64_t>(p.species.size())),
          g_(p.grid_n),
          features_(mbtr_feature_count(p)),
          weights_(p),
          broadener_(p, broadening, batch.n_atoms > 0 ? p.grid_n : 0),
          grad_(grad),
          search_(search),
          smooth_legs_(p.weighting == 3 && p.geometry != 0 && !is_two_body(p.geometry)) {
        if constexpr (Gradients) {
            if (batch.n_atoms > 0) pair_derivative_.resize(static_cast<std::size_t>(3 * g_));
        }
    }

    // Rows of one structure. Its neighbour rows are streamed a block of centres at a time (about
    // kPairBudget pairs), so a call holds one block of pairs rather than the structure's whole
    // list; every centre's pairs, their order and their bits are those of the whole list.
    void structure(const StructureTask& task) {
        const std::int64_t s = task.index;
        const std::int64_t first = task.first;
        const std::int64_t last = first + task.count;
        const std::int64_t atoms = last - first;
        if constexpr (Gradients) rows_.start_structure(first, atoms, features_);
        if (p_.geometry == 0) {
            one_body(s, first, last);
            return;
        }
        std::optional<NeighborRowStream> stream;
        if (atoms > 0) stream.emplace(task.view, &call_.control(), search_);
        stream_ = stream ? &*stream : nullptr;
        first_ = first;
        last_ = last;
        block_begin_ = block_end_ = first;
        block_size_ = kFirstBlock;
        if (p_.local) {
            for (std::int64_t i = first; i < last; ++i) {
                call_.stop_requested();
                double* row = out_ + i * features_;
                begin_row(i, false);
                local_atom(i, row);
                normalize(row, atoms, s);
                finish_row(i);
            }
        } else {
            double* row = out_ + s * features_;
            begin_row(s, true);
            if (is_two_body(p_.geometry)) {
                for (std::int64_t i = first; i < last; ++i) {
                    call_.stop_requested();
                    global_pairs(i, row);
                }
            } else if (p_.geometry == 3 || p_.geometry == 4) {
                for (std::int64_t i = first; i < last; ++i) global_triples(i, row);
            }
            normalize(row, atoms, s);
            finish_row(s);
        }
        stream_ = nullptr;
    }

private:
    using Spread = typename Broadener<Gradients>::Spread;

    // A structure row lists every atom of its structure; an atom row lists its centre first
    // and then (gather) every atom with an image in its list.
    void begin_row(std::int64_t row, bool structure_row) {
        if constexpr (Gradients) {
            rows_.begin_row(*grad_, row);
            if (structure_row) {
                rows_.touch_all();
            } else {
                rows_.atom(row);
            }
        }
    }

    void finish_row(std::int64_t row) {
        if constexpr (Gradients) rows_.finish_row(*grad_, row);
    }

    // One-body term: a unit Gaussian at each atom's atomic number in its species block. The
    // global row of a structure sums its atoms; a local row holds its own atom only. Nothing
    // here moves with the atoms or the cell: the derivatives are zero.
    void one_body(std::int64_t s, std::int64_t first, std::int64_t last) {
        const std::int64_t atoms = last - first;
        if (p_.local) {
            for (std::int64_t i = first; i < last; ++i) {
                double* row = out_ + i * features_;
                begin_row(i, false);
                broadener_.add(static_cast<double>(batch_.numbers[i]), 1.0,
                               row + species_of_atom_[i] * g_);
                normalize(row, atoms, s);
                finish_row(i);
            }
            return;
        }
        double* row = out_ + s * features_;
        begin_row(s, true);
        for (std::int64_t i = first; i < last; ++i) {
            broadener_.add(static_cast<double>(batch_.numbers[i]), 1.0,
                           row + species_of_atom_[i] * g_);
        }
        normalize(row, atoms, s);
        finish_row(s);
    }

    // Makes centre i's rows available (loading the block of centres that starts at i when it is
    // past the current one) and returns its first entry; its entries end at entries_end(i).
    std::int64_t entries_begin(std::int64_t i) {
        if (i >= block_end_) {
            block_begin_ = i;
            block_end_ = std::min(last_, i + block_size_);
            stream_->fill(rows_list_, block_begin_ - first_, block_end_ - first_);
            const std::int64_t pairs = rows_list_.offsets[block_end_ - block_begin_];
            const std::int64_t per_centre = std::max<std::int64_t>(1, pairs / (block_end_ - block_begin_));
            block_size_ = std::max<std::int64_t>(1, kPairBudget / per_centre);
        }
        return rows_list_.offsets[i - block_begin_];
    }
    std::int64_t entries_end(std::int64_t i) const { return rows_list_.offsets[i - block_begin_ + 1]; }

    // Batch index of the atom of entry e (the streamed rows index the structure's own atoms).
    std::int64_t neighbor(std::int64_t e) const { return first_ + list_->neighbors[e]; }

    bool zero_shift(std::int64_t e) const {
        const std::int32_t* m = list_->shifts.data() + 3 * e;
        return m[0] == 0 && m[1] == 0 && m[2] == 0;
    }

    static double length(double d2) { return std::sqrt(std::max(d2, 0.0)); }

    // Adds the derivative of one contribution (spread s at column `column`) with respect to the
    // pair vector of list entry e of centre i: d/dv[c] of bin k is a[c] v[k] + b[c] dv/dx[k].
    void add_pair_derivative(std::int64_t i, std::int64_t e, std::int64_t column, const Spread& s,
                             const double a[3], const double b[3]) {
        const std::int64_t n = s.end - s.begin;
        if (n <= 0) return;
        double* d = pair_derivative_.data();
        for (int c = 0; c < 3; ++c) {
            double* dc = d + c * n;
            for (std::int64_t k = 0; k < n; ++k) dc[k] = a[c] * s.v[k] + b[c] * s.dv[k];
        }
        rows_.add_pair(i, neighbor(e), list_->vectors.data() + 3 * e, column + s.begin, column + s.end, d);
    }

    // Pair term w(r) v(x(r)) of entry e of centre i: d/dv = (w'(r) v + w x'(r) dv/dx) v / r.
    void pair_derivative(std::int64_t i, std::int64_t e, std::int64_t column, const Spread& s, double r,
                         double w, double dw) {
        const double* vec = list_->vectors.data() + 3 * e;
        const double dx = p_.geometry == 1 ? 1.0 : -1.0 / (r * r);
        double a[3], b[3];
        for (int c = 0; c < 3; ++c) {
            const double u = vec[c] / r;
            a[c] = dw * u;
            b[c] = w * dx * u;
        }
        add_pair_derivative(i, e, column, s, a, b);
    }

    // Three-body term w v(x) of the entries ej, ek of centre i, with the derivatives of w and of
    // x with respect to the lengths (r_ij, r_ik, r_jk). r_ij and r_ik move with their own pair
    // vectors; r_jk = |v_j - v_k| with both.
    void triple_derivative(std::int64_t i, std::int64_t ej, std::int64_t ek, std::int64_t column, const Spread& s,
                           double r_ij, double r_ik, double r_jk, double w, const double dw[3],
                           const double dx[3]) {
        if (s.end <= s.begin) return;
        const double* vj = list_->vectors.data() + 3 * ej;
        const double* vk = list_->vectors.data() + 3 * ek;
        double a[3], b[3];
        double ujk[3];
        for (int c = 0; c < 3; ++c) ujk[c] = r_jk > 0.0 ? (vj[c] - vk[c]) / r_jk : 0.0;
        for (int c = 0; c < 3; ++c) {
            const double u = vj[c] / r_ij;
            a[c] = dw[0] * u + dw[2] * ujk[c];
            b[c] = w * (dx[0] * u + dx[2] * ujk[c]);
        }
        add_pair_derivative(i, ej, column, s, a, b);
        for (int c = 0; c < 3; ++c) {
            const double u = vk[c] / r_ik;
            a[c] = dw[1] * u - dw[2] * ujk[c];
            b[c] = w * (dx[1] * u - dx[2] * ujk[c]);
        }
        add_pair_derivative(i, ek, column, s, a, b);
    }

    // Each in-cell pair once (from its lower index); each periodic pair is met from both of its
    // atoms, so those entries count one half.
    void global_pairs(std::int64_t i, double* row) {
        const std::int64_t si = species_of_atom_[i];
        gather(i, false);
        for (std::size_t a = 0; a < kept_.size(); ++a) {
            const std::int64_t e = kept_[a];
            const double r = lengths_[a];
            const std::int64_t j = neighbor(e);
            const bool in_cell = zero_shift(e);
            if (in_cell && j < i) continue;
            const double x = p_.geometry == 1 ? r : 1.0 / r;
            if (!broadener_.reaches(x)) continue;  // spares the weight of far pairs
            const double factor = in_cell ? 1.0 : 0.5;
            const double weight = weights_.pair(r);
            const double w = factor * weight;
            if (w == 0.0) continue;
            const std::int64_t sj = species_of_atom_[j];
            const std::int64_t column = pair_index(std::min(si, sj), std::max(si, sj), n_) * g_;
            if constexpr (Gradients) {
                const Spread s = broadener_.spread(x, [](double value) { return value; }, std::isfinite(w));
                Broadener<Gradients>::accumulate(s.begin, s.end, s.v, w, row + column);
                pair_derivative(i, e, column, s, r, w, factor * weights_.pair_slope(r, weight));
            } else {
                broadener_.add(x, w, row + column);
            }
        }
    }

    // Entries of centre i kept for its terms, in list order, with their lengths. The order in
    // which contributions are added to a bin decides its last bits, and the order of two legs
    // decides which is the first one (inverse-square weighting of three-body terms). The list
    // is in the order of the documented radius even when the search is trimmed (compute_mbtr).
    // An atom row's derivatives list every atom with an image in the centre's list: the list
    // holds every pair that can contribute (its radius is at least the contributions' reach).
    void gather(std::int64_t i, bool drop_home) {
        kept_.clear();
        lengths_.clear();
        const std::int64_t entries = entries_begin(i);
        for (std::int64_t e = entries; e < entries_end(i); ++e) {
            if constexpr (Gradients) {
                if (drop_home) rows_.atom(neighbor(e));
            }
            if (length(list_->distances_squared[e]) <= kCoincident) continue;
            if (drop_home && neighbor(e) == i && zero_shift(e)) continue;
            kept_.push_back(e);
        }
        for (const std::int64_t e : kept_) lengths_.push_back(length(list_->distances_squared[e]));
        if (smooth_legs_) {
            // The smooth cutoff of a three-body weight is a product of one factor per leg: each
            // leg's factor (and slope) is computed once here rather than once per triangle.
            leg_f_.clear();
            leg_df_.clear();
            for (const double r : lengths_) {
                const bool inside = r <= p_.r_cut;
                leg_f_.push_back(inside ? weights_.smooth(r) : 0.0);
                if constexpr (Gradients) leg_df_.push_back(inside ? weights_.smooth_slope(r) : 0.0);
            }
        }
    }

    // dw/d(r_ij, r_ik, r_jk) of the kept triple of gathered legs a, b (weight w != 0).
    void triple_slopes(std::size_t a, std::size_t b, double r_ij, double r_ik, double w, double out[3]) const {
        if (smooth_legs_) {
            out[0] = leg_df_[a] * leg_f_[b];
            out[1] = leg_f_[a] * leg_df_[b];
            out[2] = 0.0;
            return;
        }
        weights_.triple_slopes(r_ij, r_ik, w, out);
    }

    // Angles at centre i between every two of its neighbour images (each unordered pair once).
    void global_triples(std::int64_t i, double* row) {
        gather(i, false);
        const std::int64_t pairs = n_ * (n_ + 1) / 2;
        const std::int64_t vertex_offset = species_of_atom_[i] * pairs;
        const bool cosine = p_.geometry == 4;
        for_each_triple([&](std::int64_t ej, std::int64_t ek, double r_ij, double r_ik, double r_jk,
                            double w, std::int64_t sj, std::int64_t sk, std::size_t a, std::size_t b) {
            const double c = clamp_cosine((list_->distances_squared[ej] + list_->distances_squared[ek] -
                                           r_jk * r_jk) / (2.0 * r_ij * r_ik));
            const std::int64_t block = vertex_offset + pair_index(std::min(sj, sk), std::max(sj, sk), n_);
            const auto angle = [cosine](double value) { return cosine ? value : degrees(value); };
            if constexpr (Gradients) {
                const Spread s = broadener_.spread(c, angle, std::isfinite(w));
                Broadener<Gradients>::accumulate(s.begin, s.end, s.v, w, row + block * g_);
                if (s.end <= s.begin) return;
                double dw[3], dx[3];
                triple_slopes(a, b, r_ij, r_ik, w, dw);
                cosine_slopes(r_ij, r_ik, r_jk, c, dx);
                const double slope = angle_slope(c, cosine);
                for (double& d : dx) d *= slope;
                triple_derivative(i, ej, ek, block * g_, s, r_ij, r_ik, r_jk, w, dw, dx);
            } else {
                broadener_.add(c, angle, w, row + block * g_);
            }
        });
    }

    // Every unordered pair {j, k} of the gathered neighbour images of the current centre, with
    // its three lengths, its three-body weight (pairs of weight 0 are skipped) and the species
    // indices of j and k.
    template <class Visit>
    void for_each_triple(Visit&& visit) const {
        const std::size_t count = kept_.size();
        // Exponential weighting drops a triangle whose perimeter exceeds the weight's reach;
        // such pairs {j, k} are passed over before the square root and the exponential. The
        // reach carries a margin, so every triangle passed over here would have been dropped
        // by the weight itself.
        const double perimeter_reach = p_.weighting == 1 ? exponential_reach(p_) : kNoReach;
        const bool prefilter = perimeter_reach < kNoReach;
        for (std::size_t a = 0; a < count; ++a) {
            // A centre can have thousands of neighbour images in a small cell; its triples
            // are polled per first leg so that one atom cannot hold up a cancel.
            call_.stop_requested();
            const std::int64_t ej = kept_[a];
            const double r_ij = lengths_[a];
            const double* vj = list_->vectors.data() + 3 * ej;
            const std::int64_t sj = species_of_atom_[neighbor(ej)];
            for (std::size_t b = a + 1; b < count; ++b) {
                const std::int64_t ek = kept_[b];
                const double r_ik = lengths_[b];
                double rest = 0.0;
                if (prefilter) {
                    rest = perimeter_reach - r_ij - r_ik;
                    if (!(rest >= 0.0)) continue;
                }
                const double d2_jk = squared_distance_between(vj, list_->vectors.data() + 3 * ek);
                if (prefilter && d2_jk > rest * rest) continue;
                const double r_jk = std::sqrt(d2_jk);
                const double w = smooth_legs_ ? (r_ij <= p_.r_cut && r_ik <= p_.r_cut ? leg_f_[a] * leg_f_[b] : 0.0)
                                              : weights_.triple(r_ij, r_ik, r_jk);
                if (w == 0.0) continue;
                visit(ej, ek, r_ij, r_ik, r_jk, w, sj, species_of_atom_[neighbor(ek)], a, b);
            }
        }
    }

    // Local rows: the centre carries label 0, a neighbour of species index s label s + 1.
    void local_atom(std::int64_t i, double* row) {
        gather(i, true);
        const std::size_t count = kept_.size();
        if (is_two_body(p_.geometry)) {
            for (std::size_t a = 0; a < count; ++a) {
                const std::int64_t e = kept_[a];
                const double r = lengths_[a];
                const double x = p_.geometry == 1 ? r : 1.0 / r;
                if (!broadener_.reaches(x)) continue;
                const double w = weights_.pair(r);
                if (w == 0.0) continue;
                const std::int64_t column = (species_of_atom_[neighbor(e)] + 1) * g_;
                if constexpr (Gradients) {
                    const Spread s = broadener_.spread(x, [](double value) { return value; }, std::isfinite(w));
                    Broadener<Gradients>::accumulate(s.begin, s.end, s.v, w, row + column);
                    pair_derivative(i, e, column, s, r, w, weights_.pair_slope(r, w));
                } else {
                    broadener_.add(x, w, row + column);
                }
            }
            return;
        }
        const std::int64_t m = n_ + 1;
        const std::int64_t centre_blocks = m * (m + 1) / 2;
        const bool cosine = p_.geometry == 4;
        for_each_triple([&](std::int64_t ej, std::int64_t ek, double r_ij, double r_ik, double r_jk, double w,
                            std::int64_t sj, std::int64_t sk, std::size_t a, std::size_t b) {
            // x is the cosine or the angle of it; the profiles are cached by the cosine's bits
            const auto angle = [cosine](double value) { return cosine ? value : degrees(value); };
            const double c_centre = guarded_cosine(r_ij, r_ik, r_jk);
            const double c_j = guarded_cosine(r_jk, r_ij, r_ik);
            const double c_k = guarded_cosine(r_jk, r_ik, r_ij);
            const std::int64_t block_centre = pair_index(std::min(sj, sk) + 1, std::max(sj, sk) + 1, m);
            const std::int64_t block_j = centre_blocks + m * sj + sk + 1;
            const std::int64_t block_k = centre_blocks + m * sk + sj + 1;
            if constexpr (Gradients) {
                double dw[3];
                triple_slopes(a, b, r_ij, r_ik, w, dw);
                // The three angles with their sides in (r_ij, r_ik, r_jk) order: at the centre
                // (sides r_ij, r_ik; opposite r_jk), at j (sides r_jk, r_ij; opposite r_ik), at k
                // (sides r_jk, r_ik; opposite r_ij).
                const auto angle_term = [&](double c, std::int64_t block, double a, double b, double o,
                                            int ia, int ib, int io) {
                    const Spread s = broadener_.spread(c, angle, std::isfinite(w));
                    Broadener<Gradients>::accumulate(s.begin, s.end, s.v, w, row + block * g_);
                    if (s.end <= s.begin) return;
                    double partial[3], dx[3];
                    cosine_slopes(a, b, o, c, partial);
                    const double slope = angle_slope(c, cosine);
                    dx[ia] = partial[0] * slope;
                    dx[ib] = partial[1] * slope;
                    dx[io] = partial[2] * slope;
                    triple_derivative(i, ej, ek, block * g_, s, r_ij, r_ik, r_jk, w, dw, dx);
                };
                angle_term(c_centre, block_centre, r_ij, r_ik, r_jk, 0, 1, 2);
                angle_term(c_j, block_j, r_jk, r_ij, r_ik, 2, 0, 1);
                angle_term(c_k, block_k, r_jk, r_ik, r_ij, 2, 1, 0);
            } else {
                // angle at the centre atom
                broadener_.add(c_centre, angle, w, row + block_centre * g_);
                // angle at neighbour j, between the centre and k
                broadener_.add(c_j, angle, w, row + block_j * g_);
                // angle at neighbour k, between the centre and j
                broadener_.add(c_k, angle, w, row + block_k * g_);
            }
        });
    }

    // Calls f(line) for every derivative line of the current row: three per listed atom and,
    // with strain, the nine of the strain block (each a row of F values).
    template <class F>
    void for_each_derivative_line(F&& f) {
        rows_.for_each_block([&](double* block) {
            for (int c = 0; c < 3; ++c) f(block + c * features_);
        });
        if (double* strain = rows_.strain()) {
            for (int c = 0; c < 9; ++c) f(strain + c * features_);
        }
    }

    void normalize(double* row, std::int64_t atoms, std::int64_t s) {
        switch (p_.normalization) {
            case 1: {
                double sum = 0.0;
                for (std::int64_t c = 0; c < features_; ++c) sum += row[c] * row[c];
                const double norm = std::sqrt(sum);
                if (norm > 0.0) {
                    for (std::int64_t c = 0; c < features_; ++c) row[c] /= norm;
                    if constexpr (Gradients) {
                        // y = x / |x|: dy = (dx - y (y . dx)) / |x|
                        for_each_derivative_line([&](double* line) {
                            double dot = 0.0;
                            for (std::int64_t c = 0; c < features_; ++c) dot += row[c] * line[c];
                            for (std::int64_t c = 0; c < features_; ++c) line[c] = (line[c] - row[c] * dot) / norm;
                        });
                    }
                }
                return;
            }
            case 2:
                if (atoms > 0) {
                    const double count = static_cast<double>(atoms);
                    for (std::int64_t c = 0; c < features_; ++c) row[c] /= count;
                    if constexpr (Gradients) {
                        for_each_derivative_line([&](double* line) {
                            for (std::int64_t c = 0; c < features_; ++c) line[c] /= count;
                        });
                    }
                }
                return;
            case 3:
                if (!p_.local && p_.geometry != 0) valle_oganov(row, s);
                return;
            default:
                return;
        }
    }

    // Multiplies one block by a cell-volume factor V / Q. With gradients, the derivative lines
    // of the block are scaled alike, and since V grows as 1 + tr(eps) under strain, each
    // diagonal strain line gains the scaled block itself.
    void scale_block(double* row, std::int64_t block, double factor) {
        double* b = row + block * g_;
        for (std::int64_t u = 0; u < g_; ++u) b[u] *= factor;
        if constexpr (Gradients) {
            for_each_derivative_line([&](double* line) {
                for (std::int64_t u = 0; u < g_; ++u) line[block * g_ + u] *= factor;
            });
            if (double* strain = rows_.strain()) {
                for (int a = 0; a < 3; ++a) {
                    double* line = strain + (4 * a) * features_ + block * g_;
                    for (std::int64_t u = 0; u < g_; ++u) line[u] += b[u];
                }
            }
        }
    }

    // Valle-Oganov factors make the row intensive: each block is divided by the number of
    // species combinations it counts and multiplied by the cell volume.
    void valle_oganov(double* row, std::int64_t s) {
        counts_.assign(static_cast<std::size_t>(n_), 0.0);
        for (std::int64_t i = batch_.offsets[s]; i < batch_.offsets[s + 1]; ++i) {
            counts_[species_of_atom_[i]] += 1.0;
        }
        const double volume = std::fabs(cell_determinant(batch_.cells + 9 * s));
        if (is_two_body(p_.geometry)) {
            for (std::int64_t a = 0; a < n_; ++a) {
                for (std::int64_t b = a; b < n_; ++b) {
                    const double q = a == b ? 0.5 * (counts_[a] * counts_[a]) : counts_[a] * counts_[b];
                    if (q <= 0.0) continue;
                    scale_block(row, pair_index(a, b, n_), volume / (q * (4.0 * kPi)));
                }
            }
            return;
        }
        const std::int64_t pairs = n_ * (n_ + 1) / 2;
        for (std::int64_t c = 0; c < n_; ++c) {
            for (std::int64_t a = 0; a < n_; ++a) {
                for (std::int64_t b = a; b < n_; ++b) {
                    const double product = counts_[a] * counts_[b] * counts_[c];
                    if (product <= 0.0) continue;
                    scale_block(row, c * pairs + pair_index(a, b, n_), volume / product);
                }
            }
        }
    }

    const StructureBatch& batch_;
    const MbtrParameters& p_;
    double* out_;
    const std::vector<std::int32_t>& species_of_atom_;
    CallControl& call_;
    std::int64_t n_;
    std::int64_t g_;
    std::int64_t features_;
    Weights weights_;
    Broadener<Gradients> broadener_;
    GradientResult* grad_;
    RowGradients rows_;                    // Gradients only
    std::vector<double> pair_derivative_;  // 3 x G, one contribution's d/dv (Gradients only)
    NeighborSearch search_;
    NeighborList rows_list_;                   // the current block of centres' rows
    const NeighborList* list_ = &rows_list_;
    NeighborRowStream* stream_ = nullptr;      // the current structure's stream
    std::int64_t first_ = 0;                   // the current structure's atoms [first_, last_)
    std::int64_t last_ = 0;
    std::int64_t block_begin_ = 0;             // centres [block_begin_, block_end_) are loaded
    std::int64_t block_end_ = 0;
    std::int64_t block_size_ = 0;
    std::vector<std::int64_t> kept_;
    std::vector<double> lengths_;
    bool smooth_legs_;                     // three-body terms under the smooth cutoff
    std::vector<double> leg_f_;            // per gathered leg: its smooth-cutoff factor
    std::vector<double> leg_df_;           // and its slope (Gradients only)
    std::vector<double> counts_;
};

}  // namespace

std::int64_t mbtr_block_count(std::int64_t n, std::int32_t geometry, bool local) {
    const auto code = static_cast<std::uint32_t>(geometry);  // negative codes count as large
    if (code == 0) return n;
    if (local) {
        if (code <= 2) return checked_add(n, 1);
        const std::int64_t m = checked_add(n, 1);
        return checked_mul(m, checked_add(checked_mul(3, m), -1)) / 2;
    }
    const std::int64_t pairs = checked_mul(n, checked_add(n, 1)) / 2;
    if (code <= 2) return pairs;
    return checked_mul(n, pairs);
}

std::int64_t mbtr_feature_count(const MbtrParameters& p) {
    const std::int64_t blocks =
        mbtr_block_count(static_cast<std::int64_t>(p.species.size()), p.geometry, p.local);
    return checked_mul(blocks, std::max<std::int64_t>(p.grid_n, 0));
}

double mbtr_neighbor_cutoff(const MbtrParameters& p) {
    double c = p.r_cut > 0.0 ? p.r_cut : 0.0;
    if (p.weighting == 1 && p.scale > 0.0) {
        // The exponential weight of a pair (or of a triangle's perimeter, about twice the leg
        // length) falls below the threshold beyond this radius.
        const double h = (p.geometry == 3 || p.geometry == 4) ? 0.5 : 1.0;
        c = std::max(-std::log(p.threshold) * h / p.scale, c);
    }
    if (!(c > 0.0)) c = p.grid_max;
    return c;
}

bool mbtr_trims_radius(const MbtrParameters& p) {
    const double documented = mbtr_neighbor_cutoff(p);
    const double reach = mbtr_contribution_reach(p);
    return is_finite(documented) && documented > 0.0 && reach > 0.0 && reach < documented;
}

double mbtr_contribution_reach(const MbtrParameters& p) {
    // Lengths are compared as computed (a square root, a sum of three); a relative margin of
    // 1e-9 covers their rounding many times over.
    double reach = kNoReach;
    auto limit = [&](double r) {
        if (r >= 0.0 && r < kNoReach) reach = std::min(reach, r * (1.0 + 1e-9));
    };
    const auto code = static_cast<std::uint32_t>(p.geometry);
    if (code == 0) return kNoReach;
    if (code <= 2) {
        // The grid window: a distance beyond grid_max + 8 sigma (geometry 1), or a distance
        // whose inverse falls below grid_min - 8 sigma (geometry 2), is never broadened.
        const double above = p.grid_max + 8.0 * p.grid_sigma;
        const double below = p.grid_min - 8.0 * p.grid_sigma;
        if (p.geometry == 1) limit(above);
        if (p.geometry == 2 && below > 0.0) limit(1.0 / below);
        // The weight: the exponential falls below its threshold, the inverse square and the
        // smooth cutoff vanish beyond r_cut.
        if (p.weighting == 1) limit(exponential_reach(p));
        if ((p.weighting == 2 || p.weighting == 3) && p.r_cut >= 0.0) limit(p.r_cut);
        return reach;
    }
    // Three-body terms: every angle lands in the window, so only the weight bounds a leg. The
    // perimeter of a kept triangle is within the exponential's reach and at least twice its
    // longer leg; the smooth cutoff needs both legs within r_cut. The inverse square bounds only
    // the first leg, so the second keeps the documented radius.
    if (p.weighting == 1) limit(0.5 * exponential_reach(p));
    if (p.weighting == 3 && p.r_cut >= 0.0) limit(p.r_cut);
    return reach;
}

namespace {

// The checks of a call in their documented order; the shape of its rows. species_of_atom
// receives each atom's species index.
ResultShape plan_mbtr(const StructureBatch& batch, const MbtrParameters& p, std::vector<std::int32_t>& species_of_atom) {
    validate_function_batch(batch);
    species_of_atom = batch_species_positions(batch, p.species);
    // Written so that NaN fails: a NaN or infinite bound or width gives NaN or empty rows.
    if (p.grid_n < 2 || !(p.grid_min < p.grid_max) || !(p.grid_sigma > 0.0) || !is_finite(p.grid_min) ||
        !is_finite(p.grid_max) || !is_finite(p.grid_sigma)) {
        throw std::invalid_argument("invalid MBTR grid");
    }
    if (p.species.empty()) throw std::invalid_argument("species must not be empty");
    // Duplicates were refused by the species check; a listed number below 1 is refused
    // here even when no atom carries it.
    if (std::any_of(p.species.begin(), p.species.end(), [](std::int32_t z) { return z <= 0; })) {
        throw std::invalid_argument("species must contain unique positive atomic numbers");
    }
    // Parameters of the selected weighting (unused ones are not inspected): a decay rate and
    // a weight threshold of exponential weighting, the exponent of the smooth cutoff.
    if (p.weighting == 1) {
        if (!(p.scale >= 0.0) || !is_finite(p.scale)) {
            throw std::invalid_argument("invalid MBTR weighting parameter: scale");
        }
        if (!(p.threshold >= 0.0 && p.threshold <= 1.0)) {
            throw std::invalid_argument("invalid MBTR weighting parameter: threshold");
        }
    }
    if (p.weighting == 3 && (!(p.sharpness >= 0.0) || !is_finite(p.sharpness))) {
        throw std::invalid_argument("invalid MBTR weighting parameter: sharpness");
    }
    // r_cut bounds the neighbour search under every weighting: a NaN would silently
    // fall back to grid_max.
    if (std::isnan(p.r_cut)) throw std::invalid_argument("invalid MBTR weighting parameter: r_cut");
    const ResultShape shape{p.local ? batch.n_atoms : batch.n_structures, mbtr_feature_count(p)};
    // The broadening keeps five tables of grid_n values (bin edges, their scaled
    // arguments, one profile), built only when some structure has atoms; with the
    // result they must fit before anything is allocated.
    // (A result whose byte size does not fit in 64 bits is left to the result buffer,
    // which reports that overflow.)
    const double tables = batch.n_atoms > 0 ? 5.0 * 8.0 * static_cast<double>(p.grid_n) : 0.0;
    const double result = static_cast<double>(shape.rows) * static_cast<double>(shape.columns) * 8.0;
    if (result < 0x1p63) require_allocatable(result + tables, "MBTR grid does not fit in memory, lower grid_n");
    return shape;
}

// Rows (and with a gradient result, their derivatives) with pairs accepted within
// search.cutoff, listed in the order of the search at search.order_radius.
template <bool Gradients>
void run_mbtr(const StructureBatch& batch, const MbtrParameters& p, double* out,
              const std::vector<std::int32_t>& species_of_atom, CallControl& call, const NeighborSearch& search,
              Broadening broadening, GradientResult* grad) {
    // A cancel pending after the checks fails at once; then structure by structure with
    // immediate cancellation. Each structure streams its own neighbour rows; the checks a list of
    // the whole batch makes before its first structure (the radius, every cell) are made here
    // first, by the search itself on each cell without its atoms, so that a bad radius or a
    // singular cell fails the call before any structure counts as done.
    const LoopPolicy policy{Progress::reset, Cancellation::immediate, true, NeighborScope::none};
    MbtrRun<Gradients> run(batch, p, out, species_of_atom, call, search, broadening, grad);
    start_structure_work(batch, call, policy);
    if (p.geometry != 0) {
        static constexpr double kUnitCell[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        static constexpr std::int32_t kPeriodic[3] = {1, 1, 1};
        const StructureView radius_only(nullptr, nullptr, kUnitCell, kPeriodic, 0);
        NeighborRowStream{radius_only, &call.control(), search};
        for (std::int64_t s = 0; s < batch.n_structures; ++s) {
            const StructureView cell_only(nullptr, nullptr, batch.cells + 9 * s, batch.pbc + 3 * s, 0);
            NeighborRowStream{cell_only, &call.control(), search};
        }
    }
    for_each_structure(batch, call, policy, search, [&](const StructureTask& task) { run.structure(task); });
}

ResultBuffer compute_mbtr_rows(const StructureBatch& batch, const MbtrParameters& p, CallControl& call,
                               const NeighborSearch& search, Broadening broadening) {
    std::vector<std::int32_t> species_of_atom;
    return plan_then_run([&] { return plan_mbtr(batch, p, species_of_atom); },
                         [&](double* out) {
                             run_mbtr<false>(batch, p, out, species_of_atom, call, search, broadening, nullptr);
                         });
}

// Pairs are accepted only within the reach of a contribution, but listed in the order of the
// documented radius: the list is the documented one without the pairs whose every
// contribution is skipped (outside the grid window, weight dropped or zero). Those add nothing
// at all, so every row keeps its bits. A documented radius the search rejects (infinite, say,
// with a zero threshold) is passed on as it is, so that the call fails as documented.
NeighborSearch documented_search(const MbtrParameters& p) {
    const double documented = mbtr_neighbor_cutoff(p);
    const bool trims = mbtr_trims_radius(p);
    NeighborSearch search{trims ? mbtr_contribution_reach(p) : documented, NeighborScheme::count_then_fill,
                          true, true};
    search.order_radius = trims ? documented : 0.0;
    return search;
}

}  // namespace

ResultBuffer compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, CallControl& call) {
    return compute_mbtr_rows(batch, p, call, documented_search(p), Broadening::windowed);
}

GradientResult compute_mbtr_gradients(const StructureBatch& batch, const MbtrParameters& p, CallControl& call,
                                      bool strain) {
    std::vector<std::int32_t> species_of_atom;
    const NeighborSearch search = documented_search(p);
    return plan_then_run_gradients(strain, [&] { return plan_mbtr(batch, p, species_of_atom); },
                                   [&](GradientResult& out) {
                                       run_mbtr<true>(batch, p, out.values().data(), species_of_atom, call, search,
                                                      Broadening::windowed, &out);
                                   });
}

ResultBuffer compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, CallControl& call,
                          double neighbor_cutoff, Broadening broadening) {
    return compute_mbtr_rows(batch, p, call,
                             NeighborSearch{neighbor_cutoff, NeighborScheme::count_then_fill, true, true}, broadening);
}

}  // namespace veltrane::mbtr
