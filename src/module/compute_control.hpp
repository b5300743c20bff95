// Cancellation and progress shared between a running computation and Python threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace veltrane {

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// One object per computation (reusable). Another thread may cancel or read progress at any
// time while the computation runs without the interpreter lock.
class ComputeControl {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    std::int64_t completed() const noexcept { return completed_.load(); }
    std::int64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

    // Three separate stores; a reset is not one atomic step.
    void reset(std::int64_t total) noexcept {
        cancelled_.store(false, std::memory_order_release);
        completed_.store(0);
        total_.store(total, std::memory_order_relaxed);
    }

    void advance() noexcept { completed_.fetch_add(1); }

    // Immediate polling style: throw at once when cancellation was requested.
    void throw_if_cancelled() const {
        if (cancelled()) throw CancelledError();
    }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::int64_t> completed_{0};
    std::atomic<std::int64_t> total_{0};
};

}  // namespace veltrane
