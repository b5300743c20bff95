// Integer arithmetic for sizes formed from caller or file input: a result that does not fit
// the type raises OverflowError (std::overflow_error) with the caller's message instead of
// wrapping into a small or negative size.
#pragma once

#include <stdexcept>
#include <string>

namespace veltrane {

// The message is formed only when thrown: a literal passed as const char* builds no string on
// the common path (these checks sit in per-entry loops, e.g. appending gradient blocks).
template <class T>
T checked_mul(T a, T b, const char* message) {
    T r{};
    if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error(message);
    return r;
}

template <class T>
T checked_add(T a, T b, const char* message) {
    T r{};
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error(message);
    return r;
}

template <class T>
T checked_mul(T a, T b, const std::string& message) {
    T r{};
    if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error(message);
    return r;
}

template <class T>
T checked_add(T a, T b, const std::string& message) {
    T r{};
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error(message);
    return r;
}

}  // namespace veltrane
