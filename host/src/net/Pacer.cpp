#include "net/Pacer.h"

#include <algorithm>
#include <limits>

namespace sk {

int64_t Pacer::Admit(int64_t nowUs, uint32_t bytes, uint32_t rateKbps) {
    if (rateKbps == 0) {
        return 0;
    }
    // Idle time earns at most a short burst.
    const int64_t start = std::max(nextFreeUs_, nowUs - kBurstUs);
    const int64_t duration = int64_t{bytes} * 8 * 1000 / rateKbps;  // bits / (kbit/s) = ms/1000
    const int64_t wait = std::clamp<int64_t>(start - nowUs, 0, kMaxWaitUs);
    // The backlog is never more than the longest wait: an overloaded link does not pile up
    // waiting time for the packets after it.
    nextFreeUs_ = std::min(start, nowUs + kMaxWaitUs) + duration;
    return wait;
}

uint32_t Pacer::BacklogLimitBytes(uint32_t rateKbps) {
    const uint64_t bytes = uint64_t{rateKbps} * 1000 / 8 * kMaxBacklogMs / 1000;
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(bytes, kMinBacklogBytes, std::numeric_limits<uint32_t>::max()));
}

}  // namespace sk
