#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/PeerCallbacks.h"
#include "net/PeerSettings.h"
#include "net/TrackCodec.h"
#include "net/VideoCodec.h"

namespace sk {

class MediaTrack;
class PeerSession;

// The host's end of the WebRTC connection to one player: a send-only video track (H.264 or VP8,
// whichever the player's answer takes: the offer lists H.264 first), a send-only Opus audio track
// and the data channel "input" on which the browser sends its gamepad messages. The host always
// makes the offer.
//
// The video asks the browser for transport-wide congestion feedback, from which the connection
// keeps a bandwidth estimate of the player's path and pushes it to onLinkEstimate; it leaves
// through a pacer at the rate the owner gives SetPacingRate (Settings::paced false: unpaced).
//
// ICE: the public STUN server, then the relays given to SetIceServers; with
// Settings::loopbackOnly only a 127.0.0.1 candidate and no server.
//
// A thin front over PeerSession (one started connection: PeerPipeline, PeerNegotiation,
// InputChannel, the pacer and the estimate) and its MediaTracks, one per TrackCodec.
//
// Threads: SendVideo, SendAudio and SetPacingRate may be called from any thread, concurrently
// with each other and with the callbacks (SetPacingRate also from inside one); they never block
// on the network. SetRemoteDescription and AddRemoteCandidate may be called from any thread.
// Start and Close belong to the owner's thread and must not be called from inside a callback.
// Callbacks run on the WebRTC engine's threads; none runs after Close has returned.
class PeerConnection {
  public:
    using Callbacks = PeerCallbacks;
    using Settings = PeerSettings;

    explicit PeerConnection(Settings settings = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Relay URLs ("turn:user:pass@host:port?transport=udp"), used by the next Start.
    void SetIceServers(const std::vector<std::string>& urls);
    // Builds the connection (tearing down an earlier one) and starts making the offer, which
    // arrives through onLocalDescription. False, after an ERROR line, when the WebRTC engine
    // cannot be set up (a missing GStreamer plugin).
    bool Start(const Callbacks& callbacks);
    // The browser's answer ("answer") and its candidates ("candidate:..." with its media id).
    // False, after an ERROR line, when the text cannot be used; nothing happens (true) when the
    // connection is not started.
    bool SetRemoteDescription(const std::string& sdp, const std::string& type);
    bool AddRemoteCandidate(const std::string& candidate, const std::string& mid);
    // One access unit of `codec` (H.264 in Annex B form; VP8: one frame as libvpx writes it),
    // RTP timestamp in 90 kHz units. Only the codec the player's answer took reaches the
    // player; the other is dropped here. Silently dropped until the connection is up, after
    // Close, and when empty.
    void SendVideo(VideoCodec codec, const std::uint8_t* data, std::size_t size,
                   std::uint32_t rtpTimestamp);
    // One Opus packet, RTP timestamp in 48 kHz units (the count of samples). Same rules.
    void SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtpTimestamp);
    // The rate (kbps) at which video packets leave, kept for later connections too; until the
    // first call the start estimate times the pacing factor (net/RateLimits.h). Ignored when
    // unpaced.
    void SetPacingRate(std::uint32_t kbps);
    // Ends the connection. Keeps the callbacks and the relay list. Safe when never started and
    // when called twice.
    void Close();

  private:
    void Send(TrackCodec codec, const std::uint8_t* data, std::size_t size,
              std::uint32_t rtpTimestamp);
    std::shared_ptr<PeerSession> CurrentSession();

    const Settings settings_;
    std::vector<std::string> iceUrls_;  // owner's thread only
    std::atomic<std::uint32_t> pacingKbps_;

    std::shared_ptr<PeerSession> session_;
    std::map<TrackCodec, std::shared_ptr<MediaTrack>> tracks_;
    // Guards session_ and tracks_: the senders and the signaling thread copy the handles under
    // it, Start and Close replace them.
    std::mutex mutex_;
};

}  // namespace sk
