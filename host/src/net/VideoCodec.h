#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sk {

// The video codecs the host offers, in the order of the offer: H.264 first (hardware encoders,
// every Chromium and Safari), VP8 for browsers without H.264 (Firefox as Debian ships it).
enum class VideoCodec : uint8_t { H264, VP8 };

// The payload types of the offer's video codecs. An answer uses the offer's numbers.
constexpr unsigned kH264PayloadType = 96;
constexpr unsigned kVp8PayloadType = 97;

// The codec of an encoding name from an answer ("H264", "VP8", any case); none for a name the
// host does not send.
std::optional<VideoCodec> VideoCodecNamed(std::string_view name);
// The codec an answer took, from what AnswerSummary (net/AnswerMedia.h) read: its encoding
// name, or the bare payload type when the answer does not name it. None for anything else.
std::optional<VideoCodec> AnsweredVideoCodec(std::string_view taken);
// "H264" or "VP8", as SDP names it.
const char* VideoCodecName(VideoCodec codec);

}  // namespace sk
