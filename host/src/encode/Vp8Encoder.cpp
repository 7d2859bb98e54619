/*
 * Encodes BGRA frames held in memory to VP8 with libvpx. Init only stores the configuration; the
 * first Encode builds a Session at the frame's size through Configure, and a frame of any other
 * size discards the Session and builds a new one, whose first frame is a keyframe. Each Encode
 * applies any pending bitrate and converts the texture into the Session's I420 picture with
 * libyuv. It then derives a timestamp and duration from the capture time, encodes in real-time
 * mode, and joins all frame packets of that call into one buffer for EmitPacket. Session owns the
 * codec context and picture and frees whichever of them was set up.
 */
#include "encode/Vp8Encoder.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "capture/PerformanceCounter.h"
#include "log/Log.h"

namespace sk {
namespace {

// Encoder clock: frames carry their capture time in microseconds.
constexpr int kTimebaseDenominator = 1'000'000;
// libvpx's fastest real-time speed for VP8 that still looks acceptable at game sizes.
constexpr int kCpuUsed = 10;
// Rate buffer of the constant-bitrate control: a short one, as for H.264 (milliseconds).
constexpr unsigned kBufferMs = 500;
// Rate-buffer fill levels at start and as target, both below the 500 ms buffer size, in
// milliseconds.
constexpr unsigned kInitialBufferMs = 300;
constexpr unsigned kOptimalBufferMs = 400;
// A keyframe may be at most this many times the size of an average frame (in percent): keeps
// a keyframe from flooding a slow link.
constexpr unsigned kMaxIntraBitratePercent = 900;
// Upper bound on encoder threads, whatever the core count.
constexpr int kMaxThreads = 4;

int Threads() {
    // hardware_concurrency may return 0 when it cannot tell; the clamp turns that into 1, and for
    // example 16 cores into 4.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 1, kMaxThreads);
}

// Performance-counter ticks to the encoder's microseconds.
int64_t TicksToTimebase(int64_t ticks) {
    // Whole seconds and the remainder are scaled separately so that ticks times a million is never
    // formed; for example, at 10,000,000 ticks/s, 25,000,123 ticks give 2,000,000 + 500,012 =
    // 2,500,012 µs.
    const int64_t frequency = PerformanceFrequency();
    return ticks / frequency * kTimebaseDenominator +
           ticks % frequency * kTimebaseDenominator / frequency;
}

std::string ErrorText(vpx_codec_ctx_t* codec, vpx_codec_err_t result) {
    // A null codec skips the detail text; Configure passes null because its context may not be
    // open.
    const char* detail = codec != nullptr ? vpx_codec_error_detail(codec) : nullptr;
    return std::string(vpx_codec_err_to_string(result)) +
           (detail != nullptr ? std::string(" (") + detail + ")" : std::string());
}

}  // namespace

// One running libvpx stream of one size, with its I420 picture.
struct Vp8Encoder::Session {
    vpx_codec_ctx_t codec{};
    vpx_codec_enc_cfg_t config{};
    vpx_image_t picture{};
    bool codecOpen = false;
    bool pictureAllocated = false;
    bool firstFrame = true;
    int64_t lastPts = -1;         // of the previous frame, in timebase units
    std::vector<uint8_t> packet;  // one frame's partitions joined

    // The two flags guard each release, so a Session that failed half-way through Configure frees
    // only what was set up.
    ~Session() {
        if (codecOpen) {
            vpx_codec_destroy(&codec);
        }
        if (pictureAllocated) {
            vpx_img_free(&picture);
        }
    }
};

Vp8Encoder::Vp8Encoder() = default;
Vp8Encoder::~Vp8Encoder() = default;

// Only the device's presence is checked, since frames are read from memory; the stored
// configuration is forced to VP8 whatever codec the caller passed.
bool Vp8Encoder::Init(GpuDevice* device, const EncoderConfig& config) {
    if (device == nullptr) {
        return false;
    }
    config_ = config;
    config_.codec = static_cast<uint32_t>(EncoderCodec::VP8);
    initialised_ = true;
    return true;
}

bool Vp8Encoder::Configure(uint32_t width, uint32_t height) {
    // Built in a local and moved into session_ only when every step succeeds; on failure the
    // destructor releases the partial Session and session_ stays empty, so the next frame tries
    // Configure again.
    auto session = std::make_unique<Session>();
    vpx_codec_enc_cfg_t& c = session->config;
    vpx_codec_err_t result = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
    if (result != VPX_CODEC_OK) {
        Log(LogLevel::Error, "VP8: no default configuration: " + ErrorText(nullptr, result));
        return false;
    }
    c.g_w = width;
    c.g_h = height;
    c.g_timebase = {1, kTimebaseDenominator};
    c.g_threads = static_cast<unsigned>(Threads());
    // No look-ahead, so each encode call produces the output for that frame.
    c.g_lag_in_frames = 0;
    c.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    c.g_pass = VPX_RC_ONE_PASS;
    // A rateControl of 0 gives CBR and any other value VBR, the same mapping as the NVENC path.
    c.rc_end_usage = config_.rateControl == 0 ? VPX_CBR : VPX_VBR;
    c.rc_target_bitrate = config_.bitrateKbps;
    c.rc_dropframe_thresh = 0;  // never skip a frame on its own: the pacer and rate decide
    c.rc_resize_allowed = 0;
    // Undershoot and overshoot limits as percentages of the target rate.
    c.rc_undershoot_pct = 95;
    c.rc_overshoot_pct = 5;
    c.rc_buf_sz = kBufferMs;
    c.rc_buf_initial_sz = kInitialBufferMs;
    c.rc_buf_optimal_sz = kOptimalBufferMs;
    // Quantizer range on libvpx's 0 to 63 scale.
    c.rc_min_quantizer = 4;
    c.rc_max_quantizer = 56;
    c.kf_mode = VPX_KF_DISABLED;  // keyframes when asked for only
    result = vpx_codec_enc_init(&session->codec, vpx_codec_vp8_cx(), &c, 0);
    if (result != VPX_CODEC_OK) {
        Log(LogLevel::Error, "VP8: cannot open the encoder at " + std::to_string(width) + "x" +
                                 std::to_string(height) + ": " + ErrorText(nullptr, result));
        return false;
    }
    session->codecOpen = true;
    // These controls are applied to the open codec and their results are not checked.
    vpx_codec_control(&session->codec, VP8E_SET_CPUUSED, kCpuUsed);
    vpx_codec_control(&session->codec, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&session->codec, VP8E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&session->codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, kMaxIntraBitratePercent);
    vpx_codec_control(&session->codec, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    // Planes are aligned to 16 bytes; the strides libvpx picks are read back during conversion.
    if (vpx_img_alloc(&session->picture, VPX_IMG_FMT_I420, width, height, 16) == nullptr) {
        Log(LogLevel::Error, "VP8: out of memory for a " + std::to_string(width) + "x" +
                                 std::to_string(height) + " picture");
        return false;
    }
    session->pictureAllocated = true;
    session_ = std::move(session);
    Log(LogLevel::Info, "VP8: encoder configured " + std::to_string(width) + "x" +
                            std::to_string(height) + " at " + std::to_string(config_.bitrateKbps) +
                            " kbps");
    return true;
}

bool Vp8Encoder::Encode(const CapturedFrame& frame) {
    // Frames under 2×2, or with a texture smaller than the frame, are refused before any
    // conversion.
    if (!initialised_ || !frame.texture || frame.width < 2 || frame.height < 2 ||
        frame.texture->width() < frame.width || frame.texture->height() < frame.height) {
        return false;
    }
    // A pending rate updates config_ first, so a Session built later in this call uses it; a
    // running Session gets it through config_set without a restart.
    if (const int32_t kbps = TakePendingBitrate(); kbps > 0) {
        config_.bitrateKbps = static_cast<uint32_t>(kbps);
        if (session_) {
            session_->config.rc_target_bitrate = config_.bitrateKbps;
            const vpx_codec_err_t result =
                vpx_codec_enc_config_set(&session_->codec, &session_->config);
            if (result != VPX_CODEC_OK) {
                Log(LogLevel::Warn, "VP8: rate change to " + std::to_string(kbps) +
                                        " kbps refused: " + ErrorText(&session_->codec, result));
            }
        }
    }
    // No Session, or a different size, starts a new stream; the old codec is destroyed before the
    // new one is built.
    if (!session_ || session_->config.g_w != frame.width || session_->config.g_h != frame.height) {
        session_.reset();
        if (!Configure(frame.width, frame.height)) {
            return false;
        }
    }
    Session& s = *session_;
    const Texture& texture = *frame.texture;
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    if (libyuv::ARGBToI420(texture.data(), static_cast<int>(texture.rowPitch()),
                           s.picture.planes[VPX_PLANE_Y], s.picture.stride[VPX_PLANE_Y],
                           s.picture.planes[VPX_PLANE_U], s.picture.stride[VPX_PLANE_U],
                           s.picture.planes[VPX_PLANE_V], s.picture.stride[VPX_PLANE_V],
                           static_cast<int>(frame.width), static_cast<int>(frame.height)) != 0) {
        return false;
    }
    // A fresh Session's first frame is always a keyframe; a request is consumed here even when the
    // encode below fails.
    const bool keyframe = TakeKeyframeRequest() || s.firstFrame;
    s.firstFrame = false;
    // The rate control gives each frame the bits of its duration: the time since the last one.
    const int64_t pts = TicksToTimebase(frame.timestamp);
    const int64_t nominal = kTimebaseDenominator / std::max<int64_t>(1, config_.fps);
    const int64_t duration = s.lastPts >= 0 && pts > s.lastPts ? pts - s.lastPts : nominal;
    // Timestamps handed to libvpx always rise by at least 1, even when two frames share a capture
    // time or time runs backwards.
    s.lastPts = std::max(pts, s.lastPts + 1);
    const vpx_codec_err_t result =
        vpx_codec_encode(&s.codec, &s.picture, s.lastPts,
                         static_cast<unsigned long>(std::min(duration, 4 * nominal)),
                         keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    if (result != VPX_CODEC_OK) {
        Log(LogLevel::Error, "VP8: encoding failed: " + ErrorText(&s.codec, result));
        return false;
    }
    // The buffer is reused from frame to frame; clearing it keeps only this call's output.
    s.packet.clear();
    bool isKey = false;
    vpx_codec_iter_t iter = nullptr;
    // Every frame packet from this call is appended in order and other packet kinds are skipped;
    // the result counts as a keyframe if any part is flagged as one.
    while (const vpx_codec_cx_pkt_t* out = vpx_codec_get_cx_data(&s.codec, &iter)) {
        if (out->kind != VPX_CODEC_CX_FRAME_PKT) {
            continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(out->data.frame.buf);
        s.packet.insert(s.packet.end(), bytes, bytes + out->data.frame.sz);
        isKey = isKey || (out->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    // When libvpx returns no frame data nothing is emitted, but the call still reports success.
    if (!s.packet.empty()) {
        EmitPacket(s.packet.data(), s.packet.size(), frame.timestamp, isKey);
    }
    return true;
}

}  // namespace sk
