#include "RateQueue.h"

#include <algorithm>
#include <utility>

namespace sk {

void RateQueue::configure(std::uint64_t bitsPerSecond, PathTime queueLimit) {
    bitsPerSecond_ = bitsPerSecond;
    queueLimit_ = queueLimit;
}

PathTime RateQueue::transmitTime(std::uint64_t bytes) const {
    if (bitsPerSecond_ == 0) {
        return PathTime(0);
    }
    // A frame of up to 2^64 bytes times 8e9 overflows 64 bits; 128 bits hold any product here.
    const auto bits = static_cast<__int128>(bytes) * 8 * 1'000'000'000;
    return PathTime(static_cast<std::int64_t>(bits / bitsPerSecond_));
}

bool RateQueue::push(Frame frame, PathTime now) {
    if (!queue_.empty()) {
        // The wait before this frame starts: what remains of the head, then the rest in full.
        const PathTime headLeft = std::max(PathTime(0), *nextDeparture() - now);
        const PathTime wait = headLeft + transmitTime(queuedBytes_ - queue_.front().frame.size());
        if (wait > queueLimit_) {
            return false;
        }
    }
    queuedBytes_ += frame.size();
    queue_.push_back(Entry{std::move(frame), now});
    return true;
}

std::optional<PathTime> RateQueue::nextDeparture() const {
    if (queue_.empty()) {
        return std::nullopt;
    }
    const Entry& head = queue_.front();
    return std::max(head.arrival, lastDeparture_) + transmitTime(head.frame.size());
}

Frame RateQueue::pop() {
    lastDeparture_ = *nextDeparture();
    Frame frame = std::move(queue_.front().frame);
    queue_.pop_front();
    queuedBytes_ -= frame.size();
    return frame;
}

}  // namespace sk
