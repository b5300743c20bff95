// Special functions of the Featomic-compatible radial integrals and LODE potential factors.
#pragma once

namespace veltrane::featomic {

// Kummer's confluent hypergeometric function M(a, b, z) = 1F1(a; b; z) for the parameter ranges
// the GTO radial integrals produce (a > 0 half-integers, b = l + 3/2, any real z).
//   z >= 0, and -8 <= z < 0: the power series;
//   z < 0 with b - a a non-positive integer: the terminating polynomial after Kummer's
//     transformation M(a, b, z) = e^z M(b - a, b, -z);
//   z < -8: Kummer's transformation, with M(g, b, x) by its series for moderate x and by the
//     large-x asymptotic expansion otherwise, climbing the three-term recurrence in a from the
//     fractional part of b - a.
// Throws std::invalid_argument "Featomic radial integral overflow" when a series overflows, and
// "Featomic radial integral did not converge" when no branch reaches its tolerance within its
// term limit (never returns an unconverged value).
double hyp1f1(double a, double b, double z);

// The power series of M(a[k], b[k], z[k]) for `count` independent lanes at once, each with
// exactly the operations, order and stopping rule of the single series (so the same bits); the
// lanes' dependent multiply-divide chains overlap in the processor. Results into out[k].
void hyp1f1_series_lanes(int count, const double* a, const double* b, const double* z, double* out);

// Exponential integral E1(x) = int_x^inf e^-t / t dt for x > 0 (+inf for x <= 0): the power
// series below 1, the continued fraction of e^x E1(x) from 1 on. Relative error a few 1e-16.
double exponential_integral_e1(double x);

}  // namespace veltrane::featomic
