#include "numerics/radial_memo.hpp"

#include <algorithm>

namespace veltrane {

namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

void RadialMemo::retag(int basis, const std::vector<double>& identity, std::size_t width) {
    if (basis == basis_ && width == width_ && same_bits(identity, identity_)) return;
    basis_ = basis;
    width_ = width;
    identity_ = identity;
    max_rows_ = std::max<std::size_t>(1, capacity_values / std::max<std::size_t>(width, 1));
    // Start small and grow geometrically up to the bound, so that a short call does not pay
    // for the whole table.
    const std::size_t slots = 256;
    mask_ = slots - 1;
    keys_.assign(slots, empty_key);
    rows_.assign(slots, 0);
    // The value store keeps its size (at most capacity_values): rows are rewritten before they
    // are read, so refilling it costs no zero-filling.
    count_ = 0;
}

void RadialMemo::clear() {
    std::fill(keys_.begin(), keys_.end(), empty_key);
    count_ = 0;
}

void RadialMemo::prepare(std::size_t k) {
    if (count_ + k > max_rows_) clear();
    // Grow the value store now, while no row is handed out; geometrically up to the bound so
    // that a short call does not pay for the whole table.
    const std::size_t needed = (count_ + k) * width_;
    if (values_.size() < needed) {
        values_.resize(std::min(max_rows_ * width_, std::max(needed, 2 * values_.size())));
    }
}

double* RadialMemo::insert(std::uint64_t key) {
    // Room for one more row (emptying a full memo) unless `prepare` made it for a block.
    if (count_ == max_rows_ || (count_ + 1) * width_ > values_.size()) prepare(1);
    ++inserts_;
    if ((inserts_ == first_trial_inserts || inserts_ % trial_inserts == 0) && hits_ < inserts_) bypass_ = true;
    if (2 * (count_ + 1) > keys_.size()) {
        // Load factor above one half: double the slot table and re-insert (the rows stay).
        std::vector<std::uint64_t> old_keys(2 * keys_.size(), empty_key);
        std::vector<std::size_t> old_rows(old_keys.size(), 0);
        old_keys.swap(keys_);
        old_rows.swap(rows_);
        mask_ = keys_.size() - 1;
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == empty_key) continue;
            std::size_t slot = hash(old_keys[i]) & mask_;
            while (keys_[slot] != empty_key) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[i];
            rows_[slot] = old_rows[i];
        }
    }
    std::size_t slot = hash(key) & mask_;
    while (keys_[slot] != empty_key) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    rows_[slot] = count_;
    return values_.data() + (count_++) * width_;
}

}  // namespace veltrane
