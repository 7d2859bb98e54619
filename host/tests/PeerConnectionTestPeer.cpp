/*
 * The answering side of a loopback WebRTC test, built on a GStreamer webrtcbin pipeline that takes
 * the host's offer and replies with an answer through a chain of promise callbacks. Candidates
 * pass both ways through the caller's callbacks, translated between m-line indexes and mid strings
 * by the mids_ list recorded from the answer. Each incoming pad gets an appsink: video goes
 * through an H.264 depayloader into an optional libavcodec decoder, while a pad probe counts RTP
 * packets, zero playout-delay extensions and frame timestamps. All of these counters sit in Impl
 * under one mutex, and the AnsweringPeer accessors return copies taken under it. TestVideoEncoder
 * makes libx264 baseline access units from a moving gradient for the host to send.
 */
#include "PeerConnectionTestPeer.h"

#include <mutex>
#include <stdexcept>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace sk::test {
namespace {

void UseLoopbackOnly(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    g_object_unref(ice);
}

// Returns 0 when the buffer does not map as RTP, so a 0 in the timestamp lists may mean either a
// real timestamp or an unmapped buffer.
std::uint32_t RtpTimestamp(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return 0;
    }
    const std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return timestamp;
}

// True when the packet carries the playout-delay extension (one-byte header, id 2) saying
// "no delay": its three bytes are zero.
bool HasZeroPlayoutDelay(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return false;
    }
    gpointer data = nullptr;
    guint size = 0;
    // An extension of any other length counts as not zero; the loop below stops at the first
    // nonzero byte.
    bool zero = gst_rtp_buffer_get_extension_onebyte_header(&rtp, 2, 0, &data, &size) && size == 3;
    for (guint i = 0; zero && i < size; ++i) {
        zero = static_cast<const std::uint8_t*>(data)[i] == 0;
    }
    gst_rtp_buffer_unmap(&rtp);
    return zero;
}

}  // namespace

// Promise callbacks hold a heap weak_ptr to this object, so a reply that arrives after the peer is
// gone finds the pointer expired and does nothing.
class AnsweringPeer::Impl : public std::enable_shared_from_this<Impl> {
  public:
    Impl(const Callbacks& callbacks, const Options& options)
        : callbacks_(callbacks), options_(options) {}

    // The pipeline goes to NULL first, which stops its streaming threads and with them the appsink
    // callbacks that use decoder_ and channel_; only after that are the decoder and channel freed.
    ~Impl() {
        if (pipeline_ != nullptr) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
        if (channel_ != nullptr) {
            g_object_unref(channel_);
        }
        if (decoder_ != nullptr) {
            avcodec_free_context(&decoder_);
        }
    }

    // Must run once, after the Impl is owned by a shared_ptr, because SetOffer later calls
    // weak_from_this. Max-bundle puts all media on one transport. The pipeline goes to PLAYING
    // only after the signals, bus handler and decoder are set up, and a missing or failing H.264
    // decoder throws.
    void Build() {
        gst_init(nullptr, nullptr);
        // ref_sink turns the floating reference into one that pipeline_ owns until the destructor.
        pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("answering-peer")));
        webrtc_ = gst_element_factory_make("webrtcbin", "answerer");
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        UseLoopbackOnly(webrtc_);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(OnPadAdded), this);
        g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(OnDataChannel), this);
        GstBus* bus = gst_element_get_bus(pipeline_);
        // A dropped message is the handler's to release (it holds its source element).
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* message, gpointer) {
                gst_message_unref(message);
                return GST_BUS_DROP;
            },
            nullptr, nullptr);
        gst_object_unref(bus);
        if (options_.decodeVideo) {
            decoder_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
            if (decoder_ == nullptr || avcodec_open2(decoder_, decoder_->codec, nullptr) < 0) {
                throw std::runtime_error("no H.264 decoder");
            }
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    // Starts the answer chain: remote description set, then OnRemoteSet, then OnAnswerCreated. The
    // promise's user data is a new weak_ptr that DeleteWeak frees when the promise is finalized;
    // the local references are dropped once the signal is emitted.
    void SetOffer(const std::string& sdp) {
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new_from_text(sdp.c_str(), &message);
        GstWebRTCSessionDescription* offer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
        GstPromise* promise = gst_promise_new_with_change_func(
            OnRemoteSet, new std::weak_ptr<Impl>(weak_from_this()), DeleteWeak);
        g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(offer);
    }

    void AddCandidate(const std::string& candidate, const std::string& mid) {
        if (candidate.empty()) {
            return;
        }
        guint mline = 0;
        {
            std::lock_guard lock(mutex_);
            for (guint i = 0; i < mids_.size(); ++i) {
                if (mids_[i] == mid) {
                    mline = i;
                }
            }
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
    }

    // Indexes the names by the enum value, so the array must follow the enum's order from new (0)
    // to closed (5).
    std::string connectionState() const {
        GstWebRTCPeerConnectionState state;
        g_object_get(webrtc_, "connection-state", &state, nullptr);
        static const char* kNames[] = {"new",          "connecting", "connected",
                                       "disconnected", "failed",     "closed"};
        return kNames[state];
    }

    // Returns a new reference, or null before any channel was announced; the caller must unref it.
    GstWebRTCDataChannel* channel() const {
        std::lock_guard lock(mutex_);
        return channel_ != nullptr ? GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_)) : nullptr;
    }

    // Sends an upstream force-key-unit event from the video appsink; the test expects it to reach
    // the host as a picture-loss request. Until OnPadAdded has created the "answer-video" sink
    // this does nothing.
    void RequestKeyframe() {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "answer-video");
        if (sink != nullptr) {
            gst_element_send_event(
                sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(sink);
        }
    }

    // decoder_ is also used only under this lock.
    mutable std::mutex mutex_;  // guards everything below
    // Mid of each m-line of the answer, in order, so an m-line index is a position in this list.
    std::vector<std::string> mids_;
    GstWebRTCDataChannel* channel_ = nullptr;
    // Counts every sample from the video appsink, whether or not it decodes.
    int accessUnits_ = 0;
    // Can lag accessUnits_, because the decoder may hold frames back before returning them.
    int decoded_ = 0;
    std::pair<int, int> frameSize_{0, 0};
    // One entry per change of RTP timestamp, so the packets of one frame add a single entry.
    std::vector<std::uint32_t> videoTimestamps_;
    std::vector<std::uint32_t> audioTimestamps_;
    // videoPackets_ counts every video RTP packet, and zeroDelayPackets_ those among them that
    // carry a zero playout delay.
    int videoPackets_ = 0;
    int zeroDelayPackets_ = 0;

  private:
    // Destroy notify for promise user data: frees the weak_ptr created with each promise.
    static void DeleteWeak(gpointer weak) { delete static_cast<std::weak_ptr<Impl>*>(weak); }

    // Once the remote offer is set, asks for an answer, passing a fresh weak_ptr copied from the
    // locked one.
    static void OnRemoteSet(GstPromise*, gpointer weak) {
        auto self = static_cast<std::weak_ptr<Impl>*>(weak)->lock();
        if (!self) {
            return;
        }
        GstPromise* promise = gst_promise_new_with_change_func(
            OnAnswerCreated, new std::weak_ptr<Impl>(self), DeleteWeak);
        g_signal_emit_by_name(self->webrtc_, "create-answer", nullptr, promise);
        gst_promise_unref(promise);
    }

    // The reply is already set when this runs, so the wait returns at once. The mids are recorded
    // before set-local-description because candidates gathered after it arrive in OnIceCandidate,
    // which reads mids_.
    static void OnAnswerCreated(GstPromise* promise, gpointer weak) {
        auto self = static_cast<std::weak_ptr<Impl>*>(weak)->lock();
        if (!self || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
            return;
        }
        GstWebRTCSessionDescription* answer = nullptr;
        gst_structure_get(gst_promise_get_reply(promise), "answer",
                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (answer == nullptr) {
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); ++i) {
                const char* mid = gst_sdp_media_get_attribute_val(
                    gst_sdp_message_get_media(answer->sdp, i), "mid");
                // A section without a mid is stored as an empty string so that the indexes stay
                // aligned with the m-lines.
                self->mids_.emplace_back(mid != nullptr ? mid : "");
            }
        }
        g_signal_emit_by_name(self->webrtc_, "set-local-description", answer, nullptr);
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        if (self->callbacks_.onAnswer) {
            self->callbacks_.onAnswer(text);
        }
        g_free(text);
        gst_webrtc_session_description_free(answer);
    }

    // An m-line index beyond the recorded answer yields an empty mid.
    static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, Impl* self) {
        std::string mid;
        {
            std::lock_guard lock(self->mutex_);
            mid = mline < self->mids_.size() ? self->mids_[mline] : "";
        }
        if (self->callbacks_.onCandidate) {
            self->callbacks_.onCandidate(candidate, mid);
        }
    }

    // Keeps only the first channel announced and takes its own reference to it; later channels are
    // ignored.
    static void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, Impl* self) {
        std::lock_guard lock(self->mutex_);
        if (self->channel_ == nullptr) {
            self->channel_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
        }
    }

    // Only source pads are used. A pad whose caps say media=video gets rtph264depay and an appsink
    // set to byte-stream access units, so each sample is one whole frame; any other pad goes
    // straight to an appsink and its samples stay RTP packets. sync and async off let samples
    // arrive without waiting for a clock or preroll.
    static void OnPadAdded(GstElement*, GstPad* pad, Impl* self) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
            return;
        }
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (caps == nullptr) {
            caps = gst_pad_query_caps(pad, nullptr);
        }
        const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        const bool video = media != nullptr && std::string(media) == "video";
        gst_caps_unref(caps);

        GstElement* sink =
            gst_element_factory_make("appsink", video ? "answer-video" : "answer-audio");
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = video ? OnVideoSample : OnAudioSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
        gst_bin_add(GST_BIN(self->pipeline_), sink);
        GstElement* first = sink;
        if (video) {
            GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
            GstCaps* au =
                gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
            gst_app_sink_set_caps(GST_APP_SINK(sink), au);
            gst_caps_unref(au);
            gst_bin_add(GST_BIN(self->pipeline_), depay);
            gst_element_link(depay, sink);
            gst_element_sync_state_with_parent(depay);
            first = depay;
            // The probe sits on webrtcbin's pad, before depayloading, so it sees each RTP packet
            // rather than each access unit.
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnVideoRtp, self, nullptr);
        }
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
        // The pad is linked last, after the new elements follow the pipeline's state, so data
        // flows only into a running chain.
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }

    // Example: a frame split into three packets at timestamp T, then one at T+3000, add 4 to
    // videoPackets_ and only T and T+3000 to videoTimestamps_.
    static GstPadProbeReturn OnVideoRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::uint32_t timestamp = RtpTimestamp(GST_PAD_PROBE_INFO_BUFFER(info));
        const bool zeroDelay = HasZeroPlayoutDelay(GST_PAD_PROBE_INFO_BUFFER(info));
        std::lock_guard lock(self->mutex_);
        ++self->videoPackets_;
        self->zeroDelayPackets_ += zeroDelay ? 1 : 0;
        if (self->videoTimestamps_.empty() || self->videoTimestamps_.back() != timestamp) {
            self->videoTimestamps_.push_back(timestamp);
        }
        return GST_PAD_PROBE_OK;
    }

    // Decoding runs under the mutex because decoder_ is shared. The packet points into the mapped
    // buffer, so it is freed before the buffer is unmapped; frameSize_ holds the size of the last
    // decoded frame.
    static GstFlowReturn OnVideoSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::lock_guard lock(self->mutex_);
        ++self->accessUnits_;
        if (self->decoder_ != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            AVPacket* packet = av_packet_alloc();
            packet->data = map.data;
            packet->size = static_cast<int>(map.size);
            if (avcodec_send_packet(self->decoder_, packet) == 0) {
                AVFrame* frame = av_frame_alloc();
                while (avcodec_receive_frame(self->decoder_, frame) == 0) {
                    ++self->decoded_;
                    self->frameSize_ = {frame->width, frame->height};
                }
                av_frame_free(&frame);
            }
            av_packet_free(&packet);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Audio has no depayloader, so each sample is an RTP packet and its timestamp is appended,
    // repeats included.
    static GstFlowReturn OnAudioSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        const std::uint32_t timestamp = RtpTimestamp(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
        std::lock_guard lock(self->mutex_);
        self->audioTimestamps_.push_back(timestamp);
        return GST_FLOW_OK;
    }

    const Callbacks callbacks_;
    const Options options_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    AVCodecContext* decoder_ = nullptr;  // used under mutex_
};

// The Impl is owned by a shared_ptr before Build runs, as SetOffer's weak_from_this needs.
AnsweringPeer::AnsweringPeer(const Callbacks& callbacks, const Options& options)
    : impl_(std::make_shared<Impl>(callbacks, options)) {
    impl_->Build();
}

AnsweringPeer::~AnsweringPeer() = default;

void AnsweringPeer::SetOffer(const std::string& sdp) {
    impl_->SetOffer(sdp);
}

void AnsweringPeer::AddCandidate(const std::string& candidate, const std::string& mid) {
    impl_->AddCandidate(candidate, mid);
}

std::string AnsweringPeer::connectionState() const {
    return impl_->connectionState();
}

// False until a channel has been announced, and otherwise true only in the open state.
bool AnsweringPeer::inputChannelOpen() const {
    GstWebRTCDataChannel* channel = impl_->channel();
    if (channel == nullptr) {
        return false;
    }
    GstWebRTCDataChannelState state;
    g_object_get(channel, "ready-state", &state, nullptr);
    g_object_unref(channel);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

std::string AnsweringPeer::channelLabel() const {
    GstWebRTCDataChannel* channel = impl_->channel();
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string result = label != nullptr ? label : "";
    g_free(label);
    g_object_unref(channel);
    return result;
}

bool AnsweringPeer::channelOrdered() const {
    GstWebRTCDataChannel* channel = impl_->channel();
    gboolean ordered = TRUE;
    g_object_get(channel, "ordered", &ordered, nullptr);
    g_object_unref(channel);
    return ordered;
}

int AnsweringPeer::channelMaxRetransmits() const {
    GstWebRTCDataChannel* channel = impl_->channel();
    gint retransmits = -1;
    g_object_get(channel, "max-retransmits", &retransmits, nullptr);
    g_object_unref(channel);
    return retransmits;
}

int AnsweringPeer::accessUnits() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->accessUnits_;
}

int AnsweringPeer::decodedFrames() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->decoded_;
}

std::pair<int, int> AnsweringPeer::frameSize() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->frameSize_;
}

std::pair<int, int> AnsweringPeer::videoPackets() const {
    std::lock_guard lock(impl_->mutex_);
    return {impl_->videoPackets_, impl_->zeroDelayPackets_};
}

std::vector<std::uint32_t> AnsweringPeer::videoTimestamps() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->videoTimestamps_;
}

std::vector<std::uint32_t> AnsweringPeer::audioTimestamps() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->audioTimestamps_;
}

void AnsweringPeer::SendBinary(const std::vector<std::uint8_t>& bytes) {
    GstWebRTCDataChannel* channel = impl_->channel();
    // An empty vector is sent as a null GBytes.
    GBytes* data = bytes.empty() ? nullptr : g_bytes_new(bytes.data(), bytes.size());
    g_signal_emit_by_name(channel, "send-data", data);
    if (data != nullptr) {
        g_bytes_unref(data);
    }
    g_object_unref(channel);
}

void AnsweringPeer::SendText(const std::string& text) {
    GstWebRTCDataChannel* channel = impl_->channel();
    g_signal_emit_by_name(channel, "send-string", text.c_str());
    g_object_unref(channel);
}

void AnsweringPeer::RequestKeyframe() {
    impl_->RequestKeyframe();
}

// next is the count of frames made so far; it is the pts and drives the luma shift.
struct TestVideoEncoder::State {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::int64_t next = 0;
};

TestVideoEncoder::TestVideoEncoder(int width, int height) : state_(std::make_unique<State>()) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        throw std::runtime_error("libavcodec has no libx264 encoder");
    }
    AVCodecContext* c = state_->context = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->time_base = {1, 30};
    c->framerate = {30, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 600;
    c->max_b_frames = 0;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "baseline", 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        throw std::runtime_error("libx264 does not open");
    }
    state_->frame = av_frame_alloc();
    state_->frame->format = c->pix_fmt;
    state_->frame->width = width;
    state_->frame->height = height;
    av_frame_get_buffer(state_->frame, 0);
    state_->packet = av_packet_alloc();
}

TestVideoEncoder::~TestVideoEncoder() {
    av_packet_free(&state_->packet);
    av_frame_free(&state_->frame);
    avcodec_free_context(&state_->context);
}

std::vector<std::uint8_t> TestVideoEncoder::Next(bool keyframe) {
    AVFrame* f = state_->frame;
    av_frame_make_writable(f);
    const int shift = static_cast<int>(state_->next * 4);
    for (int y = 0; y < f->height; ++y) {
        for (int x = 0; x < f->width; ++x) {
            f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>((x + y + shift) & 0xff);
        }
    }
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < f->height / 2; ++y) {
            std::fill_n(f->data[plane] + y * f->linesize[plane], f->width / 2,
                        static_cast<std::uint8_t>(plane == 1 ? 90 : 160));
        }
    }
    f->pts = state_->next++;
    f->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    std::vector<std::uint8_t> out;
    if (avcodec_send_frame(state_->context, f) == 0) {
        while (avcodec_receive_packet(state_->context, state_->packet) == 0) {
            out.insert(out.end(), state_->packet->data,
                       state_->packet->data + state_->packet->size);
            av_packet_unref(state_->packet);
        }
    }
    return out;
}

}  // namespace sk::test
