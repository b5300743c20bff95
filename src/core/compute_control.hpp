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
    // Every request is also counted, so that a call can tell a cancel issued after it began
    // from one issued before (see CallControl). The count is raised before the flag is set.
    void cancel() noexcept {
        requests_.fetch_add(1);
        cancelled_.store(true, std::memory_order_release);
    }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    std::int64_t completed() const noexcept { return completed_.load(); }
    std::int64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

    // Three separate stores; a reset is not one atomic step.
    void reset(std::int64_t total) noexcept {
        cancelled_.store(false, std::memory_order_release);
        completed_.store(0);
        total_.store(total, std::memory_order_relaxed);
    }

    // Number of cancel() calls so far.
    std::uint64_t cancel_requests() const noexcept { return requests_.load(); }

    void advance() noexcept { completed_.fetch_add(1); }

    // Immediate polling style: throw at once when cancellation was requested.
    void throw_if_cancelled() const {
        if (cancelled()) throw CancelledError();
    }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::int64_t> completed_{0};
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::uint64_t> requests_{0};
};

// How a computation reacts to a cancel request at a poll point.
enum class Cancellation {
    skip_then_throw,  // skip the remaining work, throw CancelledError when the loop is over
    immediate,        // throw CancelledError at once
};

// The control as one call sees it. Created when the call begins (before it waits for a
// calculator's mutex), it remembers how many cancels had been requested by then: the reset at
// the start of the work discards those, but never one requested after the call began, even
// while the call was still waiting for the mutex.
class CallControl {
public:
    explicit CallControl(ComputeControl& control)
        : control_(control), requests_at_start_(control.cancel_requests()) {}

    ComputeControl& control() { return control_; }

    // reset(total), then the cancel flag raised again if a cancel arrived after the call began.
    // (cancel() counts before it sets the flag, so a cancel racing with the reset either sets the
    // flag after it or is seen by the count.)
    void reset(std::int64_t total) {
        control_.reset(total);
        if (control_.cancel_requests() != requests_at_start_) {
            control_.cancel();
            requests_at_start_ = control_.cancel_requests();
        }
    }

    void set_style(Cancellation style) { style_ = style; }

    // A poll point: true when the work should stop. In the immediate style a request throws
    // here; in the skip-then-throw style it is remembered, so that a call that skipped work never
    // returns as if complete (even if another thread resets the control meanwhile).
    bool stop_requested() {
        if (stopped_) return true;
        if (!control_.cancelled()) return false;
        if (style_ == Cancellation::immediate) throw CancelledError();
        stopped_ = true;
        return true;
    }
    // End of a skip-then-throw loop: throw if work was skipped or a cancel is pending.
    void throw_if_stopped() {
        if (stopped_ || control_.cancelled()) throw CancelledError();
    }
    bool stopped() const { return stopped_; }

    void advance() { control_.advance(); }

private:
    ComputeControl& control_;
    std::uint64_t requests_at_start_;
    Cancellation style_ = Cancellation::skip_then_throw;
    bool stopped_ = false;
};

}  // namespace veltrane
