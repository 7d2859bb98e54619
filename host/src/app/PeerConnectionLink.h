#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/Peer.h"
#include "net/PeerConnection.h"

namespace sk {

// A player's sk::PeerConnection as the serve session's peer table holds it: the events go to
// the connection's callbacks, the estimate it pushes to onLinkEstimate, and the pacing rate the
// session decides back to the connection.
//
// Threads: as IPeerLink (sends from the capture and audio threads, the rest from the main and
// signaling threads; SetPacingRate from any thread); Start on the thread that makes the link.
class PeerConnectionLink : public IPeerLink {
  public:
    explicit PeerConnectionLink(PeerConnection::Settings settings);

    // Starts the connection with `relays`. False (after the connection's ERROR line) when it
    // cannot start: the link is then of no use.
    bool Start(const std::vector<std::string>& relays, PeerEvents events);

    void SetRemoteDescription(const std::string& sdp, const std::string& type) override;
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override;
    void SendVideo(const uint8_t* data, size_t size, uint32_t rtpTimestamp) override;
    void SendCodedVideo(VideoCodec codec, const uint8_t* data, size_t size,
                        uint32_t rtpTimestamp) override;
    void SendAudio(const uint8_t* data, size_t size, uint32_t rtpTimestamp) override;
    void SetPacingRate(uint32_t kbps) override;
    void Close() override;

  private:
    PeerConnection connection_;
    // Told when the player's description cannot be used; set by Start, read by the signaling
    // thread afterwards.
    std::function<void()> onUnusableDescription_;
};

}  // namespace sk
