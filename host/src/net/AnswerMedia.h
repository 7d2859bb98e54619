#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/VideoCodec.h"

namespace sk {

// The rule for a media section the player turned down: port 0 (also "0/2") without
// "a=bundle-only" (a bundled section rides on another's port and has 0 of its own). A browser
// that shares no video codec with the host answers the video section this way.
bool SectionRejected(std::string_view port, bool bundleOnly);

// What a player's answer made of the offer's media sections, read once: for the first section
// of each kind, whether it was turned down and which codec it accepted (the encoding name of the
// first payload type it kept, e.g. "H264" or "VP8"). The text is the player's: filter it before
// showing it.
//
// Threads: a value; build and read it on any thread.
class AnswerSummary {
  public:
    explicit AnswerSummary(std::string_view sdp);

    // The codec the first section of `media` ("video", "audio") accepted: an empty string when
    // it was rejected, the bare payload type when the answer does not name it ("unknown" with
    // none). None when the answer has no section of that kind.
    std::optional<std::string> AcceptedCodec(std::string_view media) const;
    // Absent or turned down: nothing of that kind reaches the player.
    bool Rejected(std::string_view media) const;
    // The video codec this host sends the player; none when the answer rejected the video or
    // took a codec this host does not send.
    std::optional<VideoCodec> video() const;

  private:
    struct Section {
        std::string media;
        bool rejected = false;
        std::string codec;
    };
    const Section* Find(std::string_view media) const;

    std::vector<Section> sections_;
};

// The answer with every rejected media section (SectionRejected) given the ICE and DTLS
// attributes of the first section that has them, where it lacks them: a browser that turns a
// section down writes none there (Firefox without a video codec in common), and the WebRTC
// engine then refuses the whole answer, taking sound and input down with the video. The section
// stays rejected. Any other text comes back unchanged.
//
// Threads: a pure function; call it from any thread.
std::string RepairRejectedSections(std::string_view sdp);

}  // namespace sk
