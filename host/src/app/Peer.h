#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "input/InputHandler.h"
#include "log/PrintableText.h"
#include "net/BandwidthEstimator.h"
#include "net/NetworkController.h"
#include "net/VideoCodec.h"

namespace sk {

// What a player's WebRTC connection reports, as the serve session handles it. The fields and
// their threads are those of sk::PeerConnection::Callbacks: every one runs on a thread of the
// WebRTC library.
struct PeerEvents {
    std::function<void(const std::string& sdp, const std::string& type)> onLocalDescription;
    std::function<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
    std::function<void(const uint8_t* data, size_t size)> onInputMessage;
    std::function<void(const std::string& state)> onStateChange;
    std::function<void()> onKeyframeNeeded;
    // The connection's estimate of the player's path changed (after the browser's feedback, and
    // at least every few hundred milliseconds while connected).
    std::function<void(const BandwidthEstimate& estimate)> onLinkEstimate;
    // The player's description cannot be used (on the thread that passed it in): the
    // connection cannot come up.
    std::function<void()> onUnusableDescription;
};

// A player's WebRTC connection as the serve session drives it; sk::PeerConnection behind a
// small adapter in the session, a recording fake in tests. Sends may come from the capture and
// audio threads at the same time as the rest from the main and signaling threads.
class IPeerLink {
  public:
    virtual ~IPeerLink() = default;
    virtual void SetRemoteDescription(const std::string& sdp, const std::string& type) = 0;
    virtual void AddRemoteCandidate(const std::string& candidate, const std::string& mid) = 0;
    // One H.264 access unit (Annex B) with its 90 kHz RTP timestamp.
    virtual void SendVideo(const uint8_t* data, size_t size, uint32_t rtpTimestamp) = 0;
    // One Opus packet with its 48 kHz RTP timestamp.
    virtual void SendAudio(const uint8_t* data, size_t size, uint32_t rtpTimestamp) = 0;
    // One access unit of `codec` (VP8: one frame) with its 90 kHz RTP timestamp. A link that
    // knows only H.264 passes that on to SendVideo and drops the rest.
    virtual void SendCodedVideo(VideoCodec codec, const uint8_t* data, size_t size,
                                uint32_t rtpTimestamp) {
        if (codec == VideoCodec::H264) {
            SendVideo(data, size, rtpTimestamp);
        }
    }
    // The rate at which the player's video packets leave (kbps); bursts above it are spread out.
    // Any thread, callbacks included.
    virtual void SetPacingRate(uint32_t kbps) = 0;
    virtual void Close() = 0;
};

// The video a player takes, from its answer: not known yet, H.264, VP8, or none (no codec in
// common: the player still gets sound and input).
enum class PeerVideo : uint8_t { Pending, H264, VP8, None };

// One admitted player, held by shared pointer in the peer table and, for a moment, by
// snapshots and callbacks.
struct Peer {
    std::string clientId;
    std::shared_ptr<IPeerLink> pc;
    // The controller seat (input.seat, 1 is the first; exchanged when the server reseats the
    // player), the input's stale-message filter and its count of accepted messages.
    PeerInput input;

    // For the one line that says why a player failed: the name the player gave its device
    // (already filtered for the log), when the connection was started, and what became of it.
    std::string device;
    std::chrono::steady_clock::time_point createdAt;
    std::atomic<bool> everConnected{false};
    std::atomic<bool> videoRejected{false};  // its answer turned the video section down
    std::atomic<PeerVideo> video{PeerVideo::Pending};
    std::atomic<bool> failureLogged{false};

    // Feeds the player's network controller with its connection's newest estimate (a WebRTC
    // thread). True when the pacing rate changed, which *decision then carries.
    bool DecideNetwork(const BandwidthEstimate& estimate, NetworkDecision* decision) {
        std::lock_guard<std::mutex> lock(networkMutex_);
        const uint32_t pacingBefore = network_.decision().pacingKbps;
        *decision = network_.OnEstimate(estimate);
        const bool first = !decided_;
        decided_ = true;
        return first || decision->pacingKbps != pacingBefore;
    }
    // The player's newest decision (the serve loop's adaptation).
    NetworkDecision networkDecision() const {
        std::lock_guard<std::mutex> lock(networkMutex_);
        return network_.decision();
    }

  private:
    NetworkController network_;
    bool decided_ = false;  // an estimate has come: the connection has been told a rate
    // Guards network_ and decided_: fed on a WebRTC thread, read on the serve loop.
    mutable std::mutex networkMutex_;
};

// The first 6 bytes of a client id (all of a shorter one): how log lines name a client. The id
// comes over the network, so it is made printable first.
inline std::string ShortId(const std::string& clientId) {
    return PrintableText(clientId.substr(0, 6));
}

}  // namespace sk
