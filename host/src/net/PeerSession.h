#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/HandlerGuard.h"
#include "net/PeerCallbacks.h"
#include "net/PeerPipeline.h"
#include "net/PeerSettings.h"
#include "net/TrackCodec.h"
#include "net/VideoCodec.h"

typedef struct _GstElement GstElement;

namespace sk {

struct IceServers;
class InputChannel;
class PeerNegotiation;
class TransportFeedback;
class VideoPacer;

// One started connection: its pipeline, negotiation and input channel, the pacer and the
// bandwidth estimate, and the handlers that report the connection's state, the browser's
// keyframe requests and feedback, and pipeline errors. Every handler runs under one
// HandlerGuard: Shutdown shuts it, stops the pipeline, waits for running handlers to leave and
// then releases everything.
//
// Threads: Build, Begin and Shutdown on the owner's thread (Shutdown also from a thread of its
// own, see HandlerGuard::InsideHandler); the rest from any thread. The estimate timer runs on
// GStreamer's clock thread.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
  public:
    PeerSession(const PeerCallbacks& callbacks, const PeerSettings& settings, uint32_t pacingKbps);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Creates and links the elements and the data channel; nothing is running yet.
    bool Build(const IceServers& servers);
    // Sets the pipeline playing, asks for the offer and starts the estimate's timer.
    bool Begin();
    bool SetRemoteDescription(const std::string& sdp, const std::string& type);
    bool AddRemoteCandidate(const std::string& candidate, const std::string& mid);
    // The pacer's rate; ignored when unpaced.
    void SetPacingRate(uint32_t kbps);
    void Shutdown();

    GstElement* source(TrackCodec codec) const { return pipeline_.source(codec); }
    // Whether the answer took this video codec (false before the answer).
    bool TakesVideo(VideoCodec codec) const;
    // True from "connected" until failure or shutdown: media sent now can reach the browser.
    bool MediaOpen() const { return mediaOpen_.load(); }
    bool IsShut() { return guard_->IsShut(); }

    HandlerGuard& guard() { return *guard_; }

  private:
    using Box = HandlerGuard::Box<PeerSession>;
    struct Ticker;

    void InstallHandlers();
    void OnStateChange(int state);
    void PushEstimate();

    // The GStreamer handlers (in the .cpp, where GStreamer's types are known).
    friend struct PeerSessionHandlers;

    const PeerCallbacks callbacks_;
    const PeerSettings settings_;
    const std::shared_ptr<HandlerGuard> guard_;
    PeerPipeline pipeline_;
    const std::shared_ptr<VideoPacer> pacer_;  // null when unpaced
    const std::shared_ptr<TransportFeedback> feedback_;
    std::shared_ptr<PeerNegotiation> negotiation_;  // from Build on
    std::shared_ptr<InputChannel> channel_;         // from Build on
    std::unique_ptr<Ticker> ticker_;                // from Begin until Shutdown
    std::atomic<bool> mediaOpen_{false};
    std::atomic<bool> trackOpened_{false};

    std::string lastState_;
    // Guards lastState_, so that one state is reported once.
    std::mutex stateMutex_;
};

}  // namespace sk
