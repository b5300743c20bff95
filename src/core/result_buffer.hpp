// Plan, then run: an entry point first makes every check in its documented order and states the
// shape of its result; only then is the result allocated (zero-filled, sizes checked), and the
// run fills its rows.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include "numerics/checked_arithmetic.hpp"

namespace veltrane {

// (rows, columns) of a float64 result, C order.
struct ResultShape {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
};

// The byte size rows x columns x 8 of a result, formed with checked arithmetic: OverflowError
// when it does not fit in 64 bits (even for zero rows, since the row width alone is part of the
// array's shape). A plan whose shape is known from the raw arguments calls it first, where the
// result array is created, before the checks that look at the batch and the parameters.
inline std::int64_t checked_result_bytes(ResultShape shape) {
    const char* message = "descriptor result size does not fit in 64 bits";
    if (shape.rows < 0 || shape.columns < 0) throw std::overflow_error(message);
    const std::int64_t row_bytes = checked_mul<std::int64_t>(shape.columns, 8, message);
    return checked_mul<std::int64_t>(shape.rows, row_bytes, message);
}

// A zero-filled float64 buffer of one result. The byte size rows x columns x 8 is formed with
// checked arithmetic (OverflowError when it does not fit in 64 bits, even for zero rows, since
// the row width alone is part of the array's shape); an allocation the system refuses raises
// MemoryError. calloc hands out large blocks as untouched zero pages, so zero-filling costs
// nothing until a row is written.
class ResultBuffer {
public:
    explicit ResultBuffer(ResultShape shape) : shape_(shape) {
        const std::int64_t bytes = checked_result_bytes(shape);
        data_ = static_cast<double*>(std::calloc(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, 1));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ResultBuffer(ResultBuffer&& other) noexcept
        : shape_(other.shape_), data_(std::exchange(other.data_, nullptr)) {}
    ResultBuffer& operator=(ResultBuffer&&) = delete;
    ~ResultBuffer() { std::free(data_); }

    ResultShape shape() const { return shape_; }
    double* data() { return data_; }
    // Hands the memory over (to be released with std::free).
    double* release() { return std::exchange(data_, nullptr); }

private:
    ResultShape shape_;
    double* data_ = nullptr;
};

// The frame of every row-producing entry point: `plan()` makes the checks and returns the
// shape, the buffer is allocated, `run(out)` fills it.
template <class Plan, class Run>
ResultBuffer plan_then_run(Plan&& plan, Run&& run) {
    ResultBuffer out(plan());
    run(out.data());
    return out;
}

}  // namespace veltrane
