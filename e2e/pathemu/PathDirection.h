#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "DelayLine.h"
#include "Frame.h"
#include "LinkProfile.h"
#include "LossModel.h"
#include "RateQueue.h"

namespace sk {

// One direction of the emulated path, fed frames and times, separate from any socket: a frame
// first meets the loss model, then the bottleneck's rate and drop-tail queue, then the delay
// line. The total number of frames held is capped, so memory stays bounded whatever the
// profile (a long delay at a high rate); frames beyond the cap count as queue drops.
//
// Thread safety: none; the emulator's single loop owns it.
class PathDirection {
  public:
    struct Counters {
        std::uint64_t forwarded = 0;
        std::uint64_t droppedByQueue = 0;
        std::uint64_t droppedByLoss = 0;
    };

    PathDirection(const LinkProfile& profile, std::uint64_t seed, std::size_t maxFrames);

    // Takes effect for frames arriving from now on; frames already queued drain at the new rate.
    void setProfile(const LinkProfile& profile);
    const LinkProfile& profile() const { return profile_; }

    void push(Frame frame, PathTime now);

    // The next time something is due (a departure from the bottleneck or a delivery).
    std::optional<PathTime> nextEvent() const;

    // One frame due for delivery at `now`, or nothing.
    std::optional<Frame> popDue(PathTime now);

    const Counters& counters() const { return counters_; }
    std::size_t held() const { return rate_.size() + delay_.size(); }

  private:
    LinkProfile profile_;
    std::size_t maxFrames_;
    LossModel loss_;
    RateQueue rate_;
    DelayLine delay_;
    Counters counters_;
};

}  // namespace sk
