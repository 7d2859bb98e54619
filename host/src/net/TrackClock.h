#pragma once

#include <cstdint>
#include <optional>

namespace sk {

// Turns the RTP timestamps that a caller gives one track into buffer times (nanoseconds of the
// sending pipeline's running time), from which the packetizer derives the RTP timestamps that
// the player receives. The caller's clock is followed while it moves forward by plausible
// steps; when it steps back or leaps (an encoder reset restarts it at 0, a 32-bit count that
// wraps after a reset) the track continues from the later of "now" and one step past the last
// buffer time, so that the player's timestamps never stall or go backwards. Browsers drop
// packets whose timestamps repeat.
//
// Threads: not thread-safe; the owner serialises calls.
class TrackClock {
  public:
    // Steps larger than this are a leap, not the caller's clock running: 10 s of media.
    static constexpr std::uint32_t kMaxStepSeconds = 10;

    explicit TrackClock(int clockRate);

    // The buffer time of a packet with `rtpTimestamp` sent when the running time is `now`.
    std::uint64_t BufferTime(std::uint32_t rtpTimestamp, std::uint64_t now);

  private:
    std::uint64_t TicksToNanoseconds(std::uint64_t ticks) const;
    void Anchor(std::uint64_t time, std::uint32_t rtpTimestamp);

    const int clockRate_;
    const std::int64_t maxStepTicks_;
    std::optional<std::uint64_t> anchorTime_;  // buffer time of the anchor packet; none yet
    std::uint32_t lastTimestamp_ = 0;
    std::uint64_t ticksSinceAnchor_ = 0;  // caller's clock since the anchor, unwrapped
    std::uint64_t lastTime_ = 0;          // buffer time given to the last packet
    std::uint32_t lastStepTicks_ = 0;     // the last forward step: one frame of this track
};

}  // namespace sk
