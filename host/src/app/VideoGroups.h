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

// The players of a snapshot whose answer took `video` (Pending: no answer yet; None: no codec
// in common).
size_t CountPlayers(const std::vector<std::shared_ptr<Peer>>& peers, PeerVideo video);
// What a player whose answer took `codec` takes.
PeerVideo VideoOf(VideoCodec codec);

// Sends one access unit of `codec` to the players of a snapshot whose answer took that codec:
// the video fan-out of a codec group.
void SendVideoToGroup(const std::vector<std::shared_ptr<Peer>>& peers, VideoCodec codec,
                      const uint8_t* data, size_t size, uint32_t rtpTimestamp);

// The encoder of a codec group: either made by Start and running for the whole session (the
// group whose players are the common case, ready when they answer), or run only while the group
// has players (made by the first Update that finds a player, ended by the first that finds
// none). Keyframe requests and rate changes may come at any time; the rate is kept for the next
// start, and a fresh encoder begins with a keyframe anyway.
//
// Thread safety: Start and Update on the serve session's main thread; Encode on the encode
// thread; Restart on the capture or main thread once the encode thread is idle (drained);
// RequestKeyframe, SetBitrate and running from any thread. Encode holds the encoder's mutex
// while it encodes, so Update waits at most one frame to end the encoder.
class OnDemandEncoder {
  public:
    struct Ports {
        // An initialised encoder at this rate with its packet sink installed; null (after a log
        // line) when none can be had.
        std::function<std::unique_ptr<IEncoder>(int32_t kbps)> make;
        // Makes the encoder start a stream of a new captured size (optional: an encoder that
        // follows the frame size by itself needs nothing).
        std::function<void(IEncoder& encoder)> restart;
    };

    OnDemandEncoder(std::string name, int32_t startKbps, Ports ports);

    // Makes the encoder now, for the whole session; false when it cannot be had.
    bool Start();
    // Starts the encoder for the first player of the group, ends it when none is left.
    void Update(size_t players);
    // Encodes while running; false when not running or the encoder refused the frame.
    bool Encode(const CapturedFrame& frame);
    void RequestKeyframe() { keyframe_ = true; }
    void SetBitrate(int32_t kbps);
    // A new captured size: the running encoder starts a stream of that size.
    void Restart();
    bool running() const { return running_.load(); }

  private:
    void Install(std::unique_ptr<IEncoder> made);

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
