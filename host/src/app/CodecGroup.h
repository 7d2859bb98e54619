#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/KeyframeGate.h"
#include "app/Peer.h"
#include "app/StreamRateController.h"
#include "app/VideoGroups.h"
#include "capture/CapturedFrame.h"
#include "net/RateLimits.h"
#include "net/VideoCodec.h"

namespace sk {

// The players who take one codec, with everything that serves them: the codec's encoder
// (running for the whole session, or only while the group has players), the gate that turns
// bursts of keyframe requests into one keyframe, and the rate controller that sets the encoder's
// rate, size and frame rate from the group's players. The serve session holds a list of groups,
// the common codec first; one more codec is one more entry.
//
// Thread safety: the encoder as sk::OnDemandEncoder; RequestKeyframe from any thread (WebRTC
// threads included), TickKeyframes and Update on the serve loop; rateController() belongs to
// the serve loop's adaptation alone. Counting players reads a snapshot (any thread).
class CodecGroup {
  public:
    struct Config {
        VideoCodec codec = VideoCodec::H264;
        // Players whose answer is not known yet count with this group (its players are the
        // common case: its encoder takes the frames while answers are awaited).
        bool takesPending = false;
        // The encoder runs only while the group has players; else from Start on.
        bool onDemand = false;
        // Keyframe requests pass the gate (serve mode with adaptation); else each one is
        // forwarded at once.
        bool gateKeyframes = true;
        // The encoder's rate until the rate control sets one.
        int32_t startKbps = static_cast<int32_t>(rate_limits::kStartKbps);
        StreamRateController::Limits rateLimits;
    };

    CodecGroup(Config config, OnDemandEncoder::Ports encoderPorts);

    VideoCodec codec() const { return config_.codec; }
    // "H264", "VP8": how log lines name the group.
    const char* name() const { return VideoCodecName(config_.codec); }
    bool onDemand() const { return config_.onDemand; }
    // Whether a player whose answer stands at `video` belongs here.
    bool Takes(PeerVideo video) const;
    size_t CountPlayers(const std::vector<std::shared_ptr<Peer>>& peers) const;

    // Makes an always-running group's encoder (true for an on-demand group: nothing to do yet).
    bool Start();
    // An on-demand group's encoder follows its players (the serve loop, every tick).
    void Update(size_t players);
    // Encodes a frame for `players` players of the group: an always-running encoder only while
    // it has some, an on-demand one while it runs. False when nothing was submitted.
    bool Encode(const CapturedFrame& frame, size_t players);
    // A new captured size: the encoder starts a stream of that size (capture or main thread,
    // the encode thread drained).
    void Restart() { encoder_.Restart(); }
    void SetBitrate(int32_t kbps) { encoder_.SetBitrate(kbps); }

    // A keyframe from this group's encoder, through the gate when the config asks for it.
    void RequestKeyframe(int64_t nowMs, KeyframeGate::Kind kind);
    // Forwards a request the gate held back once it is due (the serve loop).
    void TickKeyframes(int64_t nowMs);

    StreamRateController& rateController() { return rateController_; }

  private:
    const Config config_;
    OnDemandEncoder encoder_;
    KeyframeGate keyframes_;
    StreamRateController rateController_;
};

// The session's groups, the common codec first. Filled before any thread uses it and never
// changed afterwards, so every thread may iterate it.
using CodecGroups = std::vector<std::unique_ptr<CodecGroup>>;

// Every group's encoders count: players of the snapshot who get video from any group.
size_t CountVideoPlayers(const CodecGroups& groups,
                         const std::vector<std::shared_ptr<Peer>>& peers);

}  // namespace sk
