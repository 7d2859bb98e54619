#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/BandwidthEstimator.h"
#include "net/VideoCodec.h"

namespace sk {

// The host's end of the WebRTC connection to one player: a send-only video track (H.264 or VP8,
// whichever the player's answer takes: the offer lists H.264 first), a send-only Opus audio track
// and the data channel "input" on which the browser sends its gamepad messages. The host always
// makes the offer.
//
// The video asks the browser for transport-wide congestion feedback, which keeps a bandwidth
// estimate of the player's path (LinkEstimate), and leaves through a pacer at that estimate
// (SK_ADAPTIVE=0: unpaced).
//
// ICE: the public STUN server, then the relays given to SetIceServers. With the environment
// variable SK_ICE_LOOPBACK=1 the connection instead gathers only a 127.0.0.1 candidate and
// contacts no server (a browser on the same machine, tests).
//
// Threads: SendVideo and SendAudio may be called from any thread, concurrently with each other
// and with the callbacks; they never block on the network. SetRemoteDescription and
// AddRemoteCandidate may be called from any thread. Start and Close belong to the owner's
// thread and must not be called from inside a callback. Callbacks run on the WebRTC engine's
// threads; none runs after Close has returned.
class PeerConnection {
  public:
    struct Callbacks {
        // The offer is ready to go to the browser; candidates follow it.
        std::function<void(const std::string& sdp, const std::string& type)> onLocalDescription;
        std::function<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
        // A binary message on "input" (text messages are ignored). `data` is valid during the
        // call only; an empty message arrives with size 0.
        std::function<void(const std::uint8_t* data, std::size_t size)> onInputMessage;
        // "new", "connecting", "connected", "disconnected", "failed" or "closed".
        std::function<void(const std::string& state)> onStateChange;
        // The browser asked for a picture refresh, or the video track has just opened.
        std::function<void()> onKeyframeNeeded;
    };

    PeerConnection();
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
    // One H.264 access unit in Annex B form, RTP timestamp in 90 kHz units. Silently dropped
    // until the connection is up, after Close, and when empty.
    void SendVideo(const std::uint8_t* data, std::size_t size, std::uint32_t rtpTimestamp);
    // One access unit of `codec` (H.264 as above; VP8: one frame as libvpx writes it). Only
    // the codec the player's answer took reaches the player; the other is dropped here.
    void SendVideo(VideoCodec codec, const std::uint8_t* data, std::size_t size,
                   std::uint32_t rtpTimestamp);
    // One Opus packet, RTP timestamp in 48 kHz units (the count of samples). Same rules.
    void SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtpTimestamp);
    // The video codec that the player's answer accepted ("H264"; another name when a player
    // answers with a codec this host does not send); empty when the player rejected the video.
    // None before the answer and when not started.
    std::optional<std::string> AcceptedVideoCodec();
    // What the browser's feedback says its path carries (reading the newest receiver report
    // first); kbps 0 when not started. Any thread; meant for the owner's periodic loop.
    BandwidthEstimate LinkEstimate();
    // Ends the connection. Keeps the callbacks and the relay list. Safe when never started and
    // when called twice.
    void Close();

    class Session;     // one started connection
    class MediaTrack;  // the sending end of one track

  private:
    std::vector<std::string> iceUrls_;  // owner's thread only

    std::shared_ptr<Session> session_;
    std::shared_ptr<MediaTrack> video_;
    std::shared_ptr<MediaTrack> vp8_;
    std::shared_ptr<MediaTrack> audio_;
    // Guards session_, video_, vp8_ and audio_: the senders and the signaling thread copy the
    // handles under it, Start and Close replace them.
    std::mutex mutex_;
};

}  // namespace sk
