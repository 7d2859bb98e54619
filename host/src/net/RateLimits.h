#pragma once

#include <cstdint>

namespace sk {

// Serve mode's video rates, the one place they are set: the path estimates, the pacing of each
// player's packets and the encoders' rates all stay within these. Limits structs elsewhere take
// their defaults from here; tests may pass others.
namespace rate_limits {

// The ceiling of every estimate and encoder rate, and serve mode's fixed rate when it does not
// adapt (SK_ADAPTIVE=0): a detailed 1080p60 picture looks good at 15 Mbit/s.
inline constexpr uint32_t kCeilingKbps = 15000;
// What a new player's path is believed to carry before any feedback: a 4 Mbit/s link carries
// it at once, so most players see a picture within the first second.
inline constexpr uint32_t kStartKbps = 3000;
// The lowest path estimate: below it the feedback itself (and audio) is a large share of the
// link, and the estimate could not climb back quickly.
inline constexpr uint32_t kMinPathKbps = 300;
// The lowest encoder rate: the smallest picture of the size ladder still moves at this rate.
inline constexpr uint32_t kMinEncoderKbps = 250;
// Pacing runs ahead of the estimate by this factor, so that the encoder's ordinary variation
// passes unhindered; only a burst far above the path's rate is spread out.
inline constexpr double kPacingFactor = 1.5;
// The hardware encoder's rate buffer while rates adapt: 80 ms of the target rate, so that no
// frame (a keyframe included) is larger than a home router's 100 ms queue drains. Without
// adaptation the encoder keeps its preset's buffer.
inline constexpr uint32_t kAdaptiveRateBufferMs = 80;

}  // namespace rate_limits
}  // namespace sk
