#include "net/PeerConnection.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "log/Log.h"
#include "log/PrintableText.h"
#include "net/AnswerMedia.h"
#include "net/IceServers.h"
#include "net/PlayoutDelay.h"
#include "net/TrackClock.h"
#include "net/TransportFeedback.h"
#include "net/VideoCodec.h"
#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// What every peer offers; the browser's answer cannot change these.
constexpr unsigned kVideoPayloadType = kH264PayloadType;
constexpr unsigned kAudioPayloadType = 111;
constexpr unsigned kVideoSsrc = 1;
constexpr unsigned kAudioSsrc = 2;
constexpr int kVideoClockRate = 90000;  // Hz
constexpr int kAudioClockRate = 48000;  // Hz
// Largest RTP packet: stays under the path MTU of tunnels and relays.
constexpr unsigned kRtpMtu = 1200;  // bytes
// How much of an error text that quotes what the browser sent goes into the log.
constexpr std::size_t kMaxLoggedPeerText = 200;  // characters
// Caps of the RTP streams: the engine writes payload types, SSRCs, format parameters, media
// ids ("a-mid") and stream/track ids ("a-msid") into the offer from these.
// Transport-wide sequence numbers on both tracks. Both must carry the extension: the bundle's
// funnel announces it to the RTP session only with the caps it forwards first, and when audio
// flowed before the video caps arrived the session never learnt it (so no packet could be matched
// with the browser's feedback).
#define SK_TRANSPORT_WIDE_EXTENSION              \
    "extmap-1=(string)\"http://www.ietf.org/id/" \
    "draft-holmer-rmcat-transport-wide-cc-extensions-01\","
// Video also carries the playout delay, written by sk::PlayoutDelay (the offer's test checks
// that its id and URI are these).
#define SK_PLAYOUT_DELAY_EXTENSION \
    "extmap-2=(string)\"http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\","
constexpr const char* kVideoRtpCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=(int)96,clock-rate=(int)90000,"
    "ssrc=(uint)1,profile-level-id=(string)42e01f,packetization-mode=(string)1,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true,"
    "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true," SK_TRANSPORT_WIDE_EXTENSION
        SK_PLAYOUT_DELAY_EXTENSION "a-mid=(string)video,a-msid=(string)\"skylark video0\"";
// VP8, the offer's second video codec, with the same feedback. No media id, stream id or SSRC
// here: the offer takes those of the first codec once, and the payloader sets the SSRC.
constexpr const char* kVp8RtpCaps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=(int)97,clock-rate=(int)90000,"
    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
    "rtcp-fb-transport-cc=(boolean)true," SK_TRANSPORT_WIDE_EXTENSION SK_PLAYOUT_DELAY_EXTENSION;
// The channel count ("encoding-params", the "/2" of "opus/48000/2") is fixed here: the offer can
// be written before the payloader's own caps have arrived, and without it the rtpmap would lack
// the count that Opus in SDP requires.
constexpr const char* kAudioRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=(int)111,clock-rate=(int)48000,"
    "encoding-params=(string)2,ssrc=(uint)2,minptime=(string)10,maxaveragebitrate=(string)96000,"
    "stereo=(string)1,"
    "sprop-stereo=(string)1,useinbandfec=(string)1,rtcp-fb-transport-cc=(boolean)"
    "true," SK_TRANSPORT_WIDE_EXTENSION
    "a-mid=(string)audio,"
    "a-msid=(string)\"skylark audio0\"";
// Labelled as what the offer announces (profile-level-id 42e01f): the packetizer insists on it,
// and the access units are passed on as they are.
constexpr const char* kVideoInputCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=(string)constrained-baseline,"
    "level=(string)3.1";
constexpr const char* kVp8InputCaps = "video/x-vp8";
constexpr const char* kAudioInputCaps =
    "audio/x-opus,channel-mapping-family=(int)0,channels=(int)2,rate=(int)48000";
// The canonical name in the RTCP reports and the msid stream id of both tracks.
constexpr const char* kCanonicalName = "skylark";
// Unordered, never retransmitted: a late gamepad state is worth less than the next one.
constexpr const char* kInputChannelOptions =
    "application/data-channel,ordered=(boolean)false,max-retransmits=(int)0";
// Queues in front of the packetizers, so that a stalled connection cannot eat memory; the
// oldest data goes first when full.
constexpr guint64 kVideoQueueBytes = 8 * 1024 * 1024;
constexpr guint64 kAudioQueueBytes = 256 * 1024;
// Retries of an unanswered connectivity check (200 ms, doubling): gives up on a pair after
// about 3 s.
constexpr guint kStunRetransmissions = 3;
// Lines about a full backlog are at least this far apart.
constexpr int64_t kPacerLogIntervalMs = 5000;

using SdpMessage = gst::Handle<GstSDPMessage, gst_sdp_message_free>;
using SessionDescription =
    gst::Handle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

// Depth of callback invocations on this thread: Close from inside one must not wait for it.
thread_local int callbackDepth = 0;

bool GstreamerReady() {
    static const bool ready = [] {
        GError* error = nullptr;
        if (gst_init_check(nullptr, nullptr, &error)) {
            return true;
        }
        gst::Error owned(error);
        Log(LogLevel::Error, std::string("PeerConnection: GStreamer cannot start: ") +
                                 (owned ? owned->message : "unknown error"));
        return false;
    }();
    return ready;
}

bool LoopbackOnly() {
    const char* value = std::getenv("SK_ICE_LOOPBACK");
    return value != nullptr && std::string_view(value) == "1";
}

// SK_ADAPTIVE=0 turns the adaptation off: video is then sent unpaced, as it comes.
bool Paced() {
    const char* value = std::getenv("SK_ADAPTIVE");
    return value == nullptr || std::string_view(value) != "0";
}

std::string StateText(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return "closed";
    }
    return {};
}

std::string PromiseError(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return "interrupted";
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr || !gst_structure_has_field(reply, "error")) {
        return {};
    }
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    gst::Error owned(error);
    return owned ? owned->message : "unknown error";
}

}  // namespace

// One started connection: the GStreamer pipeline with webrtcbin, the two sources and the
// input channel. GStreamer invokes its handlers with a weak reference; a handler runs only
// while the session is not shut down, and Shutdown waits for running handlers to leave
// before it releases the pipeline.
class PeerConnection::Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(const Callbacks& callbacks) : callbacks_(callbacks) {}
    ~Session() { Shutdown(); }

    // Creates and links the elements and the data channel; nothing is running yet.
    bool Build(const IceServers& servers, bool loopback);
    // Sets the pipeline playing and asks for the offer.
    bool Begin();
    bool SetRemoteDescription(const std::string& sdp, const std::string& type);
    bool AddRemoteCandidate(const std::string& candidate, const std::string& mid);
    void Shutdown();
    // Remembers (and logs) which video codec the player's answer accepted.
    void NoteVideoAnswer(const std::string& sdp);
    std::optional<std::string> AcceptedVideoCodec() {
        std::lock_guard lock(answerMutex_);
        return acceptedVideo_;
    }

    GstElement* videoSource() const { return videoSource_.get(); }
    GstElement* vp8Source() const { return vp8Source_.get(); }
    GstElement* audioSource() const { return audioSource_.get(); }
    // The bandwidth estimate made of the browser's feedback, with the newest receiver report.
    BandwidthEstimate PollEstimate() {
        Entry session(shared_from_this());
        if (session) {
            feedback_->Poll(webrtc_);
        }
        return feedback_->estimate();
    }
    // Whether the answer took this video codec (false before the answer).
    bool TakesVideo(VideoCodec codec) const {
        return takenVideo_.load() == static_cast<int>(codec);
    }
    // True from "connected" until failure or shutdown: media sent now can reach the browser.
    bool MediaOpen() const { return mediaOpen_.load(); }
    bool IsShut() {
        std::lock_guard lock(guardMutex_);
        return shut_;
    }

  private:
    // A handler's hold on the session: empty when the session is gone or shut down.
    class Entry {
      public:
        explicit Entry(std::shared_ptr<Session> session) : session_(std::move(session)) {
            if (session_ && !session_->TryEnter()) {
                session_.reset();
            }
            if (session_) {
                ++callbackDepth;
            }
        }
        ~Entry() {
            if (session_) {
                --callbackDepth;
                session_->Leave();
            }
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return session_ != nullptr; }
        Session* operator->() const { return session_.get(); }

      private:
        std::shared_ptr<Session> session_;
    };

    struct Box {
        std::weak_ptr<Session> session;
    };
    gpointer NewBox() { return new Box{weak_from_this()}; }
    static void FreeBox(gpointer box) { delete static_cast<Box*>(box); }
    static void FreeClosureBox(gpointer box, GClosure*) { FreeBox(box); }
    static Entry Enter(gpointer box) { return Entry(static_cast<Box*>(box)->session.lock()); }
    void Connect(gpointer instance, const char* signal, GCallback handler) {
        g_signal_connect_data(instance, signal, handler, NewBox(), FreeClosureBox,
                              GConnectFlags(0));
    }

    bool TryEnter() {
        std::lock_guard lock(guardMutex_);
        if (shut_) {
            return false;
        }
        ++inFlight_;
        return true;
    }
    void Leave() {
        std::lock_guard lock(guardMutex_);
        if (--inFlight_ == 0) {
            idle_.notify_all();
        }
    }

    GstElement* Make(const char* factory, const char* name);
    GstElement* Payload(GstElement* source, const char* payloader, unsigned payloadType,
                        unsigned ssrc, const char* rtpCaps);
    GstElement* AddVideoTrack(GstElement* h264Source, GstElement* vp8Source);
    bool SendOnly(GstElement* last, bool video, GstCaps* codecs);
    void ConfigureIce(const IceServers& servers, bool loopback);
    void RequestOffer();
    void OnOffer(GstWebRTCSessionDescription* offer);
    void OnStateChange(GstWebRTCPeerConnectionState state);
    int MlineOf(const std::string& mid);
    std::string MidOf(guint mline);

    static void OnOfferCreated(GstPromise* promise, gpointer box);
    static void OnDescriptionSet(GstPromise* promise, gpointer box);
    static void OnRemoteDescriptionSet(GstPromise* promise, gpointer box);
    static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer box);
    static void OnConnectionState(GObject* webrtc, GParamSpec*, gpointer box);
    static void OnPacerOverrun(GstElement*, gpointer box);
    static void OnChannelOpen(GstWebRTCDataChannel*, gpointer box);
    static void OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer box);
    static void OnChannelText(GstWebRTCDataChannel*, const gchar* text, gpointer box);
    static GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer box);
    static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer box);

    const Callbacks callbacks_;
    gst::Ref<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline
    gst::Ref<GstElement> videoSource_;
    gst::Ref<GstElement> vp8Source_;
    gst::Ref<GstElement> audioSource_;
    gst::ObjectRef<GstWebRTCDataChannel> channel_;
    std::atomic<bool> mediaOpen_{false};
    std::atomic<bool> trackOpened_{false};
    const std::shared_ptr<TransportFeedback> feedback_ = std::make_shared<TransportFeedback>();

    std::vector<std::string> mids_;  // media id of each m-line of the offer
    // Guards mids_ (written by the offer handler, read by candidate handlers and senders).
    std::mutex midsMutex_;

    std::string lastState_;
    // Guards lastState_, so that one state is reported once.
    std::mutex stateMutex_;

    std::optional<std::string> acceptedVideo_;  // from the player's answer
    std::atomic<int> takenVideo_{-1};           // its VideoCodec; -1: none (yet)
    // Guards acceptedVideo_ (written by the signaling thread, read by the owner).
    std::mutex answerMutex_;

    // Pacer overruns (the backlog passed its limit and its oldest packets went): how
    // many, and when the last line about them was written.
    std::atomic<uint64_t> pacerOverruns_{0};
    std::atomic<int64_t> pacerLoggedMs_{-kPacerLogIntervalMs};

    int inFlight_ = 0;   // handlers and calls inside the session now
    bool shut_ = false;  // set once by Shutdown; no handler enters afterwards
    // Guards inFlight_ and shut_.
    std::mutex guardMutex_;
    std::condition_variable idle_;
};

GstElement* PeerConnection::Session::Make(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (element == nullptr) {
        Log(LogLevel::Error, std::string("PeerConnection: GStreamer element '") + factory +
                                 "' is missing (packages gstreamer1.0-plugins-base, -good, "
                                 "-bad and gstreamer1.0-nice)");
        return nullptr;
    }
    gst_bin_add(GST_BIN(pipeline_.get()), element);
    return element;
}

// source -> payloader -> RTP caps; the caps filter is returned (null after an ERROR line).
GstElement* PeerConnection::Session::Payload(GstElement* source, const char* payloader,
                                             unsigned payloadType, unsigned ssrc,
                                             const char* rtpCaps) {
    GstElement* pay = Make(payloader, nullptr);
    GstElement* caps = Make("capsfilter", nullptr);
    if (pay == nullptr || caps == nullptr) {
        return nullptr;
    }
    const gst::Caps filter(gst_caps_from_string(rtpCaps));
    g_object_set(caps, "caps", filter.get(), nullptr);
    g_object_set(pay, "pt", payloadType, "ssrc", ssrc, "mtu", kRtpMtu, nullptr);
    const std::string_view name(payloader);
    if (name == "rtph264pay") {
        // Parameter sets before every keyframe; each access unit goes out at once.
        g_object_set(pay, "config-interval", -1, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    } else if (name == "rtpvp8pay") {
        // Browsers tell frames apart (and spot a lost one) by the picture id.
        gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    }
    if (!gst_element_link_many(source, pay, caps, nullptr)) {
        Log(LogLevel::Error, std::string("PeerConnection: cannot link ") + payloader);
        return nullptr;
    }
    return caps;
}

// The video track: H.264 and VP8 branches joined by a funnel (only the branch of the codec the
// answer took ever carries data), then the pacer. Returns the funnel, where keyframe requests
// and feedback arrive from the RTP session; null after an ERROR line.
GstElement* PeerConnection::Session::AddVideoTrack(GstElement* h264Source, GstElement* vp8Source) {
    GstElement* h264 =
        Payload(h264Source, "rtph264pay", kVideoPayloadType, kVideoSsrc, kVideoRtpCaps);
    GstElement* vp8 = Payload(vp8Source, "rtpvp8pay", kVp8PayloadType, kVideoSsrc, kVp8RtpCaps);
    GstElement* funnel = Make("funnel", nullptr);
    if (h264 == nullptr || vp8 == nullptr || funnel == nullptr || !gst_element_link(h264, funnel) ||
        !gst_element_link(vp8, funnel)) {
        Log(LogLevel::Error, "PeerConnection: cannot link the video track");
        return nullptr;
    }
    // Video leaves through a pacing queue: its thread spaces the packets out at the estimated
    // rate; beyond half a second of backlog at that rate the oldest packets go (retransmission
    // or a keyframe repairs that).
    GstElement* last = funnel;
    if (Paced()) {
        last = Make("queue", "pacer");
        if (last == nullptr || !gst_element_link(funnel, last)) {
            return nullptr;
        }
        TransportFeedback::InstallPacer(last, feedback_);
        Connect(last, "overrun", G_CALLBACK(OnPacerOverrun));
    }
    // The offer lists H.264 first, then VP8, each with its own feedback; the answer picks.
    const std::string both = std::string(kVideoRtpCaps) + ";" + kVp8RtpCaps;
    const gst::Caps preferences(gst_caps_from_string(both.c_str()));
    if (!SendOnly(last, true, preferences.get())) {
        return nullptr;
    }
    return funnel;
}

// Links `last` to a new sink pad of webrtcbin and makes its transceiver send-only (video:
// with retransmissions and, when given, the codecs to offer in order).
bool PeerConnection::Session::SendOnly(GstElement* last, bool video, GstCaps* codecs) {
    gst::Ref<GstPad> sink(gst_element_request_pad_simple(webrtc_, "sink_%u"));
    gst::Ref<GstPad> src(gst_element_get_static_pad(last, "src"));
    if (!sink || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) {
        Log(LogLevel::Error, std::string("PeerConnection: cannot link the ") +
                                 (video ? "video" : "audio") + " track");
        return false;
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    if (const gst::Ref<GstWebRTCRTPTransceiver> owned{transceiver}) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     nullptr);
        if (video) {
            // Retransmits what the browser reports lost (RTX).
            g_object_set(transceiver, "do-nack", TRUE, nullptr);
        }
        if (codecs != nullptr) {
            g_object_set(transceiver, "codec-preferences", codecs, nullptr);
        }
    }
    return true;
}

void PeerConnection::Session::ConfigureIce(const IceServers& servers, bool loopback) {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    const gst::ObjectRef<GObject> ownedIce(ice);
    NiceAgent* agent = nullptr;
    if (ice != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    const gst::ObjectRef<NiceAgent> ownedAgent(agent);
    if (agent != nullptr) {
        // A pair that gets no answer (one of this PC's other networks, say, that the player
        // cannot reach back) holds the choice of pair while it is retried; libnice's default of
        // seven retries keeps it about 25 s, far beyond the player's patience.
        g_object_set(agent, "stun-max-retransmissions", kStunRetransmissions, nullptr);
    }
    if (!loopback) {
        g_object_set(webrtc_, "stun-server", servers.stun.c_str(), nullptr);
        for (const std::string& relay : servers.relays) {
            gboolean added = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", relay.c_str(), &added);
            if (!added) {
                Log(LogLevel::Warn, "PeerConnection: relay " + relay.substr(0, relay.find(':')) +
                                        " at " + relay.substr(relay.rfind('@') + 1) +
                                        " rejected by the ICE agent");
            }
        }
        return;
    }
    // Neither side gathers loopback candidates by default: give the agent 127.0.0.1 as its
    // only address (and UDP only), and contact no STUN or relay server.
    if (agent != nullptr) {
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, "127.0.0.1");
        nice_agent_add_local_address(agent, &address);
    }
    if (ice != nullptr) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
}

bool PeerConnection::Session::Build(const IceServers& servers, bool loopback) {
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("skylark-peer"))));
    webrtc_ = Make("webrtcbin", "webrtc");
    GstElement* video = Make("appsrc", "video");
    GstElement* vp8 = Make("appsrc", "video-vp8");
    GstElement* audio = Make("appsrc", "audio");
    if (webrtc_ == nullptr || video == nullptr || vp8 == nullptr || audio == nullptr) {
        return false;
    }
    videoSource_.reset(GST_ELEMENT(gst_object_ref(video)));
    vp8Source_.reset(GST_ELEMENT(gst_object_ref(vp8)));
    audioSource_.reset(GST_ELEMENT(gst_object_ref(audio)));
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    for (GstElement* source : {video, vp8, audio}) {
        const bool isVideo = source != audio;
        const char* caps = source == video ? kVideoInputCaps
                           : source == vp8 ? kVp8InputCaps
                                           : kAudioInputCaps;
        const gst::Caps inputCaps(gst_caps_from_string(caps));
        g_object_set(source, "caps", inputCaps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                     "do-timestamp", FALSE, "block", FALSE, "max-bytes",
                     isVideo ? kVideoQueueBytes : kAudioQueueBytes, nullptr);
        gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    }
    // Audio is the offer's first section, and with it the tag of the bundle that every section
    // rides: a player may turn the video down (no codec in common), and a rejected tag would
    // take the whole bundle with it; nobody turns the sound down.
    GstElement* audioCaps =
        Payload(audio, "rtpopuspay", kAudioPayloadType, kAudioSsrc, kAudioRtpCaps);
    if (audioCaps == nullptr || !SendOnly(audioCaps, false, nullptr)) {
        return false;
    }
    GstElement* videoJoin = AddVideoTrack(video, vp8);
    if (videoJoin == nullptr) {
        return false;
    }
    ConfigureIce(servers, loopback);
    if (gst::Ref<GstElement> rtpbin{gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")}) {
        const gst::Structure sdes(gst_structure_new("application/x-rtp-source-sdes", "cname",
                                                    G_TYPE_STRING, kCanonicalName, nullptr));
        g_object_set(rtpbin.get(), "sdes", sdes.get(), nullptr);
    }

    // Keyframe requests (PLI, FIR) travel upstream from the RTP session as force-key-unit
    // events.
    gst::Ref<GstPad> videoRtp(gst_element_get_static_pad(videoJoin, "src"));
    gst_pad_add_probe(videoRtp.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, NewBox(),
                      FreeBox);
    PlayoutDelay::InstallZeroDelay(videoRtp.get());
    gst::Ref<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), OnBusMessage, NewBox(), FreeBox);
    Connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate));
    Connect(webrtc_, "notify::connection-state", G_CALLBACK(OnConnectionState));

    // The channel must exist before the offer; webrtcbin accepts it from READY on.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        Log(LogLevel::Error, "PeerConnection: the WebRTC pipeline does not start");
        return false;
    }
    GstWebRTCDataChannel* channel = nullptr;
    const gst::Structure options(gst_structure_from_string(kInputChannelOptions, nullptr));
    g_signal_emit_by_name(webrtc_, "create-data-channel", "input", options.get(), &channel);
    if (channel == nullptr) {
        Log(LogLevel::Error, "PeerConnection: cannot create the input channel");
        return false;
    }
    channel_.reset(channel);
    Connect(channel, "on-open", G_CALLBACK(OnChannelOpen));
    Connect(channel, "on-message-data", G_CALLBACK(OnChannelData));
    Connect(channel, "on-message-string", G_CALLBACK(OnChannelText));
    return true;
}

bool PeerConnection::Session::Begin() {
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Log(LogLevel::Error, "PeerConnection: the WebRTC pipeline does not start");
        return false;
    }
    const gst::Promise promise(gst_promise_new_with_change_func(OnOfferCreated, NewBox(), FreeBox));
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise.get());
    return true;
}

void PeerConnection::Session::OnOfferCreated(GstPromise* promise, gpointer box) {
    Entry session = Enter(box);
    if (!session) {
        return;
    }
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* reply = gst_promise_get_reply(promise)) {
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
    }
    const SessionDescription owned(offer);
    if (offer == nullptr) {
        Log(LogLevel::Error, "PeerConnection: cannot make the offer: " + PromiseError(promise));
        return;
    }
    session->OnOffer(offer);
}

// Runs on webrtcbin's operation thread: setting the local description is queued behind this
// handler, so the description reaches onLocalDescription before gathering yields candidates.
void PeerConnection::Session::OnOffer(GstWebRTCSessionDescription* offer) {
    {
        std::lock_guard lock(midsMutex_);
        mids_.clear();
        for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
            const char* mid =
                gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer->sdp, i), "mid");
            mids_.emplace_back(mid != nullptr ? mid : "");
        }
    }
    const gst::Promise promise(
        gst_promise_new_with_change_func(OnDescriptionSet, NewBox(), FreeBox));
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise.get());
    const gst::Text text(gst_sdp_message_as_text(offer->sdp));
    if (callbacks_.onLocalDescription) {
        callbacks_.onLocalDescription(text.get(), gst_webrtc_sdp_type_to_string(offer->type));
    }
}

void PeerConnection::Session::OnDescriptionSet(GstPromise* promise, gpointer box) {
    Entry session = Enter(box);
    if (!session) {
        return;
    }
    if (const std::string error = PromiseError(promise); !error.empty()) {
        Log(LogLevel::Error, "PeerConnection: local description rejected: " + error);
    }
}

void PeerConnection::Session::OnRemoteDescriptionSet(GstPromise* promise, gpointer box) {
    Entry session = Enter(box);
    if (!session) {
        return;
    }
    if (const std::string error = PromiseError(promise); !error.empty()) {
        // The library's text may quote the browser's SDP.
        Log(LogLevel::Error, "PeerConnection: remote description rejected: " +
                                 PrintableText(error, kMaxLoggedPeerText));
    }
}

void PeerConnection::Session::OnIceCandidate(GstElement*, guint mline, gchar* candidate,
                                             gpointer box) {
    Entry session = Enter(box);
    if (!session || candidate == nullptr || candidate[0] == '\0') {
        return;
    }
    if (session->callbacks_.onLocalCandidate) {
        session->callbacks_.onLocalCandidate(candidate, session->MidOf(mline));
    }
}

// On the queue's streaming thread, each time the backlog is full and its oldest packets go:
// one line at most every kPacerLogIntervalMs, with the count since the last one.
void PeerConnection::Session::OnPacerOverrun(GstElement*, gpointer box) {
    Entry session = Enter(box);
    if (!session) {
        return;
    }
    const uint64_t overruns = ++session->pacerOverruns_;
    const int64_t now = g_get_monotonic_time() / 1000;
    int64_t logged = session->pacerLoggedMs_.load();
    if (now - logged < kPacerLogIntervalMs ||
        !session->pacerLoggedMs_.compare_exchange_strong(logged, now)) {
        return;
    }
    Log(LogLevel::Warn, "PeerConnection: video backlog over " +
                            std::to_string(Pacer::kMaxBacklogMs) + " ms, oldest packets dropped (" +
                            std::to_string(overruns) + " times so far)");
}

void PeerConnection::Session::OnConnectionState(GObject* webrtc, GParamSpec*, gpointer box) {
    Entry session = Enter(box);
    if (!session) {
        return;
    }
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    session->OnStateChange(state);
}

void PeerConnection::Session::OnStateChange(GstWebRTCPeerConnectionState state) {
    const std::string text = StateText(state);
    {
        std::lock_guard lock(stateMutex_);
        if (text == lastState_) {
            return;
        }
        lastState_ = text;
    }
    const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    if (connected) {
        mediaOpen_ = true;
    } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
               state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        mediaOpen_ = false;
    }
    Log(LogLevel::Info, "PeerConnection state: " + text);
    if (callbacks_.onStateChange) {
        callbacks_.onStateChange(text);
    }
    // The first connected moment is when the video track can deliver: start it on a keyframe.
    if (connected && !trackOpened_.exchange(true)) {
        Log(LogLevel::Info, "PeerConnection: video track open — forcing keyframe");
        if (callbacks_.onKeyframeNeeded) {
            callbacks_.onKeyframeNeeded();
        }
    }
}

void PeerConnection::Session::OnChannelOpen(GstWebRTCDataChannel*, gpointer box) {
    if (Entry session = Enter(box)) {
        Log(LogLevel::Info, "PeerConnection: input channel open");
    }
}

void PeerConnection::Session::OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer box) {
    Entry session = Enter(box);
    if (!session || !session->callbacks_.onInputMessage) {
        return;
    }
    static const std::uint8_t kEmpty[1] = {0};
    gsize size = 0;
    const void* data = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
    session->callbacks_.onInputMessage(
        data != nullptr ? static_cast<const std::uint8_t*>(data) : kEmpty, size);
}

// Text messages are not input, but GStreamer 1.22 reports an EMPTY binary message (the one a
// browser sends for a zero-length ArrayBuffer) as a text message without text. Such a message
// is passed on as the empty input message it is; real text is ignored.
void PeerConnection::Session::OnChannelText(GstWebRTCDataChannel* channel, const gchar* text,
                                            gpointer box) {
    if (text == nullptr) {
        OnChannelData(channel, nullptr, box);
    }
}

GstPadProbeReturn PeerConnection::Session::OnUpstreamEvent(GstPad*, GstPadProbeInfo* info,
                                                           gpointer box) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        // Transport-wide feedback from the RTP session: numbers for the bandwidth estimate.
        if (Entry session = Enter(box)) {
            session->feedback_->OnUpstreamEvent(gst_event_get_structure(event));
        }
    }
    if (event == nullptr || !gst_video_event_is_force_key_unit(event)) {
        return GST_PAD_PROBE_OK;
    }
    if (Entry session = Enter(box)) {
        Log(LogLevel::Info, "PeerConnection: PLI/FIR received — forcing keyframe");
        if (session->callbacks_.onKeyframeNeeded) {
            session->callbacks_.onKeyframeNeeded();
        }
    }
    return GST_PAD_PROBE_OK;
}

// Runs on the thread that posts; nothing collects the bus, so every message ends here. A sync
// handler that drops a message owns it: a message kept alive keeps its source element, and
// with it the whole pipeline, its ICE agent, sockets and threads, alive after Close.
GstBusSyncReply PeerConnection::Session::OnBusMessage(GstBus*, GstMessage* message, gpointer box) {
    const gst::Message owned(message);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
        return GST_BUS_DROP;
    }
    Entry session = Enter(box);
    if (!session) {
        return GST_BUS_DROP;
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    gst::Error ownedError(error);
    gst::Text ownedDebug(debug);
    Log(LogLevel::Error, std::string("PeerConnection: ") + GST_OBJECT_NAME(message->src) + ": " +
                             (error != nullptr ? error->message : "error"));
    if (std::getenv("GST_DEBUG_DUMP_DOT_DIR") != nullptr) {
        GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(GST_BIN(session->pipeline_.get()),
                                          GST_DEBUG_GRAPH_SHOW_ALL, "skylark-peer-error");
    }
    return GST_BUS_DROP;
}

int PeerConnection::Session::MlineOf(const std::string& mid) {
    std::lock_guard lock(midsMutex_);
    for (size_t i = 0; i < mids_.size(); ++i) {
        if (mids_[i] == mid) {
            return static_cast<int>(i);
        }
    }
    // Everything is bundled on the first m-line; a candidate without a media id goes there.
    return mid.empty() && !mids_.empty() ? 0 : -1;
}

std::string PeerConnection::Session::MidOf(guint mline) {
    std::lock_guard lock(midsMutex_);
    return mline < mids_.size() ? mids_[mline] : std::string();
}

bool PeerConnection::Session::SetRemoteDescription(const std::string& sdp,
                                                   const std::string& type) {
    GstWebRTCSDPType sdpType;
    if (type == "answer") {
        sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else if (type == "pranswer") {
        sdpType = GST_WEBRTC_SDP_TYPE_PRANSWER;
    } else if (type == "offer") {
        sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (type == "rollback") {
        sdpType = GST_WEBRTC_SDP_TYPE_ROLLBACK;
    } else {
        Log(LogLevel::Error,
            "PeerConnection: unknown description type '" + PrintableText(type) + "'");
        return false;
    }
    // A section the player turned down must still name the transport, or the engine refuses
    // the whole answer (and with it sound and input).
    const std::string usable =
        sdpType == GST_WEBRTC_SDP_TYPE_ANSWER || sdpType == GST_WEBRTC_SDP_TYPE_PRANSWER
            ? RepairRejectedSections(sdp)
            : sdp;
    GstSDPMessage* parsed = nullptr;
    gst_sdp_message_new(&parsed);
    SdpMessage message(parsed);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(usable.data()),
                                     static_cast<guint>(usable.size()),
                                     message.get()) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message.get()) == 0) {
        Log(LogLevel::Error, "PeerConnection: remote description is not usable SDP");
        return false;
    }
    Entry session(shared_from_this());
    if (!session) {
        return true;  // closing: nothing to do
    }
    if (sdpType == GST_WEBRTC_SDP_TYPE_ANSWER || sdpType == GST_WEBRTC_SDP_TYPE_PRANSWER) {
        NoteVideoAnswer(sdp);
    }
    // The description takes the message over.
    const SessionDescription description(
        gst_webrtc_session_description_new(sdpType, message.release()));
    const gst::Promise promise(
        gst_promise_new_with_change_func(OnRemoteDescriptionSet, NewBox(), FreeBox));
    g_signal_emit_by_name(webrtc_, "set-remote-description", description.get(), promise.get());
    return true;
}

void PeerConnection::Session::NoteVideoAnswer(const std::string& sdp) {
    const std::optional<std::string> codec = AcceptedCodec(sdp, "video");
    {
        std::lock_guard lock(answerMutex_);
        acceptedVideo_ = codec.value_or(std::string());
    }
    const std::optional<VideoCodec> taken = AnsweredVideoCodec(codec.value_or(std::string()));
    takenVideo_ = taken ? static_cast<int>(*taken) : -1;
    if (codec && !codec->empty()) {
        Log(LogLevel::Info,
            "PeerConnection: the player takes " + PrintableText(*codec, 16) + " video");
    } else {
        Log(LogLevel::Warn, "PeerConnection: the player takes no video; audio and input go on");
    }
}

bool PeerConnection::Session::AddRemoteCandidate(const std::string& candidate,
                                                 const std::string& mid) {
    // An empty line is the browser's end-of-candidates: webrtcbin passes it on to the agent,
    // which then declares a connection that cannot come failed instead of waiting for more.
    const int mline = MlineOf(mid);
    if (mline < 0) {
        Log(LogLevel::Warn,
            "PeerConnection: candidate for unknown media '" + PrintableText(mid) + "' ignored");
        return false;
    }
    Entry session(shared_from_this());
    if (session) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline),
                              candidate.c_str());
    }
    return true;
}

void PeerConnection::Session::Shutdown() {
    {
        std::lock_guard lock(guardMutex_);
        if (shut_) {
            return;
        }
        shut_ = true;
    }
    mediaOpen_ = false;
    if (pipeline_) {
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }
    {
        std::unique_lock lock(guardMutex_);
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }
    channel_.reset();
    videoSource_.reset();
    vp8Source_.reset();
    audioSource_.reset();
    webrtc_ = nullptr;
    pipeline_.reset();
}

// The sending end of one track: pushes access units or packets into its source with buffer
// times that follow the caller's RTP clock (see TrackClock: never stalled, never backwards).
class PeerConnection::MediaTrack {
  public:
    MediaTrack(std::shared_ptr<Session> session, GstElement* source, int clockRate,
               const char* kind)
        : session_(std::move(session)),
          source_(GST_ELEMENT(gst_object_ref(source))),
          kind_(kind),
          trackClock_(clockRate) {}

    void Send(const std::uint8_t* data, std::size_t size, std::uint32_t rtpTimestamp) {
        if (!session_->MediaOpen()) {
            return;
        }
        const GstClockTime time = BufferTime(rtpTimestamp);
        if (!GST_CLOCK_TIME_IS_VALID(time)) {
            return;
        }
        GstBuffer* buffer = gst_buffer_new_memdup(data, size);
        GST_BUFFER_PTS(buffer) = time;
        const GstFlowReturn result = gst_app_src_push_buffer(GST_APP_SRC(source_.get()), buffer);
        if (result == GST_FLOW_OK) {
            failing_ = false;
        } else if (!failing_.exchange(true) && !session_->IsShut()) {
            // One line per run of failures: a broken pipeline must not flood the console.
            Log(LogLevel::Error, std::string("PeerConnection: ") + kind_ +
                                     " send failed: " + gst_flow_get_name(result));
        }
    }

  private:
    // The running time now on the pipeline's clock, then the track clock's time for the
    // packet. None until the pipeline has a clock.
    GstClockTime BufferTime(std::uint32_t rtpTimestamp) {
        const gst::Ref<GstClock> clock(gst_element_get_clock(source_.get()));
        if (!clock) {
            return GST_CLOCK_TIME_NONE;
        }
        const GstClockTime now = gst_clock_get_time(clock.get());
        const GstClockTime base = gst_element_get_base_time(source_.get());
        std::lock_guard lock(timingMutex_);
        return trackClock_.BufferTime(rtpTimestamp, now > base ? now - base : 0);
    }

    const std::shared_ptr<Session> session_;
    const gst::Ref<GstElement> source_;
    const char* const kind_;
    std::atomic<bool> failing_{false};

    TrackClock trackClock_;
    // Guards trackClock_ (one track may be fed from several threads).
    std::mutex timingMutex_;
};

PeerConnection::PeerConnection() = default;

PeerConnection::~PeerConnection() {
    Close();
}

void PeerConnection::SetIceServers(const std::vector<std::string>& urls) {
    iceUrls_ = urls;
}

bool PeerConnection::Start(const Callbacks& callbacks) {
    Close();
    if (!GstreamerReady()) {
        return false;
    }
    const bool loopback = LoopbackOnly();
    const IceServers servers = IceServers::Build(iceUrls_);
    auto session = std::make_shared<Session>(callbacks);
    if (!session->Build(servers, loopback)) {
        session->Shutdown();
        return false;
    }
    auto video =
        std::make_shared<MediaTrack>(session, session->videoSource(), kVideoClockRate, "video");
    auto vp8 =
        std::make_shared<MediaTrack>(session, session->vp8Source(), kVideoClockRate, "video");
    auto audio =
        std::make_shared<MediaTrack>(session, session->audioSource(), kAudioClockRate, "audio");
    {
        // Published before the offer exists, so that an answer arriving at once finds it.
        std::lock_guard lock(mutex_);
        session_ = session;
        video_ = std::move(video);
        vp8_ = std::move(vp8);
        audio_ = std::move(audio);
    }
    if (!session->Begin()) {
        Close();
        return false;
    }
    return true;
}

bool PeerConnection::SetRemoteDescription(const std::string& sdp, const std::string& type) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    return session ? session->SetRemoteDescription(sdp, type) : true;
}

bool PeerConnection::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    return session ? session->AddRemoteCandidate(candidate, mid) : true;
}

void PeerConnection::SendVideo(const std::uint8_t* data, std::size_t size,
                               std::uint32_t rtpTimestamp) {
    SendVideo(VideoCodec::H264, data, size, rtpTimestamp);
}

void PeerConnection::SendVideo(VideoCodec codec, const std::uint8_t* data, std::size_t size,
                               std::uint32_t rtpTimestamp) {
    std::shared_ptr<MediaTrack> track;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        track = codec == VideoCodec::VP8 ? vp8_ : video_;
        session = session_;
    }
    if (!session || !session->TakesVideo(codec)) {
        return;  // not the codec this player decodes
    }
    if (track && data != nullptr && size > 0) {
        track->Send(data, size, rtpTimestamp);
    }
}

void PeerConnection::SendAudio(const std::uint8_t* data, std::size_t size,
                               std::uint32_t rtpTimestamp) {
    std::shared_ptr<MediaTrack> track;
    {
        std::lock_guard lock(mutex_);
        track = audio_;
    }
    if (track && data != nullptr && size > 0) {
        track->Send(data, size, rtpTimestamp);
    }
}

std::optional<std::string> PeerConnection::AcceptedVideoCodec() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    return session ? session->AcceptedVideoCodec() : std::nullopt;
}

BandwidthEstimate PeerConnection::LinkEstimate() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    return session ? session->PollEstimate() : BandwidthEstimate{};
}

void PeerConnection::Close() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        video_.reset();
        vp8_.reset();
        audio_.reset();
        session = std::move(session_);
        session_.reset();
    }
    if (!session) {
        return;
    }
    if (callbackDepth > 0) {
        // Inside one of this connection's callbacks the engine's thread cannot wait for
        // itself: finish the teardown on a thread of its own.
        std::thread([session] { session->Shutdown(); }).detach();
        return;
    }
    session->Shutdown();
}

}  // namespace sk
