// Array loops over the vector maths routines, for the tests (every value of an array through
// one routine) and the benchmark (ns per value of each routine next to the C library's).
#include "numerics/vector_math.hpp"

#include <cmath>
#include <cstring>

#include "numerics/function_clones.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veltrane::vector_math {

namespace {

template <ElementwiseFunction F, class V>
[[gnu::always_inline]] inline V apply(V x) {
    if constexpr (F == ElementwiseFunction::exp) {
        return exp(x);
    } else if constexpr (F == ElementwiseFunction::erf) {
        return erf(x);
    } else {
        return exp_minus_square(x);
    }
}

template <ElementwiseFunction F>
double library(double x) {
    if constexpr (F == ElementwiseFunction::exp) {
        return std::exp(x);
    } else if constexpr (F == ElementwiseFunction::erf) {
        return std::erf(x);
    } else {
        return std::exp(-x * x);
    }
}

// Keeps the compiler from merging the repetitions of a timing loop.
[[gnu::always_inline]] inline void clobber_memory() { asm volatile("" ::: "memory"); }

template <ElementwiseFunction F>
[[gnu::always_inline]] inline void lanes_loop(const double* in, double* out, std::size_t n, std::size_t repeats) {
    for (std::size_t rep = 0; rep < repeats; ++rep) {
        std::size_t i = 0;
        for (; i + lane_count <= n; i += lane_count) store_lanes(out + i, apply<F>(load_lanes(in + i)));
        if (i < n) {
            // the last values with zeros in the unused lanes (lanes never affect one another)
            double block[lane_count] = {};
            std::memcpy(block, in + i, (n - i) * sizeof(double));
            store_lanes(block, apply<F>(load_lanes(block)));
            std::memcpy(out + i, block, (n - i) * sizeof(double));
        }
        clobber_memory();
    }
}

template <ElementwiseFunction F>
VELTRANE_AVX2_CLONES void cloned_lanes(const double* in, double* out, std::size_t n, std::size_t repeats) {
    lanes_loop<F>(in, out, n, repeats);
}

template <ElementwiseFunction F>
void baseline_lanes(const double* in, double* out, std::size_t n, std::size_t repeats) {
    lanes_loop<F>(in, out, n, repeats);
}

template <ElementwiseFunction F>
VELTRANE_AVX2_CLONES void scalar(const double* in, double* out, std::size_t n, std::size_t repeats) {
    for (std::size_t rep = 0; rep < repeats; ++rep) {
        for (std::size_t i = 0; i < n; ++i) {
            // the empty asm hides the value from the vectoriser: this times the double routine
            double x = in[i];
            asm("" : "+x"(x));
            out[i] = apply<F>(x);
        }
        clobber_memory();
    }
}

template <ElementwiseFunction F>
void library_loop(const double* in, double* out, std::size_t n, std::size_t repeats) {
    for (std::size_t rep = 0; rep < repeats; ++rep) {
        for (std::size_t i = 0; i < n; ++i) out[i] = library<F>(in[i]);
        clobber_memory();
    }
}

template <ElementwiseFunction F>
void evaluate(ElementwiseMode mode, const double* in, double* out, std::size_t n, std::size_t repeats) {
    switch (mode) {
        case ElementwiseMode::scalar: return scalar<F>(in, out, n, repeats);
        case ElementwiseMode::lanes: return cloned_lanes<F>(in, out, n, repeats);
        case ElementwiseMode::baseline_lanes: return baseline_lanes<F>(in, out, n, repeats);
        case ElementwiseMode::library: return library_loop<F>(in, out, n, repeats);
    }
}

}  // namespace

void evaluate_elementwise(ElementwiseFunction function, ElementwiseMode mode, const double* in, double* out,
                          std::size_t n, std::size_t repeats) {
    switch (function) {
        case ElementwiseFunction::exp: return evaluate<ElementwiseFunction::exp>(mode, in, out, n, repeats);
        case ElementwiseFunction::erf: return evaluate<ElementwiseFunction::erf>(mode, in, out, n, repeats);
        case ElementwiseFunction::exp_minus_square:
            return evaluate<ElementwiseFunction::exp_minus_square>(mode, in, out, n, repeats);
    }
}

}  // namespace veltrane::vector_math
