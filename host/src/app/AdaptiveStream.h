#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Peer.h"
#include "app/StreamRateController.h"
#include "app/VideoPath.h"
#include "net/BandwidthEstimator.h"
#include "net/SignalingClient.h"

namespace sk {

// Serve mode's adaptation, run from the serve loop: reads every player's bandwidth estimate,
// lets the StreamRateController decide, and applies the decision to the encoder (rate) and the
// video path (size, frame rate), logging changes. The decisions live in the controller; this
// class only moves numbers between the parts.
//
// Each codec group has its own controller: the H.264 encoder's rate follows the players that
// take H.264 (and those not answered yet), the VP8 encoder's the players that take VP8. Both
// encoders take the same scaled frames, so the size and frame rate are the smaller of what the
// groups with players ask for.
//
// Thread safety: Tick on the serve loop's thread only.
class AdaptiveStream {
  public:
    struct Ports {
        std::function<std::vector<std::shared_ptr<Peer>>()> snapshotPeers;
        std::function<void(int32_t kbps)> setBitrate;
        // The VP8 encoder's rate (optional: without it VP8 players count with the rest).
        std::function<void(int32_t kbps)> setVp8Bitrate;
        std::function<void(const StreamShape& shape)> setShape;
        std::function<FrameSize()> fullSize;
        // Each player's estimate and the encoder's rate, for the host page (optional).
        std::function<void(const std::vector<ClientEstimate>& players, uint32_t encoderKbps)>
            publishEstimates;
    };

    AdaptiveStream(Ports ports, StreamRateController::Limits limits);

    void Tick(int64_t nowMs);

  private:
    Ports ports_;
    StreamRateController controller_;
    StreamRateController vp8Controller_;
    uint32_t appliedKbps_ = 0;
    uint32_t appliedVp8Kbps_ = 0;
    int64_t lastPublishMs_ = -1;
};

}  // namespace sk
