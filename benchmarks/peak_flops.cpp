// The floating-point limit of one core, measured: independent chains of vector multiplies and
// adds (as our kernels issue them: no fused multiply-add, the build forbids contraction), then
// fused multiply-adds, 4 wide (AVX2) and 8 wide (AVX-512) where the CPU has them. Each chain
// waits on its own previous result only, and there are enough chains to cover the latency of
// every port. Built and run by common.py (measure_peaks); prints one line per variant:
//   <name> <GFLOP/s>
// with the best of several rounds timed by the thread's CPU time, and first the clock in GHz
// (so that the table can say how many flops per cycle each variant reaches).
#include <immintrin.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Factors read at run time, so that the compiler can neither fold x * 1 nor the loop.
volatile double g_factor = 1.0;
volatile double g_term = 0.0;
volatile double g_sink = 0.0;

constexpr long kIterations = 1L << 22;

// 6 multiply chains and 6 add chains (12 registers of 16), flops per iteration 12 * 4.
__attribute__((target("avx2"))) double mul_add_4(long n) {
    const __m256d m = _mm256_set1_pd(g_factor), a = _mm256_set1_pd(g_term);
    __m256d p0 = _mm256_set1_pd(1.0), p1 = p0, p2 = p0, p3 = p0, p4 = p0, p5 = p0;
    __m256d s0 = _mm256_set1_pd(0.5), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0;
    for (long i = 0; i < n; ++i) {
        p0 = _mm256_mul_pd(p0, m); s0 = _mm256_add_pd(s0, a);
        p1 = _mm256_mul_pd(p1, m); s1 = _mm256_add_pd(s1, a);
        p2 = _mm256_mul_pd(p2, m); s2 = _mm256_add_pd(s2, a);
        p3 = _mm256_mul_pd(p3, m); s3 = _mm256_add_pd(s3, a);
        p4 = _mm256_mul_pd(p4, m); s4 = _mm256_add_pd(s4, a);
        p5 = _mm256_mul_pd(p5, m); s5 = _mm256_add_pd(s5, a);
    }
    __m256d t = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(p0, p1), _mm256_add_pd(p2, p3)), _mm256_add_pd(p4, p5));
    t = _mm256_add_pd(t, _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)), _mm256_add_pd(s4, s5)));
    return t[0];
}

// 12 fused multiply-add chains, flops per iteration 12 * 4 * 2.
__attribute__((target("avx2,fma"))) double fma_4(long n) {
    const __m256d m = _mm256_set1_pd(g_factor), a = _mm256_set1_pd(g_term);
    __m256d c[12];
    for (auto& v : c) v = _mm256_set1_pd(1.0);
    for (long i = 0; i < n; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) c[k] = _mm256_fmadd_pd(c[k], m, a);
    }
    __m256d t = c[0];
    for (int k = 1; k < 12; ++k) t = _mm256_add_pd(t, c[k]);
    return t[0];
}

// 12 multiply chains and 12 add chains (24 registers of 32), flops per iteration 24 * 8.
__attribute__((target("avx512f"))) double mul_add_8(long n) {
    const __m512d m = _mm512_set1_pd(g_factor), a = _mm512_set1_pd(g_term);
    __m512d p[12], s[12];
    for (auto& v : p) v = _mm512_set1_pd(1.0);
    for (auto& v : s) v = _mm512_set1_pd(0.5);
    for (long i = 0; i < n; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) {
            p[k] = _mm512_mul_pd(p[k], m);
            s[k] = _mm512_add_pd(s[k], a);
        }
    }
    __m512d t = p[0];
    for (int k = 1; k < 12; ++k) t = _mm512_add_pd(_mm512_add_pd(t, p[k]), s[k]);
    return _mm512_reduce_add_pd(_mm512_add_pd(t, s[0]));
}

// 24 fused multiply-add chains, flops per iteration 24 * 8 * 2.
__attribute__((target("avx512f"))) double fma_8(long n) {
    const __m512d m = _mm512_set1_pd(g_factor), a = _mm512_set1_pd(g_term);
    __m512d c[24];
    for (auto& v : c) v = _mm512_set1_pd(1.0);
    for (long i = 0; i < n; ++i) {
#pragma GCC unroll 24
        for (int k = 0; k < 24; ++k) c[k] = _mm512_fmadd_pd(c[k], m, a);
    }
    __m512d t = c[0];
    for (int k = 1; k < 24; ++k) t = _mm512_add_pd(t, c[k]);
    return _mm512_reduce_add_pd(t);
}

// The core's clock while it runs: a chain of dependent integer additions, one cycle each
// (8 per pass of the loop, which the loop's own increment and branch do not lengthen).
long add_chain(long n) {
    long x = static_cast<long>(g_factor);
    for (long i = 0; i < n; ++i) {
        asm volatile(
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0"
            : "+r"(x));
    }
    return x;
}

double clock_ghz(int rounds) {
    double best = 0.0;
    for (int r = 0; r < rounds; ++r) {
        const double start = thread_seconds();
        g_sink = static_cast<double>(add_chain(kIterations));
        const double seconds = thread_seconds() - start;
        const double ghz = 8.0 * static_cast<double>(kIterations) / seconds * 1e-9;
        if (ghz > best) best = ghz;
    }
    return best;
}

// Best GFLOP/s of `rounds` runs of `kernel` (flops_per_iteration each pass of its loop).
double best_rate(double (*kernel)(long), double flops_per_iteration, int rounds) {
    double best = 0.0;
    g_sink = kernel(kIterations / 16);   // warm-up: wakes the wide units and the clock
    for (int r = 0; r < rounds; ++r) {
        const double start = thread_seconds();
        g_sink = kernel(kIterations);
        const double seconds = thread_seconds() - start;
        const double rate = flops_per_iteration * static_cast<double>(kIterations) / seconds * 1e-9;
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    __builtin_cpu_init();
    std::printf("clock_ghz %.3f\n", clock_ghz(rounds));
    if (__builtin_cpu_supports("avx2")) std::printf("mul_add_4 %.3f\n", best_rate(mul_add_4, 12.0 * 4, rounds));
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        std::printf("fma_4 %.3f\n", best_rate(fma_4, 12.0 * 4 * 2, rounds));
    }
    if (__builtin_cpu_supports("avx512f")) {
        std::printf("mul_add_8 %.3f\n", best_rate(mul_add_8, 24.0 * 8, rounds));
        std::printf("fma_8 %.3f\n", best_rate(fma_8, 24.0 * 8 * 2, rounds));
    }
    return 0;
}
