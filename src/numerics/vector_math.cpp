// Array loops over the vector maths routines, for the tests (every value of an array through
// one routine) and the benchmark (ns per value of each routine next to the C library's).
#include "numerics/vector_math.hpp"

#include <cmath>
#include <cstring>

#include "numerics/function_clones.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veltrane::vector_math {

namespace {

using F_ = ElementwiseFunction;

// Picks at compile time the routine named by F, for a double or a Lanes4; only pow reads y, and
// every other F ignores it.
template <ElementwiseFunction F, class V>
[[gnu::always_inline]] inline V apply(V x, V y) {
    if constexpr (F == F_::exp) return exp(x);
    if constexpr (F == F_::erf) return erf(x);
    if constexpr (F == F_::exp_minus_square) return exp_minus_square(x);
    if constexpr (F == F_::cos) return cos(x);
    if constexpr (F == F_::log) return log(x);
    if constexpr (F == F_::pow) return pow(x, y);
}

// The C library's value for the same F, for comparison. For exp_minus_square the square -x * x is
// rounded before std::exp, unlike the exact square of the routine it is compared with.
template <ElementwiseFunction F>
double library(double x, double y) {
    if constexpr (F == F_::exp) return std::exp(x);
    if constexpr (F == F_::erf) return std::erf(x);
    if constexpr (F == F_::exp_minus_square) return std::exp(-x * x);
    if constexpr (F == F_::cos) return std::cos(x);
    if constexpr (F == F_::log) return std::log(x);
    if constexpr (F == F_::pow) return std::pow(x, y);
}

// Keeps the compiler from merging the repetitions of a timing loop.
[[gnu::always_inline]] inline void clobber_memory() { asm volatile("" ::: "memory"); }

// out[i] = F(in[i], second[i]) (second[0] for every i when SameSecond), four values per step; in
// and out may be the same array (each block is read before it is written).
template <ElementwiseFunction F, bool SameSecond = false>
[[gnu::always_inline]] inline void lanes_loop(const double* in, const double* second, double* out, std::size_t n,
                                              std::size_t repeats) {
    // Each repetition recomputes the whole array, so the timing covers repeats times n values.
    for (std::size_t rep = 0; rep < repeats; ++rep) {
        std::size_t i = 0;
        for (; i + lane_count <= n; i += lane_count) {
            // With SameSecond only second[0] is read and copied into all four lanes, so second may
            // point at a single double.
            const Lanes4 y = SameSecond ? splat_lanes(*second) : load_lanes(second + i);
            store_lanes(out + i, apply<F>(load_lanes(in + i), y));
        }
        // One to three values are left. For n = 6, the full block covers indices 0 to 3, and here
        // two values are copied into block while lanes 2 and 3 keep 1.0.
        if (i < n) {
            // the last values with ones in the unused lanes (lanes never affect one another)
            double block[lane_count] = {1.0, 1.0, 1.0, 1.0};
            // The exponents are padded with ones as well, so the unused lanes compute 1^1 and
            // never an invalid case. Their results are dropped when only n - i values are copied
            // back.
            double block2[lane_count] = {1.0, 1.0, 1.0, 1.0};
            std::memcpy(block, in + i, (n - i) * sizeof(double));
            if (SameSecond) {
                store_lanes(block2, splat_lanes(*second));
            } else {
                std::memcpy(block2, second + i, (n - i) * sizeof(double));
            }
            store_lanes(block, apply<F>(load_lanes(block), load_lanes(block2)));
            std::memcpy(out + i, block, (n - i) * sizeof(double));
        }
        // The barrier after each pass keeps the stores of every repetition from being dropped as
        // dead.
        clobber_memory();
    }
}

// A single pass in the cloned build; y points at the one exponent used for all values.
VELTRANE_AVX2_CLONES void pow_same_exponent(const double* x, const double* y, double* out, std::size_t n) {
    lanes_loop<ElementwiseFunction::pow, true>(x, y, out, n, 1);
}

// The clone attribute gives this loop its AVX2 version, while baseline_lanes below has no
// attribute and stays on the baseline instruction set.
template <ElementwiseFunction F>
VELTRANE_AVX2_CLONES void cloned_lanes(const double* in, const double* second, double* out, std::size_t n,
                                       std::size_t repeats) {
    lanes_loop<F>(in, second, out, n, repeats);
}

template <ElementwiseFunction F>
void baseline_lanes(const double* in, const double* second, double* out, std::size_t n, std::size_t repeats) {
    lanes_loop<F>(in, second, out, n, repeats);
}

template <ElementwiseFunction F>
VELTRANE_AVX2_CLONES void scalar(const double* in, const double* second, double* out, std::size_t n,
                                 std::size_t repeats) {
    for (std::size_t rep = 0; rep < repeats; ++rep) {
        for (std::size_t i = 0; i < n; ++i) {
            // the empty asm hides the value from the vectoriser: this times the double routine
            double x = in[i];
            asm("" : "+x"(x));
            // second[i] is read for every function, not only pow, so second must hold n readable
            // values in this mode.
            out[i] = apply<F>(x, second[i]);
        }
        clobber_memory();
    }
}

template <ElementwiseFunction F>
void library_loop(const double* in, const double* second, double* out, std::size_t n, std::size_t repeats) {
    for (std::size_t rep = 0; rep < repeats; ++rep) {
        // Like scalar, this reads second[i] for every value, so second needs n entries.
        for (std::size_t i = 0; i < n; ++i) out[i] = library<F>(in[i], second[i]);
        clobber_memory();
    }
}

// Declared here because its definition follows the public array functions it calls.
void array_call(ElementwiseFunction f, const double* in, const double* second, double* out, std::size_t n);

template <ElementwiseFunction F>
void evaluate(ElementwiseMode mode, const double* in, const double* second, double* out, std::size_t n,
              std::size_t repeats) {
    switch (mode) {
        case ElementwiseMode::array:
        case ElementwiseMode::array_one_exponent:
            for (std::size_t rep = 0; rep < repeats; ++rep) {
                // For every function except pow, array_one_exponent behaves exactly like array.
                if (F == F_::pow && mode == ElementwiseMode::array_one_exponent) {
                    // The n > 0 test keeps *second from being read for an empty array; 1.0 is then
                    // passed but no value is computed.
                    pow_array(in, n > 0 ? *second : 1.0, out, n);
                } else {
                    array_call(F, in, second, out, n);
                }
            }
            return;
        // Every mode except array and array_one_exponent passes repeats through to its own loop.
        case ElementwiseMode::scalar: return scalar<F>(in, second, out, n, repeats);
        case ElementwiseMode::lanes: return cloned_lanes<F>(in, second, out, n, repeats);
        case ElementwiseMode::baseline_lanes: return baseline_lanes<F>(in, second, out, n, repeats);
        case ElementwiseMode::library: return library_loop<F>(in, second, out, n, repeats);
    }
}

}  // namespace

// Turns the runtime function choice into one instantiation of evaluate per enumerator.
void evaluate_elementwise(ElementwiseFunction function, ElementwiseMode mode, const double* in,
                          const double* second, double* out, std::size_t n, std::size_t repeats) {
    switch (function) {
        case F_::exp: return evaluate<F_::exp>(mode, in, second, out, n, repeats);
        case F_::erf: return evaluate<F_::erf>(mode, in, second, out, n, repeats);
        case F_::exp_minus_square: return evaluate<F_::exp_minus_square>(mode, in, second, out, n, repeats);
        case F_::cos: return evaluate<F_::cos>(mode, in, second, out, n, repeats);
        case F_::log: return evaluate<F_::log>(mode, in, second, out, n, repeats);
        case F_::pow: return evaluate<F_::pow>(mode, in, second, out, n, repeats);
    }
}

// in is passed as the second array. exp ignores it, but lanes_loop still loads second + i, and in
// is known to hold n values.
void exp_array(const double* in, double* out, std::size_t n) { cloned_lanes<F_::exp>(in, in, out, n, 1); }

void erf_array(const double* in, double* out, std::size_t n) { cloned_lanes<F_::erf>(in, in, out, n, 1); }

void exp_minus_square_array(const double* in, double* out, std::size_t n) {
    cloned_lanes<F_::exp_minus_square>(in, in, out, n, 1);
}

void cos_array(const double* in, double* out, std::size_t n) { cloned_lanes<F_::cos>(in, in, out, n, 1); }

void log_array(const double* in, double* out, std::size_t n) { cloned_lanes<F_::log>(in, in, out, n, 1); }

void pow_array(const double* x, const double* y, double* out, std::size_t n) {
    cloned_lanes<F_::pow>(x, y, out, n, 1);
}

// Passes the address of the local copy of y; pow_same_exponent copies it into all four lanes in
// each block.
void pow_array(const double* x, double y, double* out, std::size_t n) { pow_same_exponent(x, &y, out, n); }

namespace {

// Maps the enum to the public array functions; pow takes one exponent per value from second.
void array_call(ElementwiseFunction f, const double* in, const double* second, double* out, std::size_t n) {
    switch (f) {
        case F_::exp: return exp_array(in, out, n);
        case F_::erf: return erf_array(in, out, n);
        case F_::exp_minus_square: return exp_minus_square_array(in, out, n);
        case F_::cos: return cos_array(in, out, n);
        case F_::log: return log_array(in, out, n);
        // The exponent overload taking an array is chosen here because second is a pointer.
        case F_::pow: return pow_array(in, second, out, n);
    }
}

}  // namespace

}  // namespace veltrane::vector_math
