// Anonymous mappings kept between gradient calls.
//
// A gradient result is written once and is often hundreds of MiB (3 F doubles per listed
// (row, atom) entry). In a fresh mapping every page is faulted in and cleared by the kernel before
// the first write: a fifth of an EAD gradient call went to that alone. A caller that computes
// batch after batch frees each result before the next one of the same size, so the mapping of a
// freed result is kept and handed to the next result of the same element type instead of being
// unmapped. Its pages are released with MADV_FREE: the kernel may take them back whenever it needs
// memory (they then read as zeros and fault in again, as fresh ones would), and until it does, a
// write reuses the page without a fault or a clearing.
//
// Give-back rule: at most kKeptMappings mappings and kKeptBytes bytes of address space are kept
// per element type; a mapping given back beyond either bound evicts the ones given back longest
// ago (a single mapping larger than kKeptBytes is unmapped at once). Where MADV_FREE is not
// available every mapping is unmapped at once, as before.
//
// Fork: a process forked while another thread holds the lock (a result freed on that thread)
// would inherit it held; fork handlers take the lock before the fork and release it after, in
// the parent and in the child. The kept mappings are private, so the child owns its copies.
#pragma once

#include <cstddef>
#include <mutex>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace veltrane {

#if defined(__linux__)

// Kept mappings for arrays of T (one shelf per element type, so that the small index arrays
// never take the large mappings of the gradient blocks).
template <class T>
class KeptMappings {
public:
    static constexpr std::size_t kKeptBytes = std::size_t{1} << 30;
    static constexpr std::size_t kKeptMappings = 4;

    struct Mapping {
        void* base = nullptr;
        std::size_t length = 0;
    };

    // The largest kept mapping, or {null, 0} when none is kept. Its contents are unspecified.
    static Mapping take_largest() {
        KeptMappings& k = shelf();
        std::lock_guard<std::mutex> lock(k.mutex_);
        if (k.count_ == 0) return {};
        std::size_t best = 0;
        for (std::size_t i = 1; i < k.count_; ++i) {
            if (k.kept_[i].length > k.kept_[best].length) best = i;
        }
        const Mapping m = k.kept_[best];
        k.remove(best);
        return m;
    }

    // Gives a mapping back: kept (its pages released lazily) or unmapped; never throws.
    static void give_back(void* base, std::size_t length) noexcept {
#if defined(MADV_FREE)
        if (length <= kKeptBytes && madvise(base, length, MADV_FREE) == 0) {
            KeptMappings& k = shelf();
            Mapping evicted[kKeptMappings + 1];
            std::size_t n_evicted = 0;
            {
                std::lock_guard<std::mutex> lock(k.mutex_);
                k.kept_[k.count_++] = {base, length};
                k.kept_bytes_ += length;
                while (k.count_ > kKeptMappings || k.kept_bytes_ > kKeptBytes) {
                    evicted[n_evicted++] = k.kept_[0];
                    k.remove(0);
                }
            }
            for (std::size_t i = 0; i < n_evicted; ++i) munmap(evicted[i].base, evicted[i].length);
            return;
        }
#endif
        munmap(base, length);
    }

    // Mappings and bytes kept (for the tests of the give-back rule).
    static std::size_t kept_count() {
        KeptMappings& k = shelf();
        std::lock_guard<std::mutex> lock(k.mutex_);
        return k.count_;
    }
    static std::size_t kept_bytes() {
        KeptMappings& k = shelf();
        std::lock_guard<std::mutex> lock(k.mutex_);
        return k.kept_bytes_;
    }

private:
    KeptMappings() = default;

    static KeptMappings& shelf() {
        // Never destroyed: a result freed during interpreter shutdown still gives its mapping back.
        static KeptMappings* const k = [] {
            auto* created = new KeptMappings;
            pthread_atfork(&before_fork, &after_fork, &after_fork);
            return created;
        }();
        return *k;
    }
    static void before_fork() noexcept { shelf().mutex_.lock(); }
    static void after_fork() noexcept { shelf().mutex_.unlock(); }

    // Removes entry i, keeping the order of the others (oldest first).
    void remove(std::size_t i) {
        kept_bytes_ -= kept_[i].length;
        for (std::size_t j = i + 1; j < count_; ++j) kept_[j - 1] = kept_[j];
        --count_;
    }

    std::mutex mutex_;
    Mapping kept_[kKeptMappings + 1];   // oldest give-back first; one slot for the newcomer
    std::size_t count_ = 0;
    std::size_t kept_bytes_ = 0;
};

#endif

}  // namespace veltrane
