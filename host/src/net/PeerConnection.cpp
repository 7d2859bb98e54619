/*
 * Holds at most one live PeerSession and its MediaTracks, one per codec, and swaps them under
 * mutex_. Senders on any thread copy the current handles and then work without the lock. Start
 * closes any earlier session, builds a new one at the last pacing rate, publishes it, and then
 * begins the offer. Close unpublishes both and shuts the session down, on a detached thread when
 * it is called from inside one of the session's handlers.
 */
#include "net/PeerConnection.h"

#include <thread>

#include "net/HandlerGuard.h"
#include "net/IceServers.h"
#include "net/MediaTrack.h"
#include "net/PeerPipeline.h"
#include "net/PeerSession.h"
#include "net/RateLimits.h"

namespace sk {

// The initial pacing rate matches what a default NetworkController gives before its first
// estimate, so a session started before any SetPacingRate is paced at the start rate.
PeerConnection::PeerConnection(Settings settings)
    : settings_(settings),
      pacingKbps_(
          static_cast<std::uint32_t>(rate_limits::kStartKbps * rate_limits::kPacingFactor)) {}

PeerConnection::~PeerConnection() {
    Close();
}

void PeerConnection::SetIceServers(const std::vector<std::string>& urls) {
    iceUrls_ = urls;
}

bool PeerConnection::Start(const Callbacks& callbacks) {
    // Tearing down first means a second Start never leaves two sessions sending.
    Close();
    if (!PeerPipeline::GstreamerReady()) {
        return false;
    }
    // The new session starts from the latest rate given to SetPacingRate, so that rate carries
    // over to later connections.
    auto session = std::make_shared<PeerSession>(callbacks, settings_, pacingKbps_.load());
    if (!session->Build(IceServers::Build(iceUrls_))) {
        // A half-built session must be shut down here, because it was never published for Close to
        // find.
        session->Shutdown();
        return false;
    }
    std::map<TrackCodec, std::shared_ptr<MediaTrack>> tracks;
    for (const TrackCodec codec : kTrackCodecs) {
        tracks[codec] = std::make_shared<MediaTrack>(session, session->source(codec),
                                                     PeerPipeline::ClockRate(codec),
                                                     codec == TrackCodec::Opus ? "audio" : "video");
    }
    {
        // Published before the offer exists, so that an answer arriving at once finds it.
        std::lock_guard lock(mutex_);
        session_ = session;
        tracks_ = std::move(tracks);
    }
    // If Begin fails, Close unpublishes the session just stored and shuts it down.
    if (!session->Begin()) {
        Close();
        return false;
    }
    return true;
}

std::shared_ptr<PeerSession> PeerConnection::CurrentSession() {
    std::lock_guard lock(mutex_);
    return session_;
}

bool PeerConnection::SetRemoteDescription(const std::string& sdp, const std::string& type) {
    const std::shared_ptr<PeerSession> session = CurrentSession();
    // With no session the description is ignored and reported as accepted; AddRemoteCandidate
    // below follows the same rule.
    return session ? session->SetRemoteDescription(sdp, type) : true;
}

bool PeerConnection::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    const std::shared_ptr<PeerSession> session = CurrentSession();
    return session ? session->AddRemoteCandidate(candidate, mid) : true;
}

void PeerConnection::SendVideo(VideoCodec codec, const std::uint8_t* data, std::size_t size,
                               std::uint32_t rtpTimestamp) {
    const std::shared_ptr<PeerSession> session = CurrentSession();
    if (!session || !session->TakesVideo(codec)) {
        return;  // not the codec this player decodes
    }
    Send(codec == VideoCodec::VP8 ? TrackCodec::VP8 : TrackCodec::H264, data, size, rtpTimestamp);
}

void PeerConnection::SendAudio(const std::uint8_t* data, std::size_t size,
                               std::uint32_t rtpTimestamp) {
    Send(TrackCodec::Opus, data, size, rtpTimestamp);
}

void PeerConnection::Send(TrackCodec codec, const std::uint8_t* data, std::size_t size,
                          std::uint32_t rtpTimestamp) {
    std::shared_ptr<MediaTrack> track;
    {
        std::lock_guard lock(mutex_);
        const auto it = tracks_.find(codec);
        if (it != tracks_.end()) {
            track = it->second;
        }
    }
    // Null or empty payloads stop here, so MediaTrack::Send never receives size 0.
    if (track && data != nullptr && size > 0) {
        track->Send(data, size, rtpTimestamp);
    }
}

void PeerConnection::SetPacingRate(std::uint32_t kbps) {
    // When unpaced, the stored rate is not updated either, so it keeps its start value.
    if (!settings_.paced) {
        return;
    }
    pacingKbps_ = kbps;
    if (const std::shared_ptr<PeerSession> session = CurrentSession()) {
        session->SetPacingRate(kbps);
    }
}

void PeerConnection::Close() {
    std::shared_ptr<PeerSession> session;
    {
        std::lock_guard lock(mutex_);
        tracks_.clear();
        session = std::move(session_);
        session_.reset();
    }
    if (!session) {
        return;
    }
    if (HandlerGuard::InsideHandler()) {
        // Inside one of this connection's callbacks the engine's thread cannot wait for
        // itself: finish the teardown on a thread of its own.
        std::thread([session] { session->Shutdown(); }).detach();
        return;
    }
    // Shutdown runs outside mutex_, so senders and signalling calls never wait behind a teardown.
    session->Shutdown();
}

}  // namespace sk
