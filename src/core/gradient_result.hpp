// The sparse result of a gradient call: the plain call's rows, plus the derivatives of each row
// with respect to the positions of the atoms it depends on, and optionally with respect to a
// homogeneous strain of the whole structure.
//
//   values    (R, F)        the plain call's rows, bit for bit
//   index     (G, 2) int64  entry g = (row r, batch atom a), sorted by r then a, no duplicates
//   gradients (G, 3, F)     gradients[g, c, f] = d values[r, f] / d positions[a, c] (all periodic
//                           images of a move with it; the cell is fixed)
//   strain    (R, 3, 3, F)  d values[r, f] / d eps[i, j] at eps = 0 under x -> (I + eps) x of every
//                           position and cell vector (only when asked for)
//
// G is not known before the rows are computed (it depends on the neighbour lists), so index and
// gradients grow as rows are appended; every growth forms its byte size with checked arithmetic
// and is compared with the allocatable memory first (MemoryError with a message, never a crash).
// The memory is plain malloc memory handed over to the caller (numpy) without a copy.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/result_buffer.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane {

// A malloc'd array that grows geometrically (realloc), with checked sizes and the memory budget.
template <class T>
class GrowableArray {
public:
    GrowableArray() = default;
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray(GrowableArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    GrowableArray& operator=(const GrowableArray&) = delete;
    ~GrowableArray() { std::free(data_); }

    std::int64_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }

    // Appends n elements (uninitialised) and returns a pointer to the first of them.
    T* extend(std::int64_t n) {
        const char* message = "gradient result size does not fit in 64 bits";
        const std::int64_t wanted = checked_add<std::int64_t>(size_, n, message);
        if (wanted > capacity_) {
            std::int64_t grown = capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2;
            if (grown < wanted) grown = wanted;
            const std::int64_t bytes = checked_mul<std::int64_t>(grown, static_cast<std::int64_t>(sizeof(T)), message);
            require_allocatable(static_cast<double>(bytes), "gradient result does not fit in memory");
            void* p = std::realloc(data_, static_cast<std::size_t>(bytes));
            if (p == nullptr) throw AllocationTooLarge("gradient result does not fit in memory");
            data_ = static_cast<T*>(p);
            capacity_ = grown;
        }
        T* first = data_ + size_;
        size_ = wanted;
        return first;
    }

    // Hands the memory over (to be released with std::free); never null.
    T* release() {
        if (data_ == nullptr) {
            data_ = static_cast<T*>(std::malloc(sizeof(T)));
            if (data_ == nullptr) throw std::bad_alloc();
        }
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    T* data_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
};

class GradientResult {
public:
    // `values` is the plain call's result; the strain block (rows x 9 x columns, zero-filled) is
    // sized with checked arithmetic only when asked for.
    GradientResult(ResultBuffer&& values, bool with_strain)
        : values_(std::move(values)),
          strain_(with_strain ? ResultBuffer(strain_shape(values_.shape())) : ResultBuffer(ResultShape{0, 0})),
          with_strain_(with_strain) {}
    GradientResult(GradientResult&&) noexcept = default;

    ResultShape shape() const { return values_.shape(); }
    std::int64_t columns() const { return values_.shape().columns; }
    bool with_strain() const { return with_strain_; }
    std::int64_t entries() const { return index_.size() / 2; }

    ResultBuffer& values() { return values_; }
    double* strain_row(std::int64_t row) { return strain_.data() + row * 9 * columns(); }
    GrowableArray<std::int64_t>& index() { return index_; }
    GrowableArray<double>& gradients() { return gradients_; }
    ResultBuffer& strain() { return strain_; }

    // Appends the entry (row, atom) and returns its zero-filled 3 x F block. Callers append in
    // the sorted order of the index.
    double* append(std::int64_t row, std::int64_t atom) {
        std::int64_t* entry = index_.extend(2);
        entry[0] = row;
        entry[1] = atom;
        const std::int64_t n = checked_mul<std::int64_t>(3, columns(), "gradient result size does not fit in 64 bits");
        double* block = gradients_.extend(n);
        std::memset(block, 0, static_cast<std::size_t>(n) * sizeof(double));
        return block;
    }

    // Appends the entry (row, atom) with a copy of `block` (3 x F): the block is written once,
    // with no zero-fill first (the result can be large, and every byte of it is memory traffic).
    void append_block(std::int64_t row, std::int64_t atom, const double* block) {
        std::int64_t* entry = index_.extend(2);
        entry[0] = row;
        entry[1] = atom;
        const std::int64_t n = checked_mul<std::int64_t>(3, columns(), "gradient result size does not fit in 64 bits");
        std::memcpy(gradients_.extend(n), block, static_cast<std::size_t>(n) * sizeof(double));
    }

private:
    static ResultShape strain_shape(ResultShape s) {
        return {s.rows, checked_mul<std::int64_t>(9, s.columns, "descriptor result size does not fit in 64 bits")};
    }

    ResultBuffer values_;
    ResultBuffer strain_;
    bool with_strain_;
    GrowableArray<std::int64_t> index_;
    GrowableArray<double> gradients_;
};

// The frame of every gradient entry point: `plan()` makes the plain call's checks in its order
// and returns the shape, the values (and the strain block when asked for) are allocated,
// `run(GradientResult&)` fills the rows and appends the derivatives.
template <class Plan, class Run>
GradientResult plan_then_run_gradients(bool strain, Plan&& plan, Run&& run) {
    GradientResult out(ResultBuffer(plan()), strain);
    run(out);
    return out;
}

}  // namespace veltrane
