// Elementary functions for the hot loops, one routine for a single value (double) and for four
// values at once (Lanes4). Every routine is a fixed sequence of IEEE additions, multiplications,
// one division at most, bit operations and selections, the same for both types, with no branch
// on a value: lane b of the Lanes4 result carries exactly the bits of the double routine applied
// to lane b's input, whatever the neighbours in the other lanes, so a loop gives the same bits
// however it is cut into lanes (and in the baseline and the AVX2 clone alike, as contraction
// into fused multiply-adds is off).
//
// Accuracy against the exact function (checked with mpmath at many points, including the
// boundaries of every reduction and region, in tests/test_vector_math.py):
//   exp  below 1 ulp over the whole double range. exp(x) = +inf for x > 709.782712893384
//        (overflow), subnormal results from x < -708.396, 0 below x < -745.1332191019412
//        (within one subnormal ulp at the threshold); exp(+-0) = 1, exp(-inf) = 0,
//        exp(+inf) = +inf, NaN in gives NaN out.
//   erf  below 1 ulp everywhere; odd to the last bit, erf(+-0) = +-0, tiny x: 2x/sqrt(pi)
//        (subnormal x within one subnormal ulp), |x| >= 5.93 (where the exact value rounds
//        to +-1 from 5.86 on): +-1, erf(+-inf) = +-1, NaN in gives NaN out.
//   exp_minus_square  exp(-x^2) below 1 ulp: x^2 is carried as an exact sum of two doubles
//        into the reduction, so large |x| loses nothing to the rounding of the square.
//
// The helpers are always inlined (as in vector_lanes.hpp): inside an AVX2 clone they compile to
// AVX2 code, and no 32-byte vector crosses a call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "numerics/vector_lanes.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace veltrane::vector_math {

typedef std::uint64_t Bits4 __attribute__((vector_size(32)));

namespace detail {

// The 64-bit pattern type of V: one integer for a double, four for Lanes4.
template <class V>
struct BitsOf {
    using type = std::uint64_t;
};
template <>
struct BitsOf<Lanes4> {
    using type = Bits4;
};
template <class V>
using Bits = typename BitsOf<V>::type;

template <class V>
[[gnu::always_inline]] inline Bits<V> to_bits(V x) {
    return std::bit_cast<Bits<V>>(x);
}

template <class V>
[[gnu::always_inline]] inline V from_bits(Bits<V> b) {
    return std::bit_cast<V>(b);
}

// True when at least one lane of a comparison's mask is set (a bool for a double).
template <class M>
[[gnu::always_inline]] inline bool any_lane(M m) {
    if constexpr (sizeof(M) <= sizeof(std::uint64_t)) {
        return m != 0;
    } else {
        return (m[0] | m[1] | m[2] | m[3]) != 0;
    }
}

template <class V>
[[gnu::always_inline]] inline Bits<V> splat_bits(std::uint64_t b) {
    if constexpr (sizeof(V) == sizeof(double)) {
        return b;
    } else {
        return Bits4{b, b, b, b};
    }
}

// c[0] + c[1] x + ... + c[N-1] x^(N-1) in Estrin's order: pairs c[2i] + c[2i+1] x, then pairs
// of those joined with x^2, then with x^4, ... The chain of dependent operations is about
// 2 log2(N) long instead of Horner's 2N, so that successive values overlap in the pipeline;
// the order is fixed, the same for a double and in every lane.
template <class V, int N>
[[gnu::always_inline]] inline V polynomial(V x, const double (&c)[N]) {
    V terms[(N + 1) / 2];
    int count = 0;
    for (int i = 0; i < N; i += 2) terms[count++] = i + 1 < N ? splat<V>(c[i]) + splat<V>(c[i + 1]) * x : splat<V>(c[i]);
    V power = x * x;
    while (count > 1) {
        int joined = 0;
        for (int i = 0; i < count; i += 2) terms[joined++] = i + 1 < count ? terms[i] + terms[i + 1] * power : terms[i];
        count = joined;
        if (count > 1) power = power * power;
    }
    return terms[0];
}

// Coefficients from tools/vector_math_coefficients.py (Chebyshev interpolation in 60 digits,
// rounded to double; lowest power first).

// (e^r - 1 - r) / r^2 on |r| <= 0.3466, relative error 2.97e-18
inline constexpr double kExpTail[11] = {
    0x1.0000000000000p-1,
    0x1.5555555555557p-3,
    0x1.5555555555556p-5,
    0x1.11111111100dcp-7,
    0x1.6c16c16c162d5p-10,
    0x1.a01a01abe78f9p-13,
    0x1.a01a01a6d84aap-16,
    0x1.71de0232f4775p-19,
    0x1.27e4db653346ep-22,
    0x1.af4de6a36d4fcp-26,
    0x1.1f7301a8efa5cp-29};

// erf(x) / x - 1 in z = x^2, |x| <= 0.84375, absolute error 1.41e-19
inline constexpr double kErfSeries[12] = {
    0x1.06eba8214db69p-3,
    -0x1.812746b0379e6p-2,
    0x1.ce2f21a042acfp-4,
    -0x1.b82ce31281a71p-6,
    0x1.565bcd0ceb1d7p-8,
    -0x1.c02db3a033205p-11,
    0x1.f9a317b0dcb87p-14,
    -0x1.f4d0c17daf57fp-17,
    0x1.b9c9ed1d47fd5p-20,
    -0x1.5e1b368bdf09ep-23,
    0x1.e819bbd6706fep-27,
    -0x1.e82ab4a2799adp-31};
inline constexpr double kErfAtOne = 0x1.af767a741088bp-1;
// erf(1 + s) - kErfAtOne on [-0.15625, 0.25], absolute error 5.08e-19
inline constexpr double kErfMiddle[14] = {
    -0x1.d25d0c3308cfdp-56,
    0x1.a911f096fbc26p-2,
    -0x1.a911f096fbc10p-2,
    0x1.1b614b0f52850p-3,
    0x1.1b614b0f49bc9p-4,
    -0x1.1b614b0f48f8dp-4,
    0x1.2e45a5b8e687bp-8,
    0x1.f096fcfe2544dp-7,
    -0x1.39115cc6f2444p-8,
    -0x1.ee2f65c6d638ap-10,
    0x1.4180b1dc7610ap-10,
    0x1.62eaa7695580bp-14,
    -0x1.a53d9161dcef3p-13,
    0x1.0be056eeff72cp-15};
// erfc(x) e^(x^2) = p(x) / q(x) on [1.25, 5.93], relative error 1.37e-17
inline constexpr double kErfcxNumerator[8] = {
    0x1.0000031d48a58p+0,
    0x1.a84e4bdf5edf3p+0,
    0x1.59a9a88156ba7p+0,
    0x1.547aa3dd693fep-1,
    0x1.a8c90168bdf36p-3,
    0x1.40a2f3697c7d7p-5,
    0x1.dae59d64ebcbep-9,
    -0x1.07a8a8b820affp-35};
// q(x), q(0) = 1
inline constexpr double kErfcxDenominator[8] = {
    0x1.0000000000000p+0,
    0x1.6495eecda863cp+1,
    0x1.bf31b9365bc32p+1,
    0x1.496e0ffdbdda6p+1,
    0x1.36a06812b3988p+0,
    0x1.7bbe1333c889ap-2,
    0x1.1c2836cb324e2p-4,
    0x1.a4ddc206397b9p-8};

inline constexpr double kLog2e = 0x1.71547652b82fep+0;
// ln 2 = kLn2Hi + kLn2Lo; kLn2Hi has 32 significant bits, so k ln2_hi is exact for |k| < 2^21
// and x - k ln2_hi is exact (the two are within a factor 2 of each other, or k = 0).
inline constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
inline constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// 1.5 * 2^52: adding it rounds a value of magnitude below 2^51 to an integer (to nearest, ties
// to even) held in the low bits of the sum's pattern.
inline constexpr double kRoundingShift = 0x1.8p+52;
// Beyond these the result is 0 or +inf whatever the reduction gives; clamping there keeps k in
// the range the two-factor scaling below handles (|k| <= 1077).
inline constexpr double kExpLowest = -746.0;
inline constexpr double kExpHighest = 710.0;

// e^(x + t) for |t| far below one ulp of x (t = 0 in exp itself). With k the nearest integer to
// x / ln 2, r = x - k ln 2 + t lies in |r| <= 0.3466 and e^r = 1 + r + r^2 P(r). The reduced
// argument is kept as the exact hi = x - k ln2_hi plus a small lo = k ln2_lo - t, so
// 1 + (hi + (r^2 P(r) - lo)) rounds only the final sums at full weight. 2^k is applied as two
// factors 2^k1 2^k2 (k1 = floor(k / 2)), both normal, so that results down into the subnormal
// range are rounded once, from the full-precision product, and 2^1024 x 0.99... stays finite.
template <class V, bool WithTail>
[[gnu::always_inline]] inline V exp_with_tail(V x, V t) {
    V xc = x < splat<V>(kExpLowest) ? splat<V>(kExpLowest) : x;   // NaN passes both clamps
    xc = xc > splat<V>(kExpHighest) ? splat<V>(kExpHighest) : xc;
    const V shifted = xc * splat<V>(kLog2e) + splat<V>(kRoundingShift);
    const V k = shifted - splat<V>(kRoundingShift);
    const V hi = xc - k * splat<V>(kLn2Hi);
    V lo = k * splat<V>(kLn2Lo);
    if constexpr (WithTail) lo = lo - t;
    const V r = hi - lo;
    const V q = (r * r) * polynomial(r, kExpTail);
    const V y = splat<V>(1.0) + (hi + (q - lo));
    // k + 2048 in the low bits of the pattern (k >= -1077 keeps it positive).
    const Bits<V> biased = to_bits(shifted) - splat_bits<V>(std::bit_cast<std::uint64_t>(kRoundingShift) - 2048);
    const Bits<V> k1_plus_1024 = biased >> 1;                      // floor(k / 2) + 1024
    const Bits<V> k2_plus_1023 = biased - k1_plus_1024 - splat_bits<V>(1);   // k - floor(k / 2) + 1023
    const V scale1 = from_bits<V>((k1_plus_1024 - splat_bits<V>(1)) << 52);
    const V scale2 = from_bits<V>(k2_plus_1023 << 52);
    return (y * scale1) * scale2;
}

inline constexpr std::uint64_t kSignBit = 0x8000000000000000ull;
// Veltkamp's splitting constant 2^27 + 1: c = 134217729 x, hi = c - (c - x) keeps the upper
// 26 bits of x, so products of halves are exact.
inline constexpr double kSplit = 134217729.0;
// |x| below kErfSeriesEnd: the series for erf(x) / x; below kErfMiddleEnd: erf(1) plus a
// polynomial in x - 1; above: 1 - e^(-x^2) p(x) / q(x).
inline constexpr double kErfSeriesEnd = 0.84375;
inline constexpr double kErfMiddleEnd = 1.25;
// |x| from here on: erf(x) = +-1 (the exact value rounds to +-1 from 5.86 on).
inline constexpr double kErfOne = 5.93;

// x^2 as hi + lo exactly (Dekker's product without fused multiply-add), for |x| < 2^995.
template <class V>
[[gnu::always_inline]] inline void exact_square(V x, V& hi, V& lo) {
    const V c = splat<V>(kSplit) * x;
    const V xh = c - (c - x);
    const V xl = x - xh;
    hi = x * x;
    lo = ((xh * xh - hi) + splat<V>(2.0) * (xh * xl)) + xl * xl;
}

}  // namespace detail

// e^x, below 1 ulp; see the header comment for the edge values.
template <class V>
[[gnu::always_inline]] inline V exp(V x) {
    return detail::exp_with_tail<V, false>(x, x);
}

// e^(-x^2), below 1 ulp; 0 for |x| >= 27.3 (and for |x| = inf), NaN for NaN.
template <class V>
[[gnu::always_inline]] inline V exp_minus_square(V x) {
    using namespace detail;
    const V a = from_bits<V>(to_bits(x) & splat_bits<V>(~kSignBit));
    // Beyond 27.3 the result is 0; the clamp keeps the square's split finite.
    const V ac = a > splat<V>(28.0) ? splat<V>(28.0) : a;
    V hi, lo;
    exact_square(ac, hi, lo);
    return exp_with_tail<V, true>(-hi, -lo);
}

// erf(x), below 1 ulp; see the header comment for the edge values.
template <class V>
[[gnu::always_inline]] inline V erf(V x) {
    using namespace detail;
    const Bits<V> bits = to_bits(x);
    const V a = from_bits<V>(bits & splat_bits<V>(~kSignBit));
    const auto in_series = a < splat<V>(kErfSeriesEnd);
    const auto in_middle = (a >= splat<V>(kErfSeriesEnd)) & (a < splat<V>(kErfMiddleEnd));
    // NaN fails every comparison and takes the tail, which is NaN too.
    const auto in_tail = ((a >= splat<V>(kErfMiddleEnd)) & (a < splat<V>(kErfOne))) | (a != a);
    // A region is evaluated when at least one lane needs it, and every lane then keeps the
    // value of its own region: a lane's bits never depend on the other lanes.
    V magnitude = splat<V>(1.0);   // |x| >= 5.93, infinities included
    if (any_lane(in_series)) {
        // |x| < 0.84375: erf(x) = x + x (erf(x) / x - 1), the correction a series in x^2
        // below 0.16 |x| (the sum rounds once at full weight; tiny x keep every bit of x).
        const V series = a + a * polynomial(a * a, kErfSeries);
        magnitude = in_series ? series : magnitude;
    }
    if (any_lane(in_middle)) {
        // 0.84375 <= |x| < 1.25: erf(1) + a polynomial in s = |x| - 1 (exact), the correction
        // below 0.08: here the series' terms would grow to 0.3 and erfc to a quarter of erf.
        const V middle = splat<V>(kErfAtOne) + polynomial(a - splat<V>(1.0), kErfMiddle);
        magnitude = in_middle ? middle : magnitude;
    }
    if (any_lane(in_tail)) {
        // 1.25 <= |x| < 5.93: erf(x) = 1 - erfc(x), erfc(x) = e^(-x^2) p(x) / q(x) below 0.08.
        // The factor e^(-x^2) comes from the exact square; p and q have positive coefficients
        // (no cancellation) but for p's last, of order 1e-11.
        const V ac = a > splat<V>(kErfOne) ? splat<V>(kErfOne) : a;   // keeps other lanes finite
        V hi, lo;
        exact_square(ac, hi, lo);
        const V erfc = exp_with_tail<V, true>(-hi, -lo) * (polynomial(ac, kErfcxNumerator) / polynomial(ac, kErfcxDenominator));
        magnitude = in_tail ? splat<V>(1.0) - erfc : magnitude;
    }
    return from_bits<V>(to_bits(magnitude) | (bits & splat_bits<V>(kSignBit)));
}

// Whole arrays through one of the functions above, for the tests and the benchmark: `scalar`
// calls the double routine per value, `lanes` the Lanes4 routine (AVX2 clone where the CPU has
// it), `baseline_lanes` the Lanes4 routine built for the baseline instruction set only, and
// `library` the C library's function, for comparison. The array is evaluated `repeats` times
// (a timing loop over data that stays in cache).
enum class ElementwiseFunction { exp, erf, exp_minus_square };
enum class ElementwiseMode { scalar, lanes, baseline_lanes, library };

void evaluate_elementwise(ElementwiseFunction function, ElementwiseMode mode, const double* in, double* out,
                          std::size_t n, std::size_t repeats);

}  // namespace veltrane::vector_math

#pragma GCC diagnostic pop
