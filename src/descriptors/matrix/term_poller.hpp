// Cancellation polling for the matrix sums, once per few thousand terms.
//
// A term of these sums (one pair at one lattice or reciprocal vector, one matrix entry) costs a
// few nanoseconds to a few tens of nanoseconds, so polling at every step of the outer loops
// costs a few per cent on small cells; a poll per 4096 terms keeps the latency of a cancel in
// the tens of microseconds and its cost out of sight.
#pragma once

#include <cstdint>

namespace veltrane::matrix {

template <class Poll>
class TermPoller {
public:
    static constexpr std::int64_t kTermsPerPoll = 4096;

    explicit TermPoller(Poll poll) : poll_(poll) {}

    // Counts `terms` more terms done; polls once at least kTermsPerPoll have gone by since the
    // last poll (and before the first step, so that a cancel pending at entry is seen at once).
    void done(std::int64_t terms) {
        pending_ += terms;
        if (pending_ >= kTermsPerPoll) {
            pending_ = 0;
            poll_();
        }
    }

private:
    Poll poll_;
    std::int64_t pending_ = kTermsPerPoll;
};

}  // namespace veltrane::matrix
