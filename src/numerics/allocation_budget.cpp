/*
 * Finds the largest byte count one allocation is measured against and throws AllocationTooLarge
 * for requests above it; when sysconf or getrlimit fails, that source simply leaves the budget
 * unchanged.
 */
#include "numerics/allocation_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace veltrane {

std::uint64_t allocatable_bytes() {
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        budget = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    // Soft address-space and data-segment limits, when finite, can only lower the budget below
    // physical memory.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            budget = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(limit.rlim_cur));
        }
    }
    return std::max<std::uint64_t>(budget, 1);
}

void require_allocatable(double bytes, const std::string& message) {
    // The negated test means a NaN byte count throws as well.
    if (!(bytes <= static_cast<double>(allocatable_bytes()))) throw AllocationTooLarge(message);
}

}  // namespace veltrane
