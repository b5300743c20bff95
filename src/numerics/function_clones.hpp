// Kernels built twice on x86-64 with GCC, for the baseline instruction set and for AVX2, the
// clone being picked when the library is loaded. Without fused multiply-add (AVX2 does not
// imply it, and contraction is off) both clones run the same IEEE operations in the same order,
// so they give the same bits.
//
// The load-time resolver runs before a thread sanitizer's runtime is ready and crashes such a
// build at import: configure with -DVELTRANE_FUNCTION_CLONES=OFF (which defines
// VELTRANE_NO_FUNCTION_CLONES) to build the baseline version only.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VELTRANE_NO_FUNCTION_CLONES)
#define VELTRANE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELTRANE_AVX2_CLONES
#endif
