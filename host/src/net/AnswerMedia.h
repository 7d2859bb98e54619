#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sk {

// What a player's answer made of one of the offer's media sections: the codec it accepted
// (the encoding name of the first payload type it kept, e.g. "H264" or "VP8"), or an empty
// string when it rejected the section (port 0 without "a=bundle-only"). None when the answer
// has no section of that kind. The text is the player's: filter it before showing it.
//
// Threads: a pure function; call it from any thread.
std::optional<std::string> AcceptedCodec(std::string_view sdp, std::string_view media);

// The answer with every rejected media section (port 0 without "a=bundle-only") given the ICE
// and DTLS attributes of the first section that has them, where it lacks them: a browser that
// turns a section down writes none there (Firefox without a video codec in common), and the
// WebRTC engine then refuses the whole answer, taking sound and input down with the video. The
// section stays rejected. Any other text comes back unchanged.
//
// Threads: a pure function; call it from any thread.
std::string RepairRejectedSections(std::string_view sdp);

}  // namespace sk
