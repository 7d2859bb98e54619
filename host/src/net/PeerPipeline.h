#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "net/TrackCodec.h"

typedef struct _GstElement GstElement;

namespace sk {

struct IceServers;
class VideoPacer;

// The GStreamer pipeline of one connection: webrtcbin, an appsrc per track (TrackCodec) with its
// payloader and RTP caps, the audio and video branches (H.264 and VP8 joined by a funnel, then
// the pacer), the offer's fixed parameters and the ICE set-up. Builds and owns the elements;
// signals, probes and negotiation belong to the session that drives it.
//
// Threads: Build, SetState and Release on one thread (the session's owner); the accessors are
// read-only afterwards and may be used from any thread until Release.
class PeerPipeline {
  public:
    // The video sender's SSRC, as the offer announces it.
    static constexpr uint32_t kVideoSsrc = 1;

    // False, after an ERROR line, when GStreamer cannot start; it starts once per program.
    static bool GstreamerReady();
    // The RTP clock rate of a track (Hz).
    static int ClockRate(TrackCodec codec);

    PeerPipeline();
    ~PeerPipeline();
    PeerPipeline(const PeerPipeline&) = delete;
    PeerPipeline& operator=(const PeerPipeline&) = delete;

    // Creates and links every element (with `pacer` in front of the video's webrtcbin pad when
    // given) and sets up ICE: only a 127.0.0.1 candidate when `loopbackOnly`, else the STUN
    // server and relays of `servers`. Nothing runs yet. False after an ERROR line.
    bool Build(const IceServers& servers, bool loopbackOnly,
               const std::shared_ptr<VideoPacer>& pacer);
    // READY (the data channel may be made from here on) or PLAYING. False after an ERROR line.
    bool SetReady();
    bool SetPlaying();
    // Stops the pipeline (NULL) without releasing it.
    void Stop();
    // Releases every element; call after Stop, once no handler can run.
    void Release();

    GstElement* pipeline() const { return pipeline_.get(); }
    GstElement* webrtc() const { return webrtc_; }
    GstElement* source(TrackCodec codec) const;
    // Where the video's RTP leaves the codec branches: keyframe requests and the RTP session's
    // feedback arrive here as upstream events.
    GstElement* videoJoin() const { return videoJoin_; }

  private:
    struct Unref {
        void operator()(GstElement* element) const;
    };
    using ElementRef = std::unique_ptr<GstElement, Unref>;

    GstElement* Make(const char* factory, const char* name);
    GstElement* Payload(GstElement* source, TrackCodec codec);
    GstElement* AddVideoTrack(const std::shared_ptr<VideoPacer>& pacer);
    bool SendOnly(GstElement* last, bool video, bool offerBothCodecs);
    void ConfigureIce(const IceServers& servers, bool loopbackOnly);

    ElementRef pipeline_;
    GstElement* webrtc_ = nullptr;     // owned by the pipeline
    GstElement* videoJoin_ = nullptr;  // owned by the pipeline
    std::map<TrackCodec, ElementRef> sources_;
};

}  // namespace sk
