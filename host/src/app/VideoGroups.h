#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Peer.h"
#include "capture/CapturedFrame.h"
#include "encode/IEncoder.h"
#include "net/VideoCodec.h"

namespace sk {

// Players by the video their answers took. Pending players (no answer yet) are counted apart:
// nothing reaches them before they connect, which needs the answer.
struct VideoGroupSizes {
    size_t h264 = 0;
    size_t vp8 = 0;
    size_t pending = 0;
    size_t none = 0;
};
VideoGroupSizes CountVideoGroups(const std::vector<std::shared_ptr<Peer>>& peers);

// Sends one access unit of `codec` to the players of a snapshot whose answer took that codec.
void SendVideoToGroup(const std::vector<std::shared_ptr<Peer>>& peers, VideoCodec codec,
                      const uint8_t* data, size_t size, uint32_t rtpTimestamp);

// The encoder of a codec group that runs only while the group has players (VP8 beside the
// session's always-ready H.264 encoder): made by the first Update that finds a player, ended by
// the first that finds none. Keyframe requests and rate changes may come at any time; the rate
// is kept for the next start, and a fresh encoder begins with a keyframe anyway.
//
// Thread safety: Update on the serve loop's thread; Encode on the encode thread;
// RequestKeyframe, SetBitrate and running from any thread. Encode holds the encoder's mutex
// while it encodes, so Update waits at most one frame to end the encoder.
class OnDemandEncoder {
  public:
    struct Ports {
        // An initialised encoder at this rate with its packet sink installed; null (after a log
        // line) when none can be had.
        std::function<std::unique_ptr<IEncoder>(int32_t kbps)> make;
    };

    OnDemandEncoder(std::string name, int32_t startKbps, Ports ports);

    // Starts the encoder for the first player of the group, ends it when none is left.
    void Update(size_t players);
    // Encodes while running; false when not running or the encoder refused the frame.
    bool Encode(const CapturedFrame& frame);
    void RequestKeyframe() { keyframe_ = true; }
    void SetBitrate(int32_t kbps);
    bool running() const { return running_.load(); }

  private:
    const std::string name_;
    Ports ports_;
    std::atomic<int32_t> kbps_;
    std::atomic<int32_t> pendingKbps_{0};  // a change not yet given to the encoder
    std::atomic<bool> keyframe_{false};
    std::atomic<bool> running_{false};
    bool failed_ = false;  // the last start failed: not tried again until the group empties

    std::unique_ptr<IEncoder> encoder_;
    // Guards encoder_ (held by Encode for one frame, by Update to replace it).
    std::mutex mutex_;
};

}  // namespace sk
