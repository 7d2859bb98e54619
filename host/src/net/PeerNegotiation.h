#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/HandlerGuard.h"
#include "net/PeerCallbacks.h"
#include "net/VideoCodec.h"

typedef struct _GstElement GstElement;
typedef struct _GstPromise GstPromise;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;

namespace sk {

// The offer and answer of one connection: asks webrtcbin for the offer and hands it (and the
// local candidates, with their media ids) to the owner, takes the player's answer (repairing the
// sections it turned down, see RepairRejectedSections) and its candidates, and remembers which
// video codec the answer took.
//
// Threads: SetRemoteDescription, AddRemoteCandidate and TakesVideo from any thread; the
// handlers run on webrtcbin's threads under the connection's HandlerGuard. One mutex guards
// the media ids; the taken codec is an atomic.
class PeerNegotiation : public std::enable_shared_from_this<PeerNegotiation> {
  public:
    // `guard` is the connection's; `webrtc` outlives every call until the guard is shut.
    PeerNegotiation(std::shared_ptr<HandlerGuard> guard, GstElement* webrtc,
                    const PeerCallbacks& callbacks);

    // Connects the candidate handler; call once, before the pipeline plays.
    void Connect();
    // Asks for the offer; it arrives through onLocalDescription.
    void RequestOffer();
    // As PeerConnection::SetRemoteDescription and AddRemoteCandidate.
    bool SetRemoteDescription(const std::string& sdp, const std::string& type);
    bool AddRemoteCandidate(const std::string& candidate, const std::string& mid);
    // Whether the answer took this video codec (false before the answer).
    bool TakesVideo(VideoCodec codec) const {
        return takenVideo_.load() == static_cast<int>(codec);
    }

    HandlerGuard& guard() { return *guard_; }

  private:
    using Box = HandlerGuard::Box<PeerNegotiation>;

    void OnOffer(GstWebRTCSessionDescription* offer);
    void NoteVideoAnswer(const std::string& sdp);
    int MlineOf(const std::string& mid);
    std::string MidOf(unsigned mline);

    static void OnOfferCreated(GstPromise* promise, void* box);
    static void OnDescriptionSet(GstPromise* promise, void* box);
    static void OnRemoteDescriptionSet(GstPromise* promise, void* box);
    static void OnIceCandidate(GstElement*, unsigned mline, char* candidate, void* box);

    const std::shared_ptr<HandlerGuard> guard_;
    GstElement* const webrtc_;
    const PeerCallbacks callbacks_;
    std::atomic<int> takenVideo_{-1};  // the VideoCodec the answer took; -1: none (yet)

    std::vector<std::string> mids_;  // media id of each m-line of the offer
    // Guards mids_ (written by the offer handler, read by candidate handlers).
    std::mutex midsMutex_;
};

}  // namespace sk
