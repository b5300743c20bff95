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
// The memory is handed over to the caller (numpy) without a copy.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/kept_mappings.hpp"
#include "core/result_buffer.hpp"
#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane {

// An array that grows geometrically, with checked sizes and the memory budget. On Linux it is an
// anonymous mapping grown with mremap: growth moves page tables, never the data, and pages are
// only touched when written (advised onto huge pages, since a gradient result is written once
// and can be gigabytes). Elsewhere it is plain realloc memory. Either way the memory is handed
// over with release() and given back with free_released().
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
    ~GrowableArray() { free_released(data_); }

    std::int64_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }

    // Appends n elements (uninitialised) and returns a pointer to the first of them.
    T* extend(std::int64_t n) {
        const char* message = "gradient result size does not fit in 64 bits";
        const std::int64_t wanted = checked_add<std::int64_t>(size_, n, message);
        if (wanted > capacity_) {
            std::int64_t grown = capacity_ < 4096 ? 4096 : checked_mul<std::int64_t>(capacity_, 2, message);
            if (grown < wanted) grown = wanted;
            const std::int64_t bytes = checked_mul<std::int64_t>(grown, static_cast<std::int64_t>(sizeof(T)), message);
            require_allocatable(static_cast<double>(bytes), "gradient result does not fit in memory");
            std::size_t usable = 0;
            data_ = static_cast<T*>(grow_memory(data_, static_cast<std::size_t>(bytes), usable));
            capacity_ = static_cast<std::int64_t>(usable / sizeof(T));
        }
        T* first = data_ + size_;
        size_ = wanted;
        return first;
    }

    // Hands the memory over (to be given back with free_released); never null.
    T* release() {
        std::size_t usable = 0;
        if (data_ == nullptr) data_ = static_cast<T*>(grow_memory(nullptr, sizeof(T), usable));
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

    // Gives back memory handed over by release() (null is ignored).
    static void free_released(void* data) noexcept {
        if (data == nullptr) return;
#if defined(__linux__)
        char* base = static_cast<char*>(data) - kHeader;
        KeptMappings<T>::give_back(base, *reinterpret_cast<std::size_t*>(base));
#else
        std::free(data);
#endif
    }

private:
#if defined(__linux__)
    // One page in front of the data holds the mapping's length, so the data stays page aligned.
    static constexpr std::size_t kHeader = 4096;
#endif

    // `data` (or null) resized to at least `bytes`, contents kept; `usable` is set to the bytes
    // that can then be used (more than asked for when a kept mapping was larger).
    // AllocationTooLarge when the system refuses.
    static void* grow_memory(void* data, std::size_t bytes, std::size_t& usable) {
#if defined(__linux__)
        std::size_t length = kHeader + ((bytes + kHeader - 1) / kHeader) * kHeader;
        void* base;
        if (data == nullptr) {
            // A fresh array starts in the largest mapping a freed result left behind, grown if
            // it is too small: its pages are reused without faults.
            const typename KeptMappings<T>::Mapping kept = KeptMappings<T>::take_largest();
            if (kept.base == nullptr) {
                base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            } else if (kept.length >= length) {
                base = kept.base;
                length = kept.length;
            } else {
                base = mremap(kept.base, kept.length, length, MREMAP_MAYMOVE);
                if (base == MAP_FAILED) munmap(kept.base, kept.length);
            }
        } else {
            char* old = static_cast<char*>(data) - kHeader;
            base = mremap(old, *reinterpret_cast<std::size_t*>(old), length, MREMAP_MAYMOVE);
        }
        if (base == MAP_FAILED) throw AllocationTooLarge("gradient result does not fit in memory");
        *static_cast<std::size_t*>(base) = length;
#if defined(MADV_HUGEPAGE)
        // The whole mapping, so that it stays one mapping (advice on a part would split it, and
        // mremap cannot grow a split one).
        madvise(base, length, MADV_HUGEPAGE);
#endif
        usable = length - kHeader;
        return static_cast<char*>(base) + kHeader;
#else
        void* p = std::realloc(data, bytes);
        if (p == nullptr) throw AllocationTooLarge("gradient result does not fit in memory");
        usable = bytes;
        return p;
#endif
    }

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
        double* block = append_uninitialised(row, atom);
        std::memset(block, 0, static_cast<std::size_t>(3 * columns()) * sizeof(double));
        return block;
    }

    // The same with a copy of `block` (3 x F) as the entry's derivatives: one pass over the memory.
    // The result is written once and not read again by this call, so the copy streams past the
    // caches: an ordinary store would first read each line of the destination from memory.
    void append_copy(std::int64_t row, std::int64_t atom, const double* block) {
        stream_copy(append_uninitialised(row, atom), block, static_cast<std::size_t>(3 * columns()));
    }

    // Orders the streamed copies before anything the thread writes next (the hand-over of the
    // result to another thread included). Called once the rows are complete.
    void finish() {
#if defined(__x86_64__)
        _mm_sfence();
#endif
    }

private:
    // n doubles from `from` to `to` (8-byte aligned) with non-temporal stores where the CPU has
    // them; the bits are those of a plain copy.
    static void stream_copy(double* to, const double* from, std::size_t n) {
#if defined(__x86_64__)
        std::size_t i = 0;
        if ((reinterpret_cast<std::uintptr_t>(to) & 15) != 0 && n > 0) {
            to[0] = from[0];
            i = 1;
        }
        for (; i + 2 <= n; i += 2) _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
        if (i < n) to[i] = from[i];
#else
        std::memcpy(to, from, n * sizeof(double));
#endif
    }

    double* append_uninitialised(std::int64_t row, std::int64_t atom) {
        std::int64_t* entry = index_.extend(2);
        entry[0] = row;
        entry[1] = atom;
        return gradients_.extend(checked_mul<std::int64_t>(3, columns(), "gradient result size does not fit in 64 bits"));
    }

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
    out.finish();
    return out;
}

}  // namespace veltrane
