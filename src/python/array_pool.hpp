// Memory for result arrays that a thread keeps between calls.
//
// A fresh page costs a fault the first time it is written (about a microsecond each on a
// virtual machine, more than the search spends on the ~85 pairs that fill it), and the C
// allocator hands large blocks back to the system when they are freed. A thread that builds
// results of similar size call after call therefore keeps the blocks of its recent results:
// a numpy array made from a pool block owns it through a capsule, and when the array is freed
// (on any thread) the block goes back to the pool of the thread that made it.
//
// Give-back rule: the pool keeps at most kKeptBlocks free blocks and kKeptBytes bytes; a block
// returned beyond either bound evicts the blocks returned longest ago (a single block larger
// than kKeptBytes is freed at once). A pool whose thread has ended frees every block it gets
// back. A free block serves a request only when it is at most twice as large (plus 64 KiB), so
// that a small result never pins a large block. Blocks are sized by the request that made them,
// plus an eighth, so that a slightly larger next call still fits; the unused tail of a large
// block is never written and so costs address space, not memory (up to one huge page for the
// blocks of 4 MiB and more, which are advised onto 2 MiB pages).
//
// Fork: a process forked while another thread holds a pool's lock (a call computing without the
// interpreter lock takes blocks from its thread's pool) would inherit the lock held, and the
// child would wait for it forever as soon as it frees a result of that thread. Every pool is
// listed in a registry; fork handlers lock the registry and every pool before the fork and
// unlock them after it, in the parent and in the child. In the child only the forking thread
// exists, so the pools of the other threads are retired there (their blocks freed, later
// give-backs freed at once), as their threads' exits would have done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace veltrane::frame {

class ArrayPool {
public:
    static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
    static constexpr std::size_t kKeptBlocks = 16;

    struct Block {
        void* data = nullptr;
        std::size_t bytes = 0;   // capacity
    };

    ArrayPool() {
        free_.reserve(kKeptBlocks + 1);
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.pools.push_back(this);
    }
    ~ArrayPool() {
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.pools.erase(std::find(r.pools.begin(), r.pools.end(), this));
        }
        for (const Block& b : free_) std::free(b.data);
    }
    ArrayPool(const ArrayPool&) = delete;
    ArrayPool& operator=(const ArrayPool&) = delete;

    // A block of at least `bytes` bytes (contents unspecified); std::bad_alloc when none can be had.
    Block take(std::size_t bytes) {
        bytes = std::max<std::size_t>(bytes, 64);
        const std::size_t largest_fit = bytes <= kSlack ? bytes + kSlack : std::max(2 * bytes, bytes + kSlack);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t best = free_.size();
            for (std::size_t k = 0; k < free_.size(); ++k) {
                const std::size_t size = free_[k].bytes;
                if (size >= bytes && size <= largest_fit && (best == free_.size() || size < free_[best].bytes)) best = k;
            }
            if (best != free_.size()) {
                const Block b = free_[best];
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
                kept_bytes_ -= b.bytes;
                return b;
            }
        }
        std::size_t capacity = bytes + bytes / 8;
        if (capacity < bytes) capacity = bytes;  // wrapped: no room to spare
        capacity = round_up(capacity, kPage);
        if (capacity >= kHugeFrom) {
            // Large blocks on 2 MiB boundaries, advised onto huge pages: a 2 MiB page is faulted
            // in once instead of 512 times, and the rows then stream through fewer TLB entries.
            const std::size_t huge = round_up(capacity, kHugePage);
            void* data = nullptr;
            if (huge >= capacity && posix_memalign(&data, kHugePage, huge) == 0) {
                advise_huge_pages(data, huge);
                return {data, huge};
            }
        }
        void* data = std::malloc(capacity);
        if (data == nullptr) {
            capacity = bytes;
            data = std::malloc(capacity);
            if (data == nullptr) throw std::bad_alloc();
        }
        return {data, capacity};
    }

    // Hands a block back (from any thread); never throws.
    void give_back(Block b) noexcept {
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (retired_ || b.bytes > kKeptBytes) {
                std::free(b.data);
                return;
            }
            free_.push_back(b);   // capacity reserved for kKeptBlocks + 1: no allocation
            kept_bytes_ += b.bytes;
            std::size_t drop = 0;
            while (free_.size() - drop > kKeptBlocks || kept_bytes_ > kKeptBytes) {
                kept_bytes_ -= free_[drop].bytes;
                std::free(free_[drop].data);
                ++drop;
            }
            free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }

    // The owning thread has ended: its kept blocks are freed and later give-backs free theirs.
    void retire() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        retired_ = true;
        for (const Block& b : free_) std::free(b.data);
        free_.clear();
        kept_bytes_ = 0;
    }

    // Bytes and blocks held free (for the tests of the give-back rule).
    std::size_t kept_bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_bytes_;
    }
    std::size_t kept_blocks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_.size();
    }

    // The calling thread's pool. Blocks taken from it hold a reference, so it outlives the
    // thread when results of that thread are still alive.
    static const std::shared_ptr<ArrayPool>& of_this_thread() {
        struct Owner {
            std::shared_ptr<ArrayPool> pool = std::make_shared<ArrayPool>();
            Owner() { current_pool() = pool.get(); }
            ~Owner() {
                current_pool() = nullptr;
                pool->retire();
            }
        };
        thread_local Owner owner;
        return owner.pool;
    }

private:
    // Every live pool, for the fork handlers. Never destroyed: pools may outlive static
    // destruction at exit (an array freed late still hands its block back).
    struct Registry {
        std::mutex mutex;
        std::vector<ArrayPool*> pools;
    };
    static Registry& registry() {
        static Registry* const r = [] {
            auto* created = new Registry;
            pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
            return created;
        }();
        return *r;
    }
    // The calling thread's own pool (null before its first use and after its thread's exit).
    static ArrayPool*& current_pool() {
        thread_local ArrayPool* pool = nullptr;
        return pool;
    }

    // Registry first, then every pool: the only place that holds more than one of these locks.
    static void before_fork() noexcept {
        Registry& r = registry();
        r.mutex.lock();
        for (ArrayPool* pool : r.pools) pool->mutex_.lock();
    }
    static void after_fork_in_parent() noexcept {
        Registry& r = registry();
        for (ArrayPool* pool : r.pools) pool->mutex_.unlock();
        r.mutex.unlock();
    }
    // The child's one thread is the one that forked and took the locks, so it may release
    // them. Every other thread's pool is retired: that thread does not exist here.
    static void after_fork_in_child() noexcept {
        Registry& r = registry();
        ArrayPool* own = current_pool();
        for (ArrayPool* pool : r.pools) {
            pool->mutex_.unlock();
            if (pool != own) pool->retire();
        }
        r.mutex.unlock();
    }

    static constexpr std::size_t kSlack = std::size_t{64} << 10;
    static constexpr std::size_t kPage = 4096;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kHugeFrom = std::size_t{4} << 20;

    // bytes rounded up to a multiple of `unit` (a power of two) from one unit on; unchanged
    // below it or when the rounding would wrap.
    static std::size_t round_up(std::size_t bytes, std::size_t unit) {
        if (bytes < unit) return bytes;
        const std::size_t rounded = (bytes + unit - 1) & ~(unit - 1);
        return rounded < bytes ? bytes : rounded;
    }

    static void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(data, bytes, MADV_HUGEPAGE);   // advice only: ignored where not supported
#else
        (void)data;
        (void)bytes;
#endif
    }

    mutable std::mutex mutex_;
    std::vector<Block> free_;   // oldest give-back first
    std::size_t kept_bytes_ = 0;
    bool retired_ = false;
};

// A block taken from a pool, handed back when dropped unless released to an owner that will.
class PooledBlock {
public:
    PooledBlock() = default;
    PooledBlock(std::shared_ptr<ArrayPool> pool, std::size_t bytes) : pool_(std::move(pool)) {
        block_ = pool_->take(bytes);
    }
    ~PooledBlock() {
        if (pool_ && block_.data != nullptr) pool_->give_back(block_);
    }
    PooledBlock(PooledBlock&& other) noexcept : pool_(std::move(other.pool_)), block_(other.block_) {
        other.block_ = {};
    }
    PooledBlock& operator=(PooledBlock&& other) noexcept {
        if (this != &other) {
            if (pool_ && block_.data != nullptr) pool_->give_back(block_);
            pool_ = std::move(other.pool_);
            block_ = other.block_;
            other.block_ = {};
        }
        return *this;
    }
    PooledBlock(const PooledBlock&) = delete;
    PooledBlock& operator=(const PooledBlock&) = delete;

    void* data() const { return block_.data; }
    const std::shared_ptr<ArrayPool>& pool() const { return pool_; }
    ArrayPool::Block release() {
        const ArrayPool::Block b = block_;
        block_ = {};
        return b;
    }

private:
    std::shared_ptr<ArrayPool> pool_;
    ArrayPool::Block block_;
};

}  // namespace veltrane::frame
