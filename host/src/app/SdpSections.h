#pragma once

#include <string_view>

namespace sk {

// Whether the media section of `kind` ("video", "audio") in a session description is turned
// down: absent, or with port 0 and not merely bundled ("a=bundle-only"). A browser that shares
// no video codec with the host answers the video section this way. Pure; any thread.
bool SdpSectionRejected(std::string_view sdp, std::string_view kind);

}  // namespace sk
