// Lifecycle shared by the calculator classes: a closed flag and a mutex that serialises compute
// calls. Which of the two a call meets first is part of each family's documented behaviour.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/gradient_result.hpp"
#include "core/result_buffer.hpp"

namespace veltrane {

enum class CloseCheck {
    before_lock,  // a closed calculator fails at once, even while another call holds the mutex
    under_lock,   // the check waits for the mutex (a call already running finishes first)
};

class Calculator {
public:
    // close() takes no lock: a running call finishes; later calls fail.
    void close() noexcept { closed_.store(true, std::memory_order_release); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

protected:
    Calculator(const char* closed_message, CloseCheck order)
        : closed_message_(closed_message), order_(order) {}
    Calculator(const Calculator&) = delete;
    Calculator& operator=(const Calculator&) = delete;

    // Plan and run with the mutex held and the closed flag checked in the family's order.
    template <class Plan, class Run>
    ResultBuffer locked_plan_then_run(Plan&& plan, Run&& run) {
        return locked([&] { return plan_then_run(std::forward<Plan>(plan), std::forward<Run>(run)); });
    }

    // The same for a gradient call: `run(GradientResult&)` fills the values and the derivatives.
    template <class Plan, class Run>
    GradientResult locked_plan_then_run_gradients(bool strain, Plan&& plan, Run&& run) {
        return locked([&] {
            return plan_then_run_gradients(strain, std::forward<Plan>(plan), std::forward<Run>(run));
        });
    }

    // `work()` with the mutex held and the closed flag checked in the family's order.
    template <class Work>
    decltype(auto) locked(Work&& work) {
        if (order_ == CloseCheck::before_lock) throw_if_closed();
        std::lock_guard<std::mutex> guard(mutex_);
        if (order_ == CloseCheck::under_lock) throw_if_closed();
        return std::forward<Work>(work)();
    }

private:
    void throw_if_closed() const {
        if (closed()) throw std::runtime_error(closed_message_);
    }

    const char* closed_message_;
    CloseCheck order_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace veltrane
