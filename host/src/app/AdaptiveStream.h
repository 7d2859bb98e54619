#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/CodecGroup.h"
#include "app/Peer.h"
#include "app/StreamRateController.h"
#include "app/VideoPath.h"
#include "net/SignalingClient.h"

namespace sk {

// Serve mode's adaptation, run from the serve loop: reads every player's latest network
// decision (what the player's path allows the encoder), lets each codec group's
// StreamRateController decide, and applies the decisions to the group's encoder (rate) and the
// video path (size, frame rate), logging changes. The decisions live in the controllers; this
// class only moves numbers between the parts.
//
// Each codec group's encoder rate follows the group's own players (the first group also takes
// the players no group claims). Every encoder takes the same scaled frames, so the size and
// frame rate are the smallest of what the groups with players ask for.
//
// Thread safety: Tick on the serve loop's thread only.
class AdaptiveStream {
  public:
    struct Ports {
        std::function<std::vector<std::shared_ptr<Peer>>()> snapshotPeers;
        // A group's encoder rate.
        std::function<void(CodecGroup& group, int32_t kbps)> setBitrate;
        std::function<void(const StreamShape& shape)> setShape;
        std::function<FrameSize()> fullSize;
        // Each player's estimate and the encoder's rate, for the host page (optional).
        std::function<void(const std::vector<ClientEstimate>& players, uint32_t encoderKbps)>
            publishEstimates;
    };

    // `groups` outlives the adaptation and is not changed while it runs.
    AdaptiveStream(Ports ports, CodecGroups& groups);

    void Tick(int64_t nowMs);

  private:
    size_t GroupOf(const Peer& peer) const;

    Ports ports_;
    CodecGroups& groups_;
    std::vector<uint32_t> appliedKbps_;  // per group, as last applied
    int64_t lastPublishMs_ = -1;
};

}  // namespace sk
