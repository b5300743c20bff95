// Elementary functions for the hot loops, one routine for a single value (double) and for four
// values at once (Lanes4). Every routine is a fixed sequence of IEEE additions, multiplications,
// divisions, bit operations and selections by mask, the same for both types; where a routine
// has regions (erf) or two kernels (cos), a step evaluates each one that at least one of its
// lanes needs and every lane keeps its own. So lane b of the Lanes4 result carries exactly the
// bits of the double routine applied to lane b's input, whatever the other lanes hold, and a
// loop gives the same bits however it is cut into lanes (in the baseline and the AVX2 clone
// alike, as contraction into fused multiply-adds is off).
//
// Accuracy against the exact function (checked with mpmath at many points, including the
// boundaries of every reduction and region, in tests/test_vector_math.py; the largest errors
// found there and in wider samples: exp 0.86, erf 0.89, exp(-x^2) 0.86, cos 0.76, log 0.52,
// pow 1.46 ulp):
//   exp  below 1 ulp over the whole double range. exp(x) = +inf for x > 709.782712893384
//        (overflow), subnormal results from x < -708.396, 0 below x < -745.1332191019412
//        (within one subnormal ulp at the threshold); exp(+-0) = 1, exp(-inf) = 0,
//        exp(+inf) = +inf, NaN in gives NaN out.
//   erf  below 1 ulp everywhere; odd to the last bit, erf(+-0) = +-0, tiny x: 2x/sqrt(pi)
//        (subnormal x within one subnormal ulp), |x| >= 5.93 (where the exact value rounds
//        to +-1 from 5.86 on): +-1, erf(+-inf) = +-1, NaN in gives NaN out.
//   exp_minus_square  exp(-x^2) below 1 ulp: x^2 is carried as an exact sum of two doubles
//        into the reduction, so large |x| loses nothing to the rounding of the square.
//   cos  below 1 ulp for |x| <= 1024 (the cosine cutoff needs [0, pi]), also near its zeros;
//        NaN beyond 1024, for infinities and for NaN.
//   log  below 1 ulp for x > 0, subnormals included; ln(+-0) = -inf, ln(+inf) = +inf, NaN for
//        x < 0 and NaN.
//   pow  x^y = e^(y ln x) for x >= 0, finite y, with ln x carried to about 2^-63: below 1 ulp
//        while |y ln x| < 64 (ACSF's (1 +- cos theta)^zeta, zeta <= 64), below 1.5 ulp for
//        every normal result. Special values as in the C library but NaN for x < 0 and for
//        infinite y; see pow below.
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
//
// The coefficients come from a table of values of type V built at compile time, which a loop
// reads as memory operands; splatting them in the loop body instead makes the compiler hoist
// the scalars, run out of registers and rebuild the vectors on every step.
template <class V, int N>
struct CoefficientTable {
    V c[N];
};

template <class V, int N>
constexpr CoefficientTable<V, N> coefficient_table(const double (&c)[N]) {
    CoefficientTable<V, N> table{};
    for (int i = 0; i < N; ++i) {
        if constexpr (sizeof(V) == sizeof(double)) {
            table.c[i] = c[i];
        } else {
            table.c[i] = V{c[i], c[i], c[i], c[i]};
        }
    }
    return table;
}

template <const auto& C, class V>
[[gnu::always_inline]] inline V polynomial(V x) {
    constexpr int N = sizeof(C) / sizeof(C[0]);
    static constexpr CoefficientTable<V, N> table = coefficient_table<V>(C);
    const V* c = table.c;
    V terms[(N + 1) / 2];
    int count = 0;
    for (int i = 0; i < N; i += 2) terms[count++] = i + 1 < N ? c[i] + c[i + 1] * x : c[i];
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

// (sin(y) - y) / y^3 in z = y^2 on |y| <= 0.785401, relative error 7.16e-20
inline constexpr double kSinTail[7] = {
    -0x1.5555555555555p-3,
    0x1.1111111111110p-7,
    -0x1.a01a01a019938p-13,
    0x1.71de3a546093bp-19,
    -0x1.ae645412c1f12p-26,
    0x1.61217f08c6ed5p-33,
    -0x1.ab17d269eda06p-41};
// (cos(y) - 1 + y^2 / 2) / y^4 in z = y^2 on |y| <= 0.785401, relative error 1.58e-20
inline constexpr double kCosTail[7] = {
    0x1.5555555555555p-5,
    -0x1.6c16c16c16c16p-10,
    0x1.a01a01a019d0ap-16,
    -0x1.27e4fb7712d57p-22,
    0x1.1eed8deb96224p-29,
    -0x1.9394ba0a6ac9ap-37,
    0x1.ab78599324e1ep-45};
// (2 atanh(s) - 2 s - 2 s^3 / 3) / s^5 in z = s^2 on |s| <= 0.171573, relative error 3.13e-20
inline constexpr double kLogTail[9] = {
    0x1.999999999999ap-2,
    0x1.2492492492491p-2,
    0x1.c71c71c71cfd7p-3,
    0x1.745d174513769p-3,
    0x1.3b13b1bc6518fp-3,
    0x1.1110dfb22fdf8p-3,
    0x1.e1f7f8b9c3b0dp-4,
    0x1.ac4ab09bfa284p-4,
    0x1.b8d2d33cbb53dp-4};
inline constexpr double kTwoThirdsHi = 0x1.5555555555555p-1;
inline constexpr double kTwoThirdsLo = 0x1.5555555555555p-55;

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
    const V q = (r * r) * polynomial<kExpTail>(r);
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

// x y as hi + lo exactly (Dekker's product without fused multiply-add), for finite x, y whose
// product neither overflows nor underflows.
template <class V>
[[gnu::always_inline]] inline void exact_product(V x, V y, V& hi, V& lo) {
    const V cx = splat<V>(kSplit) * x;
    const V xh = cx - (cx - x);
    const V xl = x - xh;
    const V cy = splat<V>(kSplit) * y;
    const V yh = cy - (cy - y);
    const V yl = y - yh;
    hi = x * y;
    lo = (((xh * yh - hi) + xh * yl) + xl * yh) + xl * yl;
}

// pi / 2 = kPio2_1 + kPio2_2 + kPio2_3, the first two with 33 significant bits (k pio2_1 and
// k pio2_2 are exact for k < 2^20), the third the rest rounded.
inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
inline constexpr double kPio2_1 = 0x1.921fb54400000p+0;
inline constexpr double kPio2_2 = 0x1.0b4611a600000p-34;
inline constexpr double kPio2_3 = 0x1.3198a2e037073p-69;
// Largest |x| cos accepts: with k <= 652 quarter turns the three-part pi / 2 leaves an error
// below 2^-109 in the reduced argument, which for doubles this small is never nearer than
// 2^-60 to a multiple of pi / 2.
inline constexpr double kCosLargest = 1024.0;

// sqrt(2) / 2: log splits x = 2^e m with m in [sqrt(2)/2, sqrt(2)).
inline constexpr std::uint64_t kHalfSqrt2Bits = 0x3fe6a09e667f3bcdull;
inline constexpr std::uint64_t kOneBits = 0x3ff0000000000000ull;
inline constexpr std::uint64_t kMantissaBits = 0x000fffffffffffffull;
// 2^52 as a pattern: an integer i < 2^52 ORed into its mantissa gives the double 2^52 + i.
inline constexpr std::uint64_t kTwo52Bits = 0x4330000000000000ull;

// ln x as hi + lo (|lo| <= ulp(hi) / 2) with a relative error near 2^-63 (Extended; else near
// 2^-58, enough for a rounded ln x), for x > 0 finite
// (subnormals included); other x give meaningless values, which the callers replace.
// x = 2^e m, f = m - 1 (exact), s = f / (2 + f) carried as sh + sl, and
// ln m = 2 atanh(s) = 2s + 2/3 s^3 + s^5 T(s^2); e ln2_hi and 2 sh are exact, 2/3 s^3 is carried
// as two doubles, their sum is split exactly (two-sum), and only the small terms round.
template <class V, bool Extended>
[[gnu::always_inline]] inline void log_extended(V x, V& hi, V& lo) {
    const auto subnormal = x < splat<V>(0x1p-1022);
    const V scaled = subnormal ? x * splat<V>(0x1p54) : x;
    const V offset = subnormal ? splat<V>(1023.0 + 54.0) : splat<V>(1023.0);
    // adding 1 - sqrt(2)/2 to the pattern carries into the exponent exactly when m >= sqrt(2)
    const Bits<V> u = to_bits(scaled) + splat_bits<V>(kOneBits - kHalfSqrt2Bits);
    const V e = (from_bits<V>((u >> 52) | splat_bits<V>(kTwo52Bits)) - splat<V>(0x1p52)) - offset;
    const V m = from_bits<V>((u & splat_bits<V>(kMantissaBits)) + splat_bits<V>(kHalfSqrt2Bits));
    const V f = m - splat<V>(1.0);
    // d + dl = 2 + f exactly; sh + sl = f / (2 + f) to about 2^-106
    const V d = splat<V>(2.0) + f;
    const V dl = (splat<V>(2.0) - d) + f;
    const V sh = f / d;
    V p, pe;
    exact_product(sh, d, p, pe);
    // 1 / (2 + f) = (1 - s) / 2: the residual is of order 2^-53 s, so s's rounding costs nothing
    const V sl = (((f - p) - pe) - sh * dl) * (splat<V>(0.5) - splat<V>(0.5) * sh);
    V zh, th, tl, rest;
    if constexpr (Extended) {
        // 2/3 s^3 as th + tl from the exact square and products (it reaches 1 % of ln m, so its
        // roundings would cost 2^-58); the rest, below 2e-4 of ln m, in plain arithmetic
        V zl;
        exact_square(sh, zh, zl);
        V ch, cl;
        exact_product(sh, zh, ch, cl);
        cl = cl + sh * zl;                                   // s^3 = ch + cl
        exact_product(ch, splat<V>(kTwoThirdsHi), th, tl);
        tl = (tl + ch * splat<V>(kTwoThirdsLo)) + cl * splat<V>(kTwoThirdsHi);
        // first-order change of 2/3 s^3 with sl, and s^5 T(s^2)
        rest = splat<V>(2.0) * zh * sl + (sh * zh) * zh * polynomial<kLogTail>(zh);
    } else {
        // a rounded ln x needs the tail only to 2^-58 of ln m
        zh = sh * sh;
        th = (sh * zh) * (splat<V>(kTwoThirdsHi) + zh * polynomial<kLogTail>(zh));
        tl = splat<V>(0.0);
        rest = splat<V>(0.0);
    }
    // e ln2_hi + 2 sh + th: exact partial sums by two-sum, their errors into the small terms
    const V a = e * splat<V>(kLn2Hi);
    const V b = splat<V>(2.0) * sh;
    const V sum1 = a + b;
    const V b1 = sum1 - a;
    const V err1 = (a - (sum1 - b1)) + (b - b1);
    const V sum = sum1 + th;
    const V b2 = sum - sum1;
    const V err2 = (sum1 - (sum - b2)) + (th - b2);
    const V small = ((((splat<V>(2.0) * sl + tl) + rest) + e * splat<V>(kLn2Lo)) + err1) + err2;
    hi = sum + small;
    lo = (sum - hi) + small;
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
        const V series = a + a * polynomial<kErfSeries>(a * a);
        magnitude = in_series ? series : magnitude;
    }
    if (any_lane(in_middle)) {
        // 0.84375 <= |x| < 1.25: erf(1) + a polynomial in s = |x| - 1 (exact), the correction
        // below 0.08: here the series' terms would grow to 0.3 and erfc to a quarter of erf.
        const V middle = splat<V>(kErfAtOne) + polynomial<kErfMiddle>(a - splat<V>(1.0));
        magnitude = in_middle ? middle : magnitude;
    }
    if (any_lane(in_tail)) {
        // 1.25 <= |x| < 5.93: erf(x) = 1 - erfc(x), erfc(x) = e^(-x^2) p(x) / q(x) below 0.08.
        // The factor e^(-x^2) comes from the exact square; p and q have positive coefficients
        // (no cancellation) but for p's last, of order 1e-11.
        const V ac = a > splat<V>(kErfOne) ? splat<V>(kErfOne) : a;   // keeps other lanes finite
        V hi, lo;
        exact_square(ac, hi, lo);
        const V erfc = exp_with_tail<V, true>(-hi, -lo) * (polynomial<kErfcxNumerator>(ac) / polynomial<kErfcxDenominator>(ac));
        magnitude = in_tail ? splat<V>(1.0) - erfc : magnitude;
    }
    return from_bits<V>(to_bits(magnitude) | (bits & splat_bits<V>(kSignBit)));
}

// cos(x) for |x| <= 1024, below 1 ulp (also near its zeros); NaN for |x| > 1024, infinities
// and NaN. The quarter turns k = round(x 2/pi) are removed with a three-part pi / 2, the reduced
// argument kept as y + yl, and cos or sin of it taken by the quadrant.
template <class V>
[[gnu::always_inline]] inline V cos(V x) {
    using namespace detail;
    const V a = from_bits<V>(to_bits(x) & splat_bits<V>(~kSignBit));
    const V shifted = a * splat<V>(kTwoOverPi) + splat<V>(kRoundingShift);
    const V k = shifted - splat<V>(kRoundingShift);
    const V r1 = a - k * splat<V>(kPio2_1);                  // exact
    const V w = k * splat<V>(kPio2_2);                       // exact
    const V r2 = r1 - w;
    const V bb = r2 - r1;
    const V e2 = (r1 - (r2 - bb)) - (w + bb);                // r1 - w = r2 + e2 exactly
    const V t = e2 - k * splat<V>(kPio2_3);
    const V y = r2 + t;
    const V yl = (r2 - y) + t;
    const V z = y * y;
    const V hz = splat<V>(0.5) * z;
    const Bits<V> quarter = to_bits(shifted) - splat_bits<V>(std::bit_cast<std::uint64_t>(kRoundingShift));
    const auto odd = (quarter & splat_bits<V>(1)) != splat_bits<V>(0);
    const auto even = (quarter & splat_bits<V>(1)) == splat_bits<V>(0);
    V value = splat<V>(0.0);
    if (any_lane(even)) {
        // cos(y + yl) = 1 - y^2/2 + y^4 C(y^2) - y yl; the rounding of 1 - y^2/2 is put back
        const V one_minus = splat<V>(1.0) - hz;
        const V c = one_minus + (((splat<V>(1.0) - one_minus) - hz) + (z * z * polynomial<kCosTail>(z) - y * yl));
        value = even ? c : value;
    }
    if (any_lane(odd)) {
        // sin(y + yl) = y + y^3 S(y^2) + yl (1 - y^2/2)
        const V sn = y + (y * z * polynomial<kSinTail>(z) + (yl - hz * yl));
        value = odd ? sn : value;
    }
    // quadrants 1 and 2 are negative: bit 1 of k + 1 moved to the sign
    value = from_bits<V>(to_bits(value) ^ (((quarter + splat_bits<V>(1)) & splat_bits<V>(2)) << 62));
    return a > splat<V>(kCosLargest) ? splat<V>(__builtin_nan("")) : value;
}

// ln x, below 1 ulp for x > 0 (subnormals included); ln(+-0) = -inf, ln(+inf) = +inf, NaN for
// x < 0 and for NaN.
template <class V>
[[gnu::always_inline]] inline V log(V x) {
    using namespace detail;
    V hi, lo;
    log_extended<V, false>(x, hi, lo);
    V value = hi + lo;
    value = x == splat<V>(0.0) ? splat<V>(-__builtin_inf()) : value;
    value = x == splat<V>(__builtin_inf()) ? x : value;
    return x < splat<V>(0.0) ? splat<V>(__builtin_nan("")) : (x != x ? x : value);
}

// x^y for x >= 0 and finite y, as e^(y ln x) with ln x carried as two doubles to about 2^-63 and
// y ln x split exactly into the exponential's reduction: the error stays below 1 ulp while
// |y ln x| < 64 and below 1.5 ulp for every normal result. Integer powers are cheaper as
// products. x = 1 gives 1; x = 0 gives 0 for y > 0, 1 for y = 0, +inf for y < 0; x = +inf
// gives +inf, 1, 0. NaN for x < 0 (even for integer y: integer powers are products), for NaN
// and for infinite y.
template <class V>
[[gnu::always_inline]] inline V pow(V x, V y) {
    using namespace detail;
    const auto special = (x == splat<V>(0.0)) | (x == splat<V>(__builtin_inf()));
    // special lanes go through with x = 1, whose logarithm is exactly 0
    const V xs = special ? splat<V>(1.0) : x;
    V lh, ll;
    log_extended<V, true>(xs, lh, ll);
    V ph, pl;
    exact_product(y, lh, ph, pl);
    const V value = exp_with_tail<V, true>(ph, pl + y * ll);
    // x = 0: 0, 1, inf for y > 0, = 0, < 0; x = inf the other way round
    const V inf = splat<V>(__builtin_inf());
    const V at_zero = y > splat<V>(0.0) ? splat<V>(0.0) : (y < splat<V>(0.0) ? inf : splat<V>(1.0));
    const V at_inf = y > splat<V>(0.0) ? inf : (y < splat<V>(0.0) ? splat<V>(0.0) : splat<V>(1.0));
    // |y ln x| > 1500: 0 or +inf whatever the rounding (also where the split of y would overflow)
    const V plain = y * lh;
    const V huge_value = plain > splat<V>(0.0) ? inf : splat<V>(0.0);
    V result = (plain > splat<V>(1500.0)) | (plain < splat<V>(-1500.0)) ? huge_value : value;
    result = special ? (x == splat<V>(0.0) ? at_zero : at_inf) : result;
    result = x == splat<V>(1.0) ? splat<V>(1.0) : result;
    // y - y is NaN for an infinite or NaN y
    const auto invalid = (x < splat<V>(0.0)) | (x != x) | (y - y != splat<V>(0.0));
    return invalid ? splat<V>(__builtin_nan("")) : result;
}

// Whole arrays, out[i] = f(in[i]) for i < n, four values per step (the AVX2 clone where the CPU
// has it; the same bits as the routines above in any loop); out may be in. For callers outside
// a clone of their own, or with the arguments of a pair already gathered in an array.
void exp_array(const double* in, double* out, std::size_t n);
void erf_array(const double* in, double* out, std::size_t n);
void exp_minus_square_array(const double* in, double* out, std::size_t n);
void cos_array(const double* in, double* out, std::size_t n);
void log_array(const double* in, double* out, std::size_t n);
// out[i] = x[i]^y[i], or x[i]^y with one exponent for all.
void pow_array(const double* x, const double* y, double* out, std::size_t n);
void pow_array(const double* x, double y, double* out, std::size_t n);

// Whole arrays through one of the functions above, for the tests and the benchmark: `scalar`
// calls the double routine per value, `lanes` the Lanes4 routine (AVX2 clone where the CPU has
// it), `baseline_lanes` the Lanes4 routine built for the baseline instruction set only, and
// `library` the C library's function, for comparison, `array` the public array functions
// (`array_one_exponent`: pow_array with y[0] for every value). The array is evaluated `repeats` times
// (a timing loop over data that stays in cache). pow takes its exponents from `second`, one per
// value (ignored by the other functions).
enum class ElementwiseFunction { exp, erf, exp_minus_square, cos, log, pow };
enum class ElementwiseMode { scalar, lanes, baseline_lanes, library, array, array_one_exponent };

void evaluate_elementwise(ElementwiseFunction function, ElementwiseMode mode, const double* in,
                          const double* second, double* out, std::size_t n, std::size_t repeats);

}  // namespace veltrane::vector_math

#pragma GCC diagnostic pop
