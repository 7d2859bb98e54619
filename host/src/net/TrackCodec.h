#pragma once

#include <cstdint>

namespace sk {

// The tracks a connection sends, one per codec: video in H.264 or VP8 (one video track with two
// branches; only the codec the player's answer took carries data) and Opus audio.
enum class TrackCodec : uint8_t { H264, VP8, Opus };

inline constexpr TrackCodec kTrackCodecs[] = {TrackCodec::H264, TrackCodec::VP8, TrackCodec::Opus};

}  // namespace sk
