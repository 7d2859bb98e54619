/*
 * Helpers for the encoder tests: they build BGRA pictures that change with a frame index, collect
 * what a test prints, strip log prefixes, split Annex B streams into NAL units, decode encoded
 * streams with libavcodec and score the results by PSNR. StreamDecoder keeps its libav objects
 * behind Impl; FeedStream cuts raw bytes into access units with a libavcodec parser, hands each to
 * Feed and ends with Drain. Feed converts every frame the decoder releases to tightly packed BGRA
 * and appends it to pictures(), so results accumulate across calls.
 */
#include "EncodeTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace sk::test {

// For 1280x720 and index 2: the square is 213 px (width/6, at least 8) at x = 14 mod 1067 = 14, y
// = 6; dark bars cover x where (x + 10)/16 is a multiple of 8, 16 px wide every 128 px, drawn over
// the square. The max(1, …) guards keep every divisor and modulus non-zero, e.g. width 1 or width
// equal to the square.
TexturePtr MakeMovingPicture(GpuDevice& device, uint32_t width, uint32_t height, int index) {
    TexturePtr texture = device.CreateTexture(width, height);
    const uint32_t square = std::max<uint32_t>(8, width / 6);
    const uint32_t squareX =
        (static_cast<uint32_t>(index) * 7) % std::max<uint32_t>(1, width - square);
    const uint32_t squareY =
        (static_cast<uint32_t>(index) * 3) % std::max<uint32_t>(1, height - square);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = texture->row(y);
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = row + x * 4;
            p[0] = static_cast<uint8_t>((x * 255) / std::max<uint32_t>(1, width - 1));
            p[1] = static_cast<uint8_t>((y * 255) / std::max<uint32_t>(1, height - 1));
            p[2] = static_cast<uint8_t>((x + y + static_cast<uint32_t>(index) * 4) & 0xff);
            p[3] = 255;
            if (x >= squareX && x < squareX + square && y >= squareY && y < squareY + square) {
                p[0] = 30;
                p[1] = 200;
                p[2] = 240;
            }
            if (((x + static_cast<uint32_t>(index) * 5) / 16) % 8 == 0) {
                p[0] = p[1] = p[2] = 16;
            }
        }
    }
    return texture;
}

LogCapture::LogCapture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
}

// Ends the capture if Text was never called, so the streams return to normal when the holder goes.
LogCapture::~LogCapture() {
    Text();
}

// Only the first call stops capturing; the text is all of standard output followed by all of
// standard error, not interleaved, and later calls return the same stored string.
const std::string& LogCapture::Text() {
    if (active_) {
        active_ = false;
        text_ = testing::internal::GetCapturedStdout();
        text_ += testing::internal::GetCapturedStderr();
    }
    return text_;
}

// Each line starting with '[' loses everything through its first ']', other lines are kept whole.
// Every line ends in a newline, so "a\nb" becomes "a\nb\n", while a trailing newline adds no empty
// line.
std::string WithoutTimestamps(const std::string& text) {
    std::string stripped;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        stripped += (line.rfind("[", 0) == 0 ? line.substr(line.find(']') + 1) : line) + "\n";
        at = end + 1;
    }
    return stripped;
}

int CountOf(const std::string& text, const std::string& needle) {
    int count = 0;
    // Resuming one past each match counts overlapping occurrences: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Finds each 00 00 01 start code whose header byte lies inside the buffer; a zero just before it
// marks a four-byte code. For 00 00 00 01 40 with hevc, the match is at i = 1, longStartCode is
// true, offset is 4 and type is (0x40 >> 1) & 0x3f = 32; H.264 takes the low five bits instead.
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size, bool hevc) {
    std::vector<NalUnit> units;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            NalUnit unit;
            unit.longStartCode = i > 0 && data[i - 1] == 0;
            unit.offset = i + 3;
            unit.type = hevc ? (data[i + 3] >> 1) & 0x3f : data[i + 3] & 0x1f;
            units.push_back(unit);
            i += 2;
        }
    }
    return units;
}

struct StreamDecoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;

    ~Impl() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

StreamDecoder::StreamDecoder(Codec codec) : impl_(std::make_unique<Impl>()) {
    const AVCodecID id = codec == Codec::H264   ? AV_CODEC_ID_H264
                         : codec == Codec::HEVC ? AV_CODEC_ID_HEVC
                         : codec == Codec::VP8  ? AV_CODEC_ID_VP8
                                                : AV_CODEC_ID_AV1;
    const AVCodec* decoder = avcodec_find_decoder(id);
    impl_->context = avcodec_alloc_context3(decoder);
    impl_->context->thread_count = 1;
    avcodec_open2(impl_->context, decoder, nullptr);
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

StreamDecoder::~StreamDecoder() = default;

// A null data pointer sends the flush packet; AVERROR_EOF counts as success, so flushing an
// already flushed decoder is not an error. Returns false only when the packet is rejected;
// otherwise every frame now ready is converted at the same size with point sampling and appended.
bool StreamDecoder::Feed(const uint8_t* data, size_t size) {
    Impl& m = *impl_;
    if (data != nullptr) {
        av_new_packet(m.packet, static_cast<int>(size));
        std::copy(data, data + size, m.packet->data);
    }
    const int sent = avcodec_send_packet(m.context, data != nullptr ? m.packet : nullptr);
    av_packet_unref(m.packet);
    if (sent < 0 && sent != AVERROR_EOF) {
        return false;
    }
    while (avcodec_receive_frame(m.context, m.frame) == 0) {
        Picture picture;
        picture.width = m.frame->width;
        picture.height = m.frame->height;
        picture.bgra.resize(static_cast<size_t>(picture.width) * picture.height * 4);
        m.scaler = sws_getCachedContext(
            m.scaler, picture.width, picture.height, static_cast<AVPixelFormat>(m.frame->format),
            picture.width, picture.height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        // libswscale writes whole SIMD blocks: convert into padded rows, keep them tight.
        const int pitch = (picture.width * 4 + 63) / 64 * 64;
        std::vector<uint8_t> padded(static_cast<size_t>(pitch) * picture.height + 64);
        uint8_t* planes[1] = {padded.data()};
        int pitches[1] = {pitch};
        sws_scale(m.scaler, m.frame->data, m.frame->linesize, 0, picture.height, planes, pitches);
        for (int y = 0; y < picture.height; ++y) {
            std::copy_n(padded.data() + static_cast<size_t>(y) * pitch, picture.width * 4,
                        picture.bgra.data() + static_cast<size_t>(y) * picture.width * 4);
        }
        pictures_.push_back(std::move(picture));
        av_frame_unref(m.frame);
    }
    return true;
}

// Stops feeding at the first failing unit but still flushes and closes the parser and drains the
// decoder; an empty vector decodes nothing and returns true.
bool StreamDecoder::FeedStream(const std::vector<uint8_t>& bytes) {
    // The parser splits a raw stream into access units, as a player reading a file does.
    AVCodecParserContext* parser = av_parser_init(impl_->context->codec_id);
    const uint8_t* at = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (ok && left > 0) {
        uint8_t* unit = nullptr;
        int unitSize = 0;
        const int used =
            av_parser_parse2(parser, impl_->context, &unit, &unitSize, at, static_cast<int>(left),
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        at += used;
        left -= static_cast<size_t>(used);
        if (unitSize > 0) {
            ok = Feed(unit, static_cast<size_t>(unitSize));
        }
    }
    uint8_t* unit = nullptr;
    int unitSize = 0;
    av_parser_parse2(parser, impl_->context, &unit, &unitSize, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (ok && unitSize > 0) {
        ok = Feed(unit, static_cast<size_t>(unitSize));
    }
    av_parser_close(parser);
    Drain();
    return ok;
}

void StreamDecoder::Drain() {
    Feed(nullptr, 0);
}

// Compares bytes 0 to 2 of each pixel and skips byte 3; the texture must have at least the
// picture's rows and row length. An error of 1 on every sample gives MSE 1 and 10·log10(65025) ≈
// 48.1 dB; identical pictures return 99, and an empty picture returns 0.
double Psnr(const StreamDecoder::Picture& decoded, const Texture& original) {
    double squaredError = 0;
    size_t samples = 0;
    for (int y = 0; y < decoded.height; ++y) {
        const uint8_t* a = decoded.bgra.data() + static_cast<size_t>(y) * decoded.width * 4;
        const uint8_t* b = original.row(static_cast<uint32_t>(y));
        for (int x = 0; x < decoded.width * 4; ++x) {
            if (x % 4 == 3) {
                continue;
            }
            const double d = static_cast<double>(a[x]) - b[x];
            squaredError += d * d;
            ++samples;
        }
    }
    if (samples == 0) {
        return 0;
    }
    const double mse = squaredError / static_cast<double>(samples);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace sk::test
