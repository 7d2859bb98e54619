#include "net/TrackClock.h"

#include <algorithm>

namespace sk {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

TrackClock::TrackClock(int clockRate)
    : clockRate_(clockRate), maxStepTicks_(std::int64_t{clockRate} * kMaxStepSeconds) {}

std::uint64_t TrackClock::BufferTime(std::uint32_t rtpTimestamp, std::uint64_t now) {
    if (!anchorTime_) {
        Anchor(now, rtpTimestamp);
        return lastTime_;
    }
    // The difference of two 32-bit counts: a wrap of the caller's clock is a small step.
    const std::int32_t step = static_cast<std::int32_t>(rtpTimestamp - lastTimestamp_);
    if (step >= 0 && step <= maxStepTicks_) {
        // Measured from the anchor, not added up per packet, so that rounding cannot drift.
        ticksSinceAnchor_ += static_cast<std::uint32_t>(step);
        lastTimestamp_ = rtpTimestamp;
        if (step > 0) {
            lastStepTicks_ = static_cast<std::uint32_t>(step);
        }
        lastTime_ = *anchorTime_ + TicksToNanoseconds(ticksSinceAnchor_);
        return lastTime_;
    }
    // The caller's clock restarted or leapt. The gap it leaves is real time passing (the audio
    // was stopped and started again), so go on from now; but at least one frame after the last
    // packet, rounded up so that the packetizer's RTP timestamp moves by a tick or more.
    const std::uint64_t frame = std::max<std::uint64_t>(lastStepTicks_, 1);
    const std::uint64_t next =
        lastTime_ + (frame * kNanosecondsPerSecond + static_cast<std::uint64_t>(clockRate_) - 1) /
                        static_cast<std::uint64_t>(clockRate_);
    Anchor(std::max(now, next), rtpTimestamp);
    return lastTime_;
}

std::uint64_t TrackClock::TicksToNanoseconds(std::uint64_t ticks) const {
    // In two parts, so that days of ticks times 10^9 cannot overflow 64 bits.
    const auto rate = static_cast<std::uint64_t>(clockRate_);
    return ticks / rate * kNanosecondsPerSecond + ticks % rate * kNanosecondsPerSecond / rate;
}

void TrackClock::Anchor(std::uint64_t time, std::uint32_t rtpTimestamp) {
    anchorTime_ = time;
    ticksSinceAnchor_ = 0;
    lastTimestamp_ = rtpTimestamp;
    lastTime_ = time;
}

}  // namespace sk
