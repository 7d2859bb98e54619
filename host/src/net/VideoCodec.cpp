/*
 * Maps the encoding names and payload-type numbers that an answer can carry to the host's two
 * video codecs, and back to SDP names. A name is matched case-insensitively; a number has to be
 * the exact decimal text of an offered payload type.
 */
#include "net/VideoCodec.h"

#include <cctype>
#include <string>

namespace sk {
namespace {

// The cast to unsigned char keeps toupper defined for bytes above 127.
bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<VideoCodec> VideoCodecNamed(std::string_view name) {
    for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::VP8}) {
        if (SameLetters(name, VideoCodecName(codec))) {
            return codec;
        }
    }
    return std::nullopt;
}

std::optional<VideoCodec> AnsweredVideoCodec(std::string_view taken) {
    if (const std::optional<VideoCodec> named = VideoCodecNamed(taken)) {
        return named;
    }
    // Exact text only: "96" matches H.264, but "096" or " 96" matches nothing.
    if (taken == std::to_string(kH264PayloadType)) {
        return VideoCodec::H264;
    }
    if (taken == std::to_string(kVp8PayloadType)) {
        return VideoCodec::VP8;
    }
    return std::nullopt;
}

const char* VideoCodecName(VideoCodec codec) {
    // Any value other than VP8 is named "H264".
    return codec == VideoCodec::VP8 ? "VP8" : "H264";
}

}  // namespace sk
