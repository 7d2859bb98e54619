#include "PathDirection.h"

#include <algorithm>
#include <utility>

namespace sk {

namespace {

// Separate streams for the loss and delay draws, so that changing one leaves the other's
// sequence as it was for a given seed.
constexpr std::uint64_t kDelayStream = 0x5851f42d4c957f2dULL;

}  // namespace

PathDirection::PathDirection(const LinkProfile& profile, std::uint64_t seed, std::size_t maxFrames)
    : maxFrames_(maxFrames), loss_(seed), delay_(seed ^ kDelayStream) {
    setProfile(profile);
}

void PathDirection::setProfile(const LinkProfile& profile) {
    profile_ = profile;
    loss_.configure(profile.loss, profile.burst);
    rate_.configure(profile.rateBitsPerSecond, profile.queue);
    delay_.configure(profile.delay, profile.jitter, profile.reorder);
}

void PathDirection::push(Frame frame, PathTime now) {
    if (loss_.lose()) {
        ++counters_.droppedByLoss;
        return;
    }
    if (held() >= maxFrames_ || !rate_.push(std::move(frame), now)) {
        ++counters_.droppedByQueue;
    }
}

std::optional<PathTime> PathDirection::nextEvent() const {
    const auto departure = rate_.nextDeparture();
    const auto due = delay_.nextDue();
    if (departure && due) {
        return std::min(*departure, *due);
    }
    return departure ? departure : due;
}

std::optional<Frame> PathDirection::popDue(PathTime now) {
    // Frames that have left the bottleneck by now enter the delay line at their own departure
    // time, not at `now`, so a late wake-up does not add to their delay.
    for (auto departure = rate_.nextDeparture(); departure && *departure <= now;
         departure = rate_.nextDeparture()) {
        delay_.push(rate_.pop(), *departure);
    }
    const auto due = delay_.nextDue();
    if (!due || *due > now) {
        return std::nullopt;
    }
    ++counters_.forwarded;
    return delay_.pop();
}

}  // namespace sk
