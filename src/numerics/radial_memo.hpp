// Memo of per-distance (or per-|k|) table rows keyed by the exact bit pattern of a double.
//
// Descriptor families evaluate expensive radial functions once per neighbour distance; crystals
// repeat distances, so a memo keyed on the exact value returns the very same bits a fresh
// evaluation would. The memo is tagged with the exact parameters the rows depend on (the
// "identity"), and a row filled for another identity is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace veltrane {

// The bit pattern of a double, for use as a memo key.
inline std::uint64_t double_bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Memo of radial values keyed by the exact bit pattern of a distance, a squared distance or a
// wave number. Crystals repeat distances, so most lookups hit. Its size is bounded: when
// it holds `capacity_values` doubles (at least one row) it is emptied and refilled, so a long
// run over structures whose distances never repeat cannot grow memory without limit.
//
// Rows may be read in place a block of keys at a time: `prepare(k)` before a block guarantees
// that the next k insertions neither empty the memo nor move its rows, so every row handed out
// since stays valid until the next `prepare`. Without `prepare`, a returned row may move on a
// later insert, and callers copy what they keep.
class RadialMemo {
public:
    static constexpr std::size_t capacity_values = std::size_t(1) << 20;  // 8 MiB of values

    // Empties the memo unless it was filled for exactly this basis identity and row width.
    void retag(int basis, const std::vector<double>& identity, std::size_t width);
    // Empties the memo and drops its tag (the next `retag` starts it afresh); its storage is
    // kept for reuse.
    void forget() {
        basis_ = -1;
        count_ = 0;
        keys_.clear();
    }
    // Starts a structure: the memo is tried again (see `active`).
    void begin_structure() {
        bypass_ = false;
        hits_ = 0;
        inserts_ = 0;
    }
    // False once the memo has proved useless for the current structure: after the first
    // `first_trial_inserts` new entries and after each `trial_inserts`, fewer hits than inserts
    // (distances of a liquid, an amorphous solid or a thermally displaced crystal hardly ever
    // repeat) switch it off until the next structure, so that such inputs pay neither the
    // lookups nor the memory traffic. The early first check matters where a fresh evaluation
    // costs little more than an insert (rows written to memory the cache does not hold): a
    // crystal's repeats show within its first few atoms.
    bool active() const { return !bypass_; }
    // Most rows one block may ask for (at least one).
    std::size_t row_limit() const { return max_rows_; }
    // Room for k <= row_limit() insertions without emptying the memo or moving its rows.
    void prepare(std::size_t k);
    // Stored row for `key`, or null.
    const double* find(std::uint64_t key) {
        if (keys_.empty()) return nullptr;
        for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) {
                ++hits_;
                return values_.data() + rows_[slot] * width_;
            }
            if (keys_[slot] == empty_key) return nullptr;
        }
    }
    // A new row of `width` values for `key`, which must not be stored yet (the caller fills the
    // row before the next call); room is made here unless `prepare` made it.
    double* insert(std::uint64_t key);
    // Radial values for `key`: the stored row, or `fill(row)` into a new row on a miss; when the
    // memo is inactive, `fill(scratch)` and `scratch`.
    template <class Fill>
    const double* lookup(std::uint64_t key, double* scratch, Fill&& fill) {
        if (!active()) {
            fill(scratch);
            return scratch;
        }
        if (const double* stored = find(key)) return stored;
        double* row = insert(key);
        fill(row);
        return row;
    }
    std::size_t entries() const { return count_; }

private:
    // A NaN bit pattern: no distance that passed the neighbour search has it.
    static constexpr std::uint64_t empty_key = ~std::uint64_t(0);
    static std::size_t hash(std::uint64_t key) {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
    void clear();

    static constexpr std::size_t first_trial_inserts = 256;
    static constexpr std::size_t trial_inserts = 4096;
    int basis_ = -1;
    bool bypass_ = false;
    std::size_t hits_ = 0;
    std::size_t inserts_ = 0;
    std::size_t width_ = 0;
    std::size_t max_rows_ = 1;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
    std::vector<double> identity_;
    // Open addressing with linear probing over flat arrays, allocated once per width: filling
    // the memo never allocates per entry.
    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> rows_;
    std::vector<double> values_;
};

}  // namespace veltrane
