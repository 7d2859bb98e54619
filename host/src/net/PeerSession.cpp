#include "net/PeerSession.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "log/Log.h"
#include "net/InputChannel.h"
#include "net/PeerNegotiation.h"
#include "net/TransportFeedback.h"
#include "net/VideoPacer.h"
#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// How often the estimate is brought up to date without feedback (and the newest receiver
// report read): an outage that silences the browser's feedback still lowers it.
constexpr GstClockTime kEstimateInterval = 100 * GST_MSECOND;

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

using Box = HandlerGuard::Box<PeerSession>;

void FreeClosureBox(gpointer box, GClosure*) {
    Box::Free(box);
}

using ClockId = gst::Handle<void, gst_clock_id_unref>;

}  // namespace

// The estimate's periodic wake-up on the system clock; unscheduled when destroyed.
struct PeerSession::Ticker {
    gst::Ref<GstClock> clock{gst_system_clock_obtain()};
    ClockId id;

    ~Ticker() {
        if (id) {
            gst_clock_id_unschedule(id.get());
        }
    }
};

struct PeerSessionHandlers {
    static void OnConnectionState(GObject* webrtc, GParamSpec*, gpointer box) {
        auto session = Box::Enter(box);
        if (!session) {
            return;
        }
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        session->OnStateChange(state);
    }

    static GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer box) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
            // Transport-wide feedback from the RTP session: numbers for the bandwidth estimate.
            if (auto session = Box::Enter(box)) {
                if (session->feedback_->OnUpstreamEvent(gst_event_get_structure(event))) {
                    session->PushEstimate();
                }
            }
        }
        if (event == nullptr || !gst_video_event_is_force_key_unit(event)) {
            return GST_PAD_PROBE_OK;
        }
        if (auto session = Box::Enter(box)) {
            Log(LogLevel::Info, "PeerConnection: PLI/FIR received — forcing keyframe");
            if (session->callbacks_.onKeyframeNeeded) {
                session->callbacks_.onKeyframeNeeded();
            }
        }
        return GST_PAD_PROBE_OK;
    }

    // Runs on the thread that posts; nothing collects the bus, so every message ends here. A
    // sync handler that drops a message owns it: a message kept alive keeps its source element,
    // and with it the whole pipeline, its ICE agent, sockets and threads, alive after Close.
    static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer box) {
        const gst::Message owned(message);
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
            return GST_BUS_DROP;
        }
        auto session = Box::Enter(box);
        if (!session) {
            return GST_BUS_DROP;
        }
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        gst::Error ownedError(error);
        gst::Text ownedDebug(debug);
        Log(LogLevel::Error, std::string("PeerConnection: ") + GST_OBJECT_NAME(message->src) +
                                 ": " + (error != nullptr ? error->message : "error"));
        // Written only when GST_DEBUG_DUMP_DOT_DIR names a folder.
        GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(GST_BIN(session->pipeline_.pipeline()),
                                          GST_DEBUG_GRAPH_SHOW_ALL, "skylark-peer-error");
        return GST_BUS_DROP;
    }

    // On GStreamer's clock thread, every kEstimateInterval while the pipeline runs. Before the
    // connection first comes up there is no report to read and no estimate to push.
    static gboolean OnTick(GstClock*, GstClockTime, GstClockID, gpointer box) {
        if (auto session = Box::Enter(box); session && session->trackOpened_.load()) {
            session->feedback_->Poll(session->pipeline_.webrtc());
            session->PushEstimate();
        }
        return TRUE;
    }
};

PeerSession::PeerSession(const PeerCallbacks& callbacks, const PeerSettings& settings,
                         uint32_t pacingKbps)
    : callbacks_(callbacks),
      settings_(settings),
      guard_(std::make_shared<HandlerGuard>()),
      pacer_(settings.paced ? std::make_shared<VideoPacer>() : nullptr),
      feedback_(std::make_shared<TransportFeedback>(PeerPipeline::kVideoSsrc)) {
    SetPacingRate(pacingKbps);
}

PeerSession::~PeerSession() {
    Shutdown();
}

bool PeerSession::Build(const IceServers& servers) {
    if (!pipeline_.Build(servers, settings_.loopbackOnly, pacer_)) {
        return false;
    }
    negotiation_ = std::make_shared<PeerNegotiation>(guard_, pipeline_.webrtc(), callbacks_);
    channel_ = std::make_shared<InputChannel>(guard_, callbacks_.onInputMessage);
    InstallHandlers();
    // The channel must exist before the offer; webrtcbin accepts it from READY on.
    return pipeline_.SetReady() && channel_->Open(pipeline_.webrtc());
}

void PeerSession::InstallHandlers() {
    // Keyframe requests (PLI, FIR) and transport-wide feedback travel upstream from the RTP
    // session as events.
    gst::Ref<GstPad> videoRtp(gst_element_get_static_pad(pipeline_.videoJoin(), "src"));
    gst_pad_add_probe(videoRtp.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                      PeerSessionHandlers::OnUpstreamEvent, Box::New(weak_from_this()), Box::Free);
    gst::Ref<GstBus> bus(gst_element_get_bus(pipeline_.pipeline()));
    gst_bus_set_sync_handler(bus.get(), PeerSessionHandlers::OnBusMessage,
                             Box::New(weak_from_this()), Box::Free);
    negotiation_->Connect();
    g_signal_connect_data(pipeline_.webrtc(), "notify::connection-state",
                          G_CALLBACK(PeerSessionHandlers::OnConnectionState),
                          Box::New(weak_from_this()), FreeClosureBox, GConnectFlags(0));
}

bool PeerSession::Begin() {
    if (!pipeline_.SetPlaying()) {
        return false;
    }
    negotiation_->RequestOffer();
    if (!callbacks_.onLinkEstimate) {
        return true;  // nobody follows the estimate (no adaptation): no receiver reports to read
    }
    auto ticker = std::make_unique<Ticker>();
    ticker->id.reset(gst_clock_new_periodic_id(
        ticker->clock.get(), gst_clock_get_time(ticker->clock.get()) + kEstimateInterval,
        kEstimateInterval));
    gst_clock_id_wait_async(ticker->id.get(), PeerSessionHandlers::OnTick,
                            Box::New(weak_from_this()), Box::Free);
    ticker_ = std::move(ticker);
    return true;
}

bool PeerSession::SetRemoteDescription(const std::string& sdp, const std::string& type) {
    return negotiation_->SetRemoteDescription(sdp, type);
}

bool PeerSession::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    return negotiation_->AddRemoteCandidate(candidate, mid);
}

void PeerSession::SetPacingRate(uint32_t kbps) {
    if (pacer_) {
        pacer_->SetRate(kbps);
    }
}

bool PeerSession::TakesVideo(VideoCodec codec) const {
    return negotiation_ && negotiation_->TakesVideo(codec);
}

void PeerSession::PushEstimate() {
    // Not before the connection first comes up: nothing has been sent that feedback could
    // describe, and the owner may still be storing the connection it is creating.
    if (trackOpened_.load() && callbacks_.onLinkEstimate) {
        callbacks_.onLinkEstimate(feedback_->estimate());
    }
}

void PeerSession::OnStateChange(int code) {
    const auto state = static_cast<GstWebRTCPeerConnectionState>(code);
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

void PeerSession::Shutdown() {
    if (!guard_->Shut()) {
        return;
    }
    mediaOpen_ = false;
    ticker_.reset();
    pipeline_.Stop();
    guard_->WaitIdle();
    if (channel_) {
        channel_->Close();
    }
    pipeline_.Release();
}

}  // namespace sk
