/*
 * Adapts PeerConnection to IPeerLink by forwarding each call. Start turns PeerEvents into the
 * connection's callbacks, and SendVideo fixes the codec to H.264. Start must run before anything
 * else, because it sets the relays and the unusable-description handler that the signaling thread
 * later reads.
 */
#include "app/PeerConnectionLink.h"

namespace sk {

PeerConnectionLink::PeerConnectionLink(PeerConnection::Settings settings) : connection_(settings) {}

bool PeerConnectionLink::Start(const std::vector<std::string>& relays, PeerEvents events) {
    connection_.SetIceServers(relays);
    // Kept here rather than passed on, since the connection signals an unusable description only
    // through the return value of SetRemoteDescription.
    onUnusableDescription_ = std::move(events.onUnusableDescription);
    PeerConnection::Callbacks callbacks;
    callbacks.onLocalDescription = std::move(events.onLocalDescription);
    callbacks.onLocalCandidate = std::move(events.onLocalCandidate);
    callbacks.onInputMessage = std::move(events.onInputMessage);
    callbacks.onStateChange = std::move(events.onStateChange);
    callbacks.onKeyframeNeeded = std::move(events.onKeyframeNeeded);
    callbacks.onLinkEstimate = std::move(events.onLinkEstimate);
    return connection_.Start(callbacks);
}

void PeerConnectionLink::SetRemoteDescription(const std::string& sdp, const std::string& type) {
    // A refused description is reported only when a handler was given.
    if (!connection_.SetRemoteDescription(sdp, type) && onUnusableDescription_) {
        onUnusableDescription_();
    }
}

void PeerConnectionLink::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    connection_.AddRemoteCandidate(candidate, mid);
}

void PeerConnectionLink::SendVideo(const uint8_t* data, size_t size, uint32_t rtpTimestamp) {
    connection_.SendVideo(VideoCodec::H264, data, size, rtpTimestamp);
}

void PeerConnectionLink::SendCodedVideo(VideoCodec codec, const uint8_t* data, size_t size,
                                        uint32_t rtpTimestamp) {
    // Unlike the default in IPeerLink, every codec reaches the connection, VP8 included.
    connection_.SendVideo(codec, data, size, rtpTimestamp);
}

void PeerConnectionLink::SendAudio(const uint8_t* data, size_t size, uint32_t rtpTimestamp) {
    connection_.SendAudio(data, size, rtpTimestamp);
}

void PeerConnectionLink::SetPacingRate(uint32_t kbps) {
    connection_.SetPacingRate(kbps);
}

void PeerConnectionLink::Close() {
    connection_.Close();
}

}  // namespace sk
