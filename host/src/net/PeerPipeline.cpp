#include "net/PeerPipeline.h"

#include <string>
#include <string_view>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "log/Log.h"
#include "net/IceServers.h"
#include "net/PlayoutDelay.h"
#include "net/VideoCodec.h"
#include "net/VideoPacer.h"
#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// What every peer offers; the browser's answer cannot change these.
constexpr unsigned kAudioPayloadType = 111;
constexpr unsigned kAudioSsrc = 2;
constexpr int kVideoClockRate = 90000;  // Hz
constexpr int kAudioClockRate = 48000;  // Hz
// Largest RTP packet: stays under the path MTU of tunnels and relays.
constexpr unsigned kRtpMtu = 1200;  // bytes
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
// Queues in front of the packetizers, so that a stalled connection cannot eat memory; the
// oldest data goes first when full.
constexpr guint64 kVideoQueueBytes = 8 * 1024 * 1024;
constexpr guint64 kAudioQueueBytes = 256 * 1024;
// Retries of an unanswered connectivity check (200 ms, doubling): gives up on a pair after
// about 3 s.
constexpr guint kStunRetransmissions = 3;

// Everything that differs between the tracks.
struct TrackSpec {
    TrackCodec codec;
    const char* sourceName;
    const char* inputCaps;
    guint64 queueBytes;
    const char* payloader;
    unsigned payloadType;
    unsigned ssrc;
    const char* rtpCaps;
};

constexpr TrackSpec kTracks[] = {
    {TrackCodec::H264, "video", kVideoInputCaps, kVideoQueueBytes, "rtph264pay", kH264PayloadType,
     PeerPipeline::kVideoSsrc, kVideoRtpCaps},
    {TrackCodec::VP8, "video-vp8", kVp8InputCaps, kVideoQueueBytes, "rtpvp8pay", kVp8PayloadType,
     PeerPipeline::kVideoSsrc, kVp8RtpCaps},
    {TrackCodec::Opus, "audio", kAudioInputCaps, kAudioQueueBytes, "rtpopuspay", kAudioPayloadType,
     kAudioSsrc, kAudioRtpCaps},
};

const TrackSpec& Spec(TrackCodec codec) {
    for (const TrackSpec& spec : kTracks) {
        if (spec.codec == codec) {
            return spec;
        }
    }
    return kTracks[0];
}

}  // namespace

void PeerPipeline::Unref::operator()(GstElement* element) const {
    if (element != nullptr) {
        gst_object_unref(element);
    }
}

bool PeerPipeline::GstreamerReady() {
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

int PeerPipeline::ClockRate(TrackCodec codec) {
    return codec == TrackCodec::Opus ? kAudioClockRate : kVideoClockRate;
}

PeerPipeline::PeerPipeline() = default;
PeerPipeline::~PeerPipeline() = default;

GstElement* PeerPipeline::source(TrackCodec codec) const {
    const auto it = sources_.find(codec);
    return it != sources_.end() ? it->second.get() : nullptr;
}

GstElement* PeerPipeline::Make(const char* factory, const char* name) {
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
GstElement* PeerPipeline::Payload(GstElement* source, TrackCodec codec) {
    const TrackSpec& spec = Spec(codec);
    GstElement* pay = Make(spec.payloader, nullptr);
    GstElement* caps = Make("capsfilter", nullptr);
    if (pay == nullptr || caps == nullptr) {
        return nullptr;
    }
    const gst::Caps filter(gst_caps_from_string(spec.rtpCaps));
    g_object_set(caps, "caps", filter.get(), nullptr);
    g_object_set(pay, "pt", spec.payloadType, "ssrc", spec.ssrc, "mtu", kRtpMtu, nullptr);
    if (codec == TrackCodec::H264) {
        // Parameter sets before every keyframe; each access unit goes out at once.
        g_object_set(pay, "config-interval", -1, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    } else if (codec == TrackCodec::VP8) {
        // Browsers tell frames apart (and spot a lost one) by the picture id.
        gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    }
    if (!gst_element_link_many(source, pay, caps, nullptr)) {
        Log(LogLevel::Error, std::string("PeerConnection: cannot link ") + spec.payloader);
        return nullptr;
    }
    return caps;
}

// The video track: H.264 and VP8 branches joined by a funnel (only the branch of the codec the
// answer took ever carries data), then the pacer. Returns the funnel; null after an ERROR line.
GstElement* PeerPipeline::AddVideoTrack(const std::shared_ptr<VideoPacer>& pacer) {
    GstElement* h264 = Payload(source(TrackCodec::H264), TrackCodec::H264);
    GstElement* vp8 = Payload(source(TrackCodec::VP8), TrackCodec::VP8);
    GstElement* funnel = Make("funnel", nullptr);
    if (h264 == nullptr || vp8 == nullptr || funnel == nullptr || !gst_element_link(h264, funnel) ||
        !gst_element_link(vp8, funnel)) {
        Log(LogLevel::Error, "PeerConnection: cannot link the video track");
        return nullptr;
    }
    // Video leaves through a pacing queue: its thread spaces the packets out at the pacing
    // rate; beyond half a second of backlog at that rate the oldest packets go (retransmission
    // or a keyframe repairs that).
    GstElement* last = funnel;
    if (pacer) {
        last = Make("queue", "pacer");
        if (last == nullptr || !gst_element_link(funnel, last)) {
            return nullptr;
        }
        VideoPacer::Install(last, pacer);
    }
    if (!SendOnly(last, true, true)) {
        return nullptr;
    }
    return funnel;
}

// Links `last` to a new sink pad of webrtcbin and makes its transceiver send-only (video:
// with retransmissions and the codecs to offer in order: H.264 first, then VP8, each with its
// own feedback; the answer picks).
bool PeerPipeline::SendOnly(GstElement* last, bool video, bool offerBothCodecs) {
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
        if (offerBothCodecs) {
            const std::string both = std::string(kVideoRtpCaps) + ";" + kVp8RtpCaps;
            const gst::Caps preferences(gst_caps_from_string(both.c_str()));
            g_object_set(transceiver, "codec-preferences", preferences.get(), nullptr);
        }
    }
    return true;
}

void PeerPipeline::ConfigureIce(const IceServers& servers, bool loopbackOnly) {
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
    if (!loopbackOnly) {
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

bool PeerPipeline::Build(const IceServers& servers, bool loopbackOnly,
                         const std::shared_ptr<VideoPacer>& pacer) {
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("skylark-peer"))));
    webrtc_ = Make("webrtcbin", "webrtc");
    if (webrtc_ == nullptr) {
        return false;
    }
    for (const TrackSpec& spec : kTracks) {
        GstElement* source = Make("appsrc", spec.sourceName);
        if (source == nullptr) {
            return false;
        }
        sources_[spec.codec].reset(GST_ELEMENT(gst_object_ref(source)));
        const gst::Caps inputCaps(gst_caps_from_string(spec.inputCaps));
        g_object_set(source, "caps", inputCaps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                     "do-timestamp", FALSE, "block", FALSE, "max-bytes", spec.queueBytes, nullptr);
        gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Audio is the offer's first section, and with it the tag of the bundle that every section
    // rides: a player may turn the video down (no codec in common), and a rejected tag would
    // take the whole bundle with it; nobody turns the sound down.
    GstElement* audioCaps = Payload(source(TrackCodec::Opus), TrackCodec::Opus);
    if (audioCaps == nullptr || !SendOnly(audioCaps, false, false)) {
        return false;
    }
    videoJoin_ = AddVideoTrack(pacer);
    if (videoJoin_ == nullptr) {
        return false;
    }
    ConfigureIce(servers, loopbackOnly);
    if (gst::Ref<GstElement> rtpbin{gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")}) {
        const gst::Structure sdes(gst_structure_new("application/x-rtp-source-sdes", "cname",
                                                    G_TYPE_STRING, kCanonicalName, nullptr));
        g_object_set(rtpbin.get(), "sdes", sdes.get(), nullptr);
    }
    gst::Ref<GstPad> videoRtp(gst_element_get_static_pad(videoJoin_, "src"));
    PlayoutDelay::InstallZeroDelay(videoRtp.get());
    return true;
}

bool PeerPipeline::SetReady() {
    if (gst_element_set_state(pipeline_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        Log(LogLevel::Error, "PeerConnection: the WebRTC pipeline does not start");
        return false;
    }
    return true;
}

bool PeerPipeline::SetPlaying() {
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Log(LogLevel::Error, "PeerConnection: the WebRTC pipeline does not start");
        return false;
    }
    return true;
}

void PeerPipeline::Stop() {
    if (pipeline_) {
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }
}

void PeerPipeline::Release() {
    sources_.clear();
    webrtc_ = nullptr;
    videoJoin_ = nullptr;
    pipeline_.reset();
}

}  // namespace sk
