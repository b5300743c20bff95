// Huge-page advice for large arrays about to be written once.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace veltrane {

// Asks the kernel to back the 2 MiB-aligned interior of [data, data + bytes), freshly reserved
// and not yet written, with huge pages: with 4 KiB pages a large result written once costs a page
// fault every 4 KiB. Advice only: where it is not honoured nothing changes.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto end = begin + bytes;
    const std::uintptr_t lo = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t hi = end & ~(huge - 1);
    if (data != nullptr && hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace veltrane
