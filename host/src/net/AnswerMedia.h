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

}  // namespace sk
