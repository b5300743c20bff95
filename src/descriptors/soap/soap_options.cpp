/*
 * Computes the per-row SOAP feature count and checks a set of options before use. The count
 * multiplies a per-degree count, chosen by the compression layout, by L+1. Every product and sum
 * goes through overflow-checked arithmetic. Validation runs basic ranges first, then the sizes of
 * the chosen radial basis, then finiteness and sign checks of the basis arrays, grid, weights and
 * weighting parameters. It throws invalid_argument at the first failure.
 */
#include "descriptors/soap/soap_options.hpp"

#include <stdexcept>

#include "core/structure_batch.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::soap {

namespace {

// Both wrappers fix the overflow message, so any overflow in the feature count reports the same
// error text.
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    return veltrane::checked_mul(a, b, "SOAP feature count does not fit in 64 bits");
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    return veltrane::checked_add(a, b, "SOAP feature count does not fit in 64 bits");
}

// n (n + 1) / 2 with truncating division.
std::int64_t pairs_upper(std::int64_t n) { return checked_mul(n, checked_add(n, 1)) / 2; }

// An empty vector counts as finite.
bool all_finite(const std::vector<double>& v) {
    for (double x : v) {
        if (!is_finite(x)) return false;
    }
    return true;
}

// Not negative; -0.0 passes.
bool finite_not_negative(double x) { return is_finite(x) && !(x < 0.0); }

}  // namespace

// Example: S=2, N=3, L=2. Compression 1 gives 3*4/2=6 per degree. Compression 2 gives 2*9=18.
// Compression 3 gives 2*6=12. Compression 0, and any unvalidated value, gives pairs_upper(6)=21,
// so 21*3=63 features.
std::int64_t soap_feature_count(const SoapOptions& o) {
    const std::int64_t s = static_cast<std::int64_t>(o.species.size());
    const std::int64_t n = o.n_max;
    std::int64_t per_l = 0;
    switch (o.compression) {
        case 1: per_l = pairs_upper(n); break;
        case 2: per_l = checked_mul(s, checked_mul(n, n)); break;
        case 3: per_l = checked_mul(s, pairs_upper(n)); break;
        default: per_l = pairs_upper(checked_mul(s, n)); break;
    }
    return checked_mul(per_l, checked_add(static_cast<std::int64_t>(o.l_max), 1));
}

// The basic test gathers all scalar ranges and requires one species weight per species, before any
// array is sized or scanned.
void validate_soap_options(const SoapOptions& o) {
    const bool basic = is_finite(o.r_cut) && is_finite(o.sigma) && o.r_cut > 0.0 && o.sigma > 0.0 &&
                       o.n_max >= 1 && o.l_max >= 0 && o.l_max <= soap_max_degree && o.num_threads >= 0 &&
                       (o.radial_basis == 0 || o.radial_basis == 1) && o.compression >= 0 &&
                       o.compression <= 3 && o.species_weights.size() == o.species.size();
    if (!basic) throw std::invalid_argument("invalid SOAP parameters");

    // Sizes compared in 128 bits: (L+1) N N cannot wrap for any int n_max.
    using u128 = unsigned __int128;
    // (L+1)*N is the expected alphas length. Times N again, it is the expected betas length.
    const u128 nl = static_cast<u128>(o.l_max + 1) * static_cast<u128>(o.n_max);
    if (o.radial_basis == 1) {
        const u128 g = o.radial_grid.size();
        // A polynomial basis needs at least two grid points, one weight per point and N*G values.
        if (o.radial_grid.size() < 2 || o.radial_weights.size() != o.radial_grid.size() ||
            static_cast<u128>(o.radial_values.size()) != static_cast<u128>(o.n_max) * g) {
            throw std::invalid_argument("invalid SOAP polynomial radial basis size");
        }
    } else {
        if (static_cast<u128>(o.alphas.size()) != nl ||
            static_cast<u128>(o.betas.size()) != nl * static_cast<u128>(o.n_max)) {
            throw std::invalid_argument("invalid SOAP radial basis size");
        }
    }
    // This check and the checks below run for either basis, so the arrays of the unused basis are
    // still checked.
    if (!all_finite(o.alphas) || !all_finite(o.betas)) {
        throw std::invalid_argument("SOAP radial basis must be finite");
    }
    // r^l exp(-alpha r^2) with alpha < 0 grows without bound: the expansion gives values ~1e56.
    for (double alpha : o.alphas) {
        if (alpha < 0.0) throw std::invalid_argument("invalid SOAP parameters");
    }
    for (double r : o.radial_grid) {
        // Radii must lie in [0, r_cut]. The negated comparison also rejects NaN.
        if (!finite_not_negative(r) || !(r <= o.r_cut)) {
            throw std::invalid_argument("SOAP polynomial radial grid must be finite and in range");
        }
    }
    for (double w : o.radial_weights) {
        // Zero weights are rejected, unlike the other non-negative parameters.
        if (!is_finite(w) || !(w > 0.0)) {
            throw std::invalid_argument("SOAP polynomial radial weights must be positive and finite");
        }
    }
    if (!all_finite(o.radial_values)) {
        throw std::invalid_argument("SOAP polynomial radial basis must be finite");
    }
    if (!all_finite(o.species_weights)) {
        throw std::invalid_argument("SOAP species weights must be finite");
    }
    // The weighting parameters are checked only when a function is selected.
    if (o.weighting_has_function) {
        const bool ok = (o.weighting_function >= 1 && o.weighting_function <= 3) &&
                        is_finite(o.weighting_r0) && o.weighting_r0 > 0.0 &&
                        finite_not_negative(o.weighting_c) && finite_not_negative(o.weighting_d) &&
                        finite_not_negative(o.weighting_m);
        if (!ok) throw std::invalid_argument("invalid SOAP weighting parameters");
        // Function 2, c / (d + u^m), is infinite at the centre atom's own entry (u = 0) when
        // d = 0 and m > 0, unless w0 replaces that entry's weight: NaN rows otherwise.
        if (o.weighting_function == 2 && o.weighting_d == 0.0 && o.weighting_m > 0.0 && !o.weighting_has_w0) {
            throw std::invalid_argument("invalid SOAP weighting parameters");
        }
    }
    // w0 is checked whenever it is set, whether or not a function is selected.
    if (o.weighting_has_w0 && !finite_not_negative(o.weighting_w0)) {
        throw std::invalid_argument("invalid SOAP w0 weighting");
    }
}

}  // namespace veltrane::soap
