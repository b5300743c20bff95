#include "descriptors/soap_turbo/soap_turbo_options.hpp"

#include <algorithm>
#include <sstream>
#include <cctype>
#include <stdexcept>

#include "core/structure_batch.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::soap_turbo {

namespace {

const char* const kCountOverflow = "SOAPTurbo feature count does not fit in 64 bits";

std::int64_t mul(std::int64_t a, std::int64_t b) { return checked_mul(a, b, kCountOverflow); }
std::int64_t add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kCountOverflow); }

// Offsets of each species' first radial function in the concatenated radial index space.
std::vector<std::int64_t> first_indices(const std::vector<std::int32_t>& alpha_max) {
    std::vector<std::int64_t> first;
    std::int64_t off = 0;
    for (const std::int32_t a : alpha_max) {
        first.push_back(off);
        off = add(off, a);
    }
    return first;
}

// x and y of an x_y text (each 0, 1 or 2), or false when the text is not of that form.
bool parse_xy(const std::string& c, int& x, int& y) {
    if (c.size() != 3 || c[1] != '_') return false;
    if (c[0] < '0' || c[0] > '2' || c[2] < '0' || c[2] > '2') return false;
    x = c[0] - '0';
    y = c[2] - '0';
    return true;
}

void check_per_species(const std::vector<double>& values, std::size_t n, const char* name) {
    if (values.size() != n) {
        throw std::invalid_argument(std::string("SOAPTurbo ") + name + " must have one value per species");
    }
    for (const double v : values) {
        if (!is_finite(v)) throw std::invalid_argument(std::string("SOAPTurbo ") + name + " must be finite");
    }
}

}  // namespace

std::string normalize_compression(const std::string& text) {
    std::string c = text;
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (c == "off" || c == "none") c.clear();
    return c;
}

std::int64_t soap_turbo_feature_count(const SoapTurboOptions& o) {
    if (o.species.empty() || o.alpha_max.empty()) return 0;
    const std::int64_t lw = add(o.l_max, 1);
    const std::string c = normalize_compression(o.compression);
    std::int64_t total = 0;
    for (const std::int32_t a : o.alpha_max) total = add(total, a);
    if (c.empty()) return mul(mul(total, add(total, 1)) / 2, lw);
    if (c == "trivial") {
        // Pairs n <= n' of the upper triangle in which n or n' is the first function f_j of a
        // species (sorted, distinct, inside the index space): the rows of the first indices,
        // total - f_j pairs each, plus the pairs (n, f_j) with n < f_j not itself a first index,
        // f_j - j of them. Closed form, so absurd unvalidated counts cost no time.
        std::vector<std::int64_t> first = first_indices(o.alpha_max);
        std::sort(first.begin(), first.end());
        first.erase(std::unique(first.begin(), first.end()), first.end());
        std::int64_t pairs = 0;
        std::int64_t j = 0;
        for (const std::int64_t f : first) {
            if (f < 0 || f >= total) continue;
            pairs = add(pairs, add(total - f, f - j));
            ++j;
        }
        return mul(pairs, lw);
    }
    int x = 0, y = 0;
    if (!parse_xy(c, x, y)) return 0;
    const std::int64_t big_a = o.alpha_max[0];
    const std::int64_t big_s = static_cast<std::int64_t>(o.alpha_max.size());
    const std::int64_t a = x == 0 ? 1 : big_a;
    const std::int64_t b = y == 0 ? 1 : big_s;
    if (x == 1 || y == 1) {
        return mul(mul(mul(mul(x == 2 ? big_a : 1, a), b), y == 2 ? big_s : 1), lw);
    }
    const std::int64_t m = mul(a, b);
    return mul(mul(m, add(m, 1)) / 2, lw);
}

double largest_radial_width_ratio(std::int32_t alpha_max, std::int32_t basis) {
    // Measured against quadrature of the projections (2-atom clusters, neighbour at 0.65
    // rcut_hard): the widest radial width, in units of rcut_hard, at which every row value stays
    // within 1e-8 up to alpha_max 7 (basis 0) or 8 (basis 1), with a margin of about 1.5; beyond,
    // the width that keeps the accuracy of the narrow-width rows. basis 1 counts the Gaussian.
    static constexpr double kPolynomial[11] = {10.0, 10.0, 10.0, 4.0, 2.0, 2.0, 1.0, 0.25, 0.25, 0.25, 0.25};
    static constexpr double kWithGaussian[12] = {10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 4.0, 2.0, 1.0, 0.5, 0.5, 0.5};
    if (alpha_max < 1) return kWidthHigh;
    if (basis == 1) return kWithGaussian[std::min(alpha_max, 11)];
    return kPolynomial[std::min(alpha_max, 10)];
}

void validate_soap_turbo_options(const SoapTurboOptions& o) {
    const std::size_t ns = o.species.size();
    if (ns == 0 || o.alpha_max.size() != ns) {
        throw std::invalid_argument("SOAPTurbo species and alpha_max must have the same non-zero length");
    }
    // nf also stays within [1e-6, 1e6]: outside it the squared width of the soft filter,
    // (1 - rcut_soft/rcut_hard)^2 / nf^2, overflows or vanishes against the atom width and the
    // soft-region integrals become 0/0.
    const bool basic = o.l_max >= 0 && o.l_max <= 20 && is_finite(o.rcut_hard) && o.rcut_hard > 0.0 &&
                       is_finite(o.rcut_soft) && o.rcut_soft > 0.0 && o.rcut_soft <= o.rcut_hard &&
                       is_finite(o.nf) && o.nf > 0.0 && o.nf >= 1.0 / kNfBand && o.nf <= kNfBand &&
                       (o.basis == 0 || o.basis == 1) && o.radial_enhancement >= 0 &&
                       o.radial_enhancement <= 2;
    if (!basic) throw std::invalid_argument("invalid SOAPTurbo parameters");
    // The upward moment recurrence loses accuracy with the number of functions; beyond these
    // counts the overlap matrix is numerically singular.
    const std::int32_t cap = o.basis == 1 ? 11 : 10;
    for (const std::int32_t a : o.alpha_max) {
        if (a <= 0 || a > cap) throw std::invalid_argument("SOAPTurbo alpha_max exceeds the upstream stable range");
    }
    check_per_species(o.atom_sigma_r, ns, "atom_sigma_r");
    check_per_species(o.atom_sigma_r_scaling, ns, "atom_sigma_r_scaling");
    check_per_species(o.atom_sigma_t, ns, "atom_sigma_t");
    check_per_species(o.atom_sigma_t_scaling, ns, "atom_sigma_t_scaling");
    check_per_species(o.amplitude_scaling, ns, "amplitude_scaling");
    check_per_species(o.central_weight, ns, "central_weight");
    for (std::size_t s = 0; s < ns; ++s) {
        const bool positive = o.atom_sigma_r[s] > 0.0 && o.atom_sigma_t[s] > 0.0 &&
                              o.atom_sigma_r_scaling[s] * o.rcut_hard + o.atom_sigma_r[s] > 0.0 &&
                              o.atom_sigma_t_scaling[s] * o.rcut_hard + o.atom_sigma_t[s] > 0.0 &&
                              o.amplitude_scaling[s] >= 0.0;
        if (!positive) throw std::invalid_argument("SOAPTurbo species parameters must remain positive and finite");
    }
    // The widths grow (or shrink) linearly with distance, so their extremes over [0, rcut_hard]
    // are the two end values. Keeping both within [1e-6, 10] rcut_hard keeps every squared
    // width, 1/width and r_h^2/width^2 of the expansion finite and non-zero (a width that is
    // positive by the check above can still square to zero or to infinity), and keeps the
    // upward moment recurrence away from wide Gaussians, where it cancels catastrophically.
    const double low = kWidthLow * o.rcut_hard;
    const double high = kWidthHigh * o.rcut_hard;
    for (std::size_t s = 0; s < ns; ++s) {
        const double ends[4] = {o.atom_sigma_r[s], o.atom_sigma_r_scaling[s] * o.rcut_hard + o.atom_sigma_r[s],
                                o.atom_sigma_t[s], o.atom_sigma_t_scaling[s] * o.rcut_hard + o.atom_sigma_t[s]};
        for (const double w : ends) {
            if (!(w >= low && w <= high)) {
                throw std::invalid_argument("SOAPTurbo atom widths must lie between 1e-6 and 10 times rcut_hard");
            }
        }
    }
    // The radial moments of a Gaussian against (1 − x)^(k+3) come from an upward recurrence in
    // k that cancels more the wider the Gaussian is next to rcut_hard, and the overlap of more
    // functions amplifies that rounding further. Each species' radial width is kept where its
    // rows stay within the accuracy stated for its alpha_max (1e-8 up to 7).
    for (std::size_t s = 0; s < ns; ++s) {
        const double ratio = largest_radial_width_ratio(o.alpha_max[s], o.basis);
        const double widest = std::max(o.atom_sigma_r[s], o.atom_sigma_r_scaling[s] * o.rcut_hard + o.atom_sigma_r[s]);
        if (!(widest <= ratio * o.rcut_hard)) {
            std::ostringstream message;
            message << "SOAPTurbo atom_sigma_r must stay within " << ratio << " times rcut_hard at alpha_max "
                    << o.alpha_max[s] << " with basis " << o.basis;
            throw std::invalid_argument(message.str());
        }
    }
    const std::string c = normalize_compression(o.compression);
    int x = 0, y = 0;
    const bool xy = parse_xy(c, x, y);
    if (!(c.empty() || c == "trivial" || xy)) {
        throw std::invalid_argument("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    }
    if (xy) {
        for (const std::int32_t a : o.alpha_max) {
            if (a != o.alpha_max[0]) {
                throw std::invalid_argument("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
            }
        }
    }
    for (const std::int32_t z : o.central_species) {
        if (std::find(o.species.begin(), o.species.end(), z) == o.species.end()) {
            throw std::invalid_argument("SOAPTurbo central_species must be contained in species");
        }
    }
}

}  // namespace veltrane::soap_turbo
