// How much memory one request may reasonably ask for, and the error that says it cannot.
// Sizes derived from caller input (image sets, file contents) are compared with this budget
// before anything is allocated, so an impossible request fails at once with a clear
// MemoryError instead of paging the machine to a halt or dying inside the allocator.
#pragma once

#include <cstdint>
#include <new>
#include <string>

namespace veltrane {

// std::bad_alloc with a message; reaches Python as MemoryError carrying that message.
class AllocationTooLarge : public std::bad_alloc {
public:
    explicit AllocationTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Upper bound on what one allocation can obtain: the smallest of the physical memory and the
// process's address-space and data-segment limits (when set). Bytes, never 0.
std::uint64_t allocatable_bytes();

// Throws AllocationTooLarge(message) when `bytes` (a double, so that products of counts
// cannot wrap) exceed allocatable_bytes().
void require_allocatable(double bytes, const std::string& message);

}  // namespace veltrane
