#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/RateLimits.h"

namespace sk {

// One player's path as its estimator sees it.
struct PlayerBandwidth {
    std::string clientId;
    uint32_t kbps = 0;
};

// What a codec group's encoder should do now.
struct StreamSettings {
    uint32_t kbps = 0;   // encoder target
    uint32_t width = 0;  // encoded size (even, at most the full size)
    uint32_t height = 0;
    uint32_t maxFps = 60;   // frames beyond this rate are skipped before encoding
    std::string limitedBy;  // client id of the player the rate follows (empty: none)
    uint32_t limitedByKbps = 0;
};

// The rate, size and frame rate of one codec group's encoder, from its players' estimates.
//
// Rate: the weakest player's estimate, less a share for audio and retransmissions, between a
// floor and the 15 Mbit/s ceiling. With several players the weakest one pulls the rate down only
// to kWeakPlayerFloorKbps: below that it alone gets a stream its link cannot carry whole (its own
// send queue drops frames and it recovers through keyframes), while the others keep a usable
// picture. Size: a ladder of scales of the full size, chosen by bits per pixel, stepping down at
// once and up only after the rate has stayed high for a while (hysteresis against flapping).
// Frame rate: halved when even the smallest size does not fit the rate.
//
// Fed numbers only; times in milliseconds of any steady clock. Not thread-safe: one owner
// thread (the serve loop).
class StreamRateController {
  public:
    struct Limits {
        uint32_t startKbps = rate_limits::kStartKbps;
        uint32_t ceilingKbps = rate_limits::kCeilingKbps;
        uint32_t minKbps = rate_limits::kMinEncoderKbps;
        uint32_t fps = 60;
    };

    explicit StreamRateController(Limits limits);

    // Decides for the players now connected and the full encoded size (the captured size after
    // the 2560-pixel rule). With no players the start settings hold.
    const StreamSettings& Update(int64_t nowMs, const std::vector<PlayerBandwidth>& players,
                                 uint32_t fullWidth, uint32_t fullHeight);
    const StreamSettings& settings() const { return settings_; }

    // The log line for a change of rate or size since the last line, at most one a second;
    // nothing when there is nothing new to say or it is too early.
    std::optional<std::string> TakeLogLine(int64_t nowMs);

    static constexpr uint32_t kWeakPlayerFloorKbps = 1200;

  private:
    uint32_t RateFor(const std::vector<PlayerBandwidth>& players, std::string* limitedBy,
                     uint32_t* limitedByKbps) const;
    void ChooseSize(int64_t nowMs, uint32_t fullWidth, uint32_t fullHeight);

    const Limits limits_;
    StreamSettings settings_;
    size_t rung_ = 0;  // index into the scale ladder, 0 = full size
    int64_t lastSizeChangeMs_ = -1;
    int64_t upSinceMs_ = -1;  // since when the rate would allow the next larger size
    uint32_t fullWidth_ = 0;
    uint32_t fullHeight_ = 0;

    int64_t lastLogMs_ = -1;
    uint32_t loggedKbps_ = 0;
    uint32_t loggedWidth_ = 0;
    uint32_t loggedHeight_ = 0;
    uint32_t loggedFps_ = 0;
};

}  // namespace sk
