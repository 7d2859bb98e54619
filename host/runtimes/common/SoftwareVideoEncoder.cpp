#include "common/SoftwareVideoEncoder.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace sk::runtime {
namespace {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct DictionaryDeleter {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// The caller's pixels are only borrowed: a buffer reference that frees nothing lets libavcodec
// take them without copying.
void FreeNothing(void*, uint8_t*) {}

// One encoder thread per core, at most four (measured on 2 cores with the game and the capture
// running: docs/performance.md). libx264 splits each picture into slices across them: frame
// threads would hold every picture back by a frame per extra thread.
constexpr unsigned kMaxWorkerThreads = 4;

int WorkerThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, kMaxWorkerThreads));
}

const char* EncoderName(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::HEVC:
            return "libx265";
        case VideoCodec::AV1:
            return "libaom-av1";
        case VideoCodec::H264:
            break;
    }
    return "libx264";
}

void SetCodecOptions(VideoCodec codec, AVDictionary** options) {
    switch (codec) {
        case VideoCodec::H264:
            // Constrained baseline (what browsers are offered as 42e01f), no B pictures, one
            // IDR at the start and then only the ones asked for, SPS/PPS before each.
            av_dict_set(options, "preset", "ultrafast", 0);
            av_dict_set(options, "tune", "zerolatency", 0);
            av_dict_set(options, "profile", "baseline", 0);
            av_dict_set(options, "forced-idr", "1", 0);
            av_dict_set(options, "x264-params",
                        "keyint=infinite:min-keyint=1:scenecut=0:bframes=0:repeat-headers=1:"
                        "annexb=1:aud=0",
                        0);
            break;
        case VideoCodec::HEVC:
            av_dict_set(options, "preset", "ultrafast", 0);
            av_dict_set(options, "tune", "zerolatency", 0);
            av_dict_set(options, "forced-idr", "1", 0);
            av_dict_set(options, "x265-params",
                        "keyint=-1:open-gop=0:scenecut=0:bframes=0:repeat-headers=1:annexb=1:log-"
                        "level=error:"
                        "frame-threads=1",  // more frame threads delay the output
                        0);
            break;
        case VideoCodec::AV1:
            av_dict_set(options, "usage", "realtime", 0);
            av_dict_set(options, "cpu-used", "8", 0);
            av_dict_set(options, "lag-in-frames", "0", 0);
            av_dict_set(options, "row-mt", "1", 0);
            break;
    }
}

// The caller's BGRA or NV12 picture into the encoder's I420 frame, on the calling thread.
bool ConvertToI420(PixelLayout layout, const AVFrame& from, AVFrame& to) {
    if (layout == PixelLayout::Nv12) {
        return libyuv::NV12ToI420(from.data[0], from.linesize[0], from.data[1], from.linesize[1],
                                  to.data[0], to.linesize[0], to.data[1], to.linesize[1],
                                  to.data[2], to.linesize[2], to.width, to.height) == 0;
    }
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    return libyuv::ARGBToI420(from.data[0], from.linesize[0], to.data[0], to.linesize[0],
                              to.data[1], to.linesize[1], to.data[2], to.linesize[2], to.width,
                              to.height) == 0;
}

// Constant bitrate keeps a short buffer (half a second), variable bitrate a second, unless the
// caller gives one.
int BufferSize(const EncoderSettings& settings, uint32_t maxBitrate, uint32_t bufferSize) {
    if (bufferSize != 0) {
        return static_cast<int>(bufferSize);
    }
    return static_cast<int>(settings.constantBitrate ? maxBitrate / 2 : maxBitrate);
}

}  // namespace

struct SoftwareVideoEncoder::Impl {
    EncoderSettings settings;
    CodecContextPtr context;
    FramePtr yuv;    // converted picture (I420), owned here and reused; null: no conversion
    FramePtr input;  // borrowed caller pixels
    PacketPtr packet;
    int64_t pictureNumber = 0;
};

std::unique_ptr<SoftwareVideoEncoder> SoftwareVideoEncoder::Create(const EncoderSettings& settings,
                                                                   std::string* error) {
    // The encoders' own chatter (statistics at close) would interleave with the host's log.
    static std::once_flag quietLibraries;
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_ERROR); });
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    const AVCodec* codec = avcodec_find_encoder_by_name(EncoderName(settings.codec));
    if (codec == nullptr) {
        *error = std::string(EncoderName(settings.codec)) + " is not available";
        return nullptr;
    }
    impl->context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = impl->context.get();
    c->width = static_cast<int>(settings.width);
    c->height = static_cast<int>(settings.height);
    const bool nv12Direct =
        settings.input == PixelLayout::Nv12 && settings.codec == VideoCodec::H264;
    c->pix_fmt = nv12Direct ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, static_cast<int>(settings.fps == 0 ? 60 : settings.fps)};
    c->framerate = AVRational{static_cast<int>(settings.fps == 0 ? 60 : settings.fps), 1};
    c->max_b_frames = 0;
    c->gop_size = settings.codec == VideoCodec::AV1 ? 1 << 30 : -1;
    c->thread_count = WorkerThreads();
    // Slices, never frames: libavcodec's default (either) makes libx264 use frame threads.
    c->thread_type = FF_THREAD_SLICE;
    c->bit_rate = settings.bitrate;
    c->rc_max_rate = settings.maxBitrate;
    c->rc_buffer_size = BufferSize(settings, settings.maxBitrate, settings.bufferSize);
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;

    AVDictionary* rawOptions = nullptr;
    SetCodecOptions(settings.codec, &rawOptions);
    std::unique_ptr<AVDictionary, DictionaryDeleter> options;
    const int opened = avcodec_open2(c, codec, &rawOptions);
    options.reset(rawOptions);
    if (opened < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(opened, text, sizeof text);
        *error = std::string("cannot open ") + EncoderName(settings.codec) + ": " + text;
        return nullptr;
    }

    impl->packet.reset(av_packet_alloc());
    impl->input.reset(av_frame_alloc());
    if (!nv12Direct) {
        impl->yuv.reset(av_frame_alloc());
        impl->yuv->format = c->pix_fmt;
        impl->yuv->width = c->width;
        impl->yuv->height = c->height;
        if (av_frame_get_buffer(impl->yuv.get(), 0) < 0) {
            *error = "out of memory";
            return nullptr;
        }
        // Converted by libyuv in Encode (BT.601, limited range, as the stream is tagged).
    }
    return std::unique_ptr<SoftwareVideoEncoder>(new SoftwareVideoEncoder(std::move(impl)));
}

SoftwareVideoEncoder::SoftwareVideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SoftwareVideoEncoder::~SoftwareVideoEncoder() = default;

// libx264 compares these with its running settings before each picture and reconfigures its
// rate control in place when they differ.
void SoftwareVideoEncoder::SetBitrate(uint32_t bitrate, uint32_t maxBitrate, uint32_t bufferSize) {
    AVCodecContext* c = impl_->context.get();
    c->bit_rate = bitrate;
    c->rc_max_rate = maxBitrate;
    c->rc_buffer_size = BufferSize(impl_->settings, maxBitrate, bufferSize);
}

SoftwareVideoEncoder::Result SoftwareVideoEncoder::Encode(const Picture& picture, int64_t timestamp,
                                                          bool forceIdr) {
    Impl& m = *impl_;
    AVCodecContext* c = m.context.get();
    AVFrame* input = m.input.get();
    av_frame_unref(input);
    input->width = c->width;
    input->height = c->height;
    input->format = m.settings.input == PixelLayout::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
    const int planes = m.settings.input == PixelLayout::Nv12 ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
        const size_t rows = p == 0 ? c->height : (c->height + 1) / 2;
        input->data[p] = const_cast<uint8_t*>(picture.planes[p]);
        input->linesize[p] = static_cast<int>(picture.pitches[p]);
        input->buf[p] = av_buffer_create(input->data[p], picture.pitches[p] * rows, FreeNothing,
                                         nullptr, AV_BUFFER_FLAG_READONLY);
        if (input->buf[p] == nullptr) {
            return Result::Failed;
        }
    }

    AVFrame* toEncode = input;
    if (m.yuv) {
        AVFrame* yuv = m.yuv.get();
        if (av_frame_make_writable(yuv) < 0 || !ConvertToI420(m.settings.input, *input, *yuv)) {
            return Result::Failed;
        }
        toEncode = yuv;
    }
    toEncode->pts = m.pictureNumber++;
    toEncode->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    toEncode->key_frame = forceIdr ? 1 : 0;
    const int sent = avcodec_send_frame(c, toEncode);
    av_frame_unref(input);
    if (sent < 0) {
        return Result::Failed;
    }
    const int received = avcodec_receive_packet(c, m.packet.get());
    if (received == AVERROR(EAGAIN)) {
        return Result::NeedMoreInput;
    }
    if (received < 0) {
        return Result::Failed;
    }
    packet_.clear();
    if (m.settings.codec == VideoCodec::AV1) {
        packet_.assign(m.packet->data, m.packet->data + m.packet->size);
    } else {
        AppendWithLongStartCodes(m.packet->data, static_cast<size_t>(m.packet->size), packet_);
    }
    keyframe_ = (m.packet->flags & AV_PKT_FLAG_KEY) != 0;
    timestamp_ = timestamp;
    av_packet_unref(m.packet.get());
    return Result::Packet;
}

void AppendWithLongStartCodes(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.reserve(out.size() + size + 64);
    size_t copiedUpTo = 0;
    for (size_t i = 0; i + 2 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        // Inside a NAL unit emulation prevention rules out 00 00 01, so this is a start code.
        const bool longAlready = i > 0 && data[i - 1] == 0;
        if (!longAlready) {
            out.insert(out.end(), data + copiedUpTo, data + i);
            out.push_back(0);
            copiedUpTo = i;
        }
        i += 2;
    }
    out.insert(out.end(), data + copiedUpTo, data + size);
}

}  // namespace sk::runtime
