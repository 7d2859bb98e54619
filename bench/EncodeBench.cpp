// Video path benchmark: the scaler (3840x2160 to 2560x1440, next to the same scaling on one
// thread) and the NVENC encoder on the stand-in runtime, per frame, next to libx264 called
// in-process with the same settings on the same BGRA frames (converted to I420 by libyuv as
// the stand-in does), so that the ratio is what our layers (encoder API, runtime, libavcodec)
// cost on top of the codec itself. BGRA->I420 is also timed with libswscale against libyuv.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
#include <x264.h>

#include "X264Reference.h"
}

#include "capture/GpuDevice.h"
#include "capture/Scaler.h"
#include "encode/EncoderRuntime.h"
#include "encode/NvencEncoder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
    double median = 0;
    double p99 = 0;
    double mean = 0;
};

Stats Summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    Stats s;
    s.median = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    for (double v : ms) {
        s.mean += v;
    }
    s.mean /= static_cast<double>(ms.size());
    return s;
}

// Moving content: gradients, a bouncing block and scrolling stripes, different every frame.
void Paint(sk::Texture& t, int index) {
    const uint32_t w = t.width();
    const uint32_t h = t.height();
    const uint32_t bx = (static_cast<uint32_t>(index) * 13) % (w - w / 5);
    const uint32_t by = (static_cast<uint32_t>(index) * 7) % (h - h / 5);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = t.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = row + x * 4;
            const bool block = x >= bx && x < bx + w / 5 && y >= by && y < by + h / 5;
            const bool stripe = ((x + y + static_cast<uint32_t>(index) * 6) / 24) % 5 == 0;
            p[0] = block ? 40 : static_cast<uint8_t>(x * 255 / w);
            p[1] = block ? 220 : static_cast<uint8_t>(y * 255 / h);
            p[2] = stripe ? 250 : static_cast<uint8_t>((x ^ y) + index);
            p[3] = 255;
        }
    }
}

std::vector<sk::TexturePtr> MakeFrames(sk::GpuDevice& device, uint32_t w, uint32_t h, int count) {
    std::vector<sk::TexturePtr> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(device.CreateTexture(w, h));
        Paint(*frames.back(), i);
    }
    return frames;
}

// Per-frame times of two scalers over the same frames, frame by frame in turn so that both
// see the same load.
std::pair<Stats, Stats> TimeScalers(sk::GpuDevice& device, sk::Scaler& a, sk::Scaler& b,
                                    const std::vector<sk::TexturePtr>& frames, int count) {
    a.Configure(&device, 2560, 1440);
    b.Configure(&device, 2560, 1440);
    std::vector<double> msA;
    std::vector<double> msB;
    for (int i = 0; i < count; ++i) {
        const sk::Texture* frame = frames[static_cast<size_t>(i) % frames.size()].get();
        for (auto [scaler, ms] : {std::pair{&a, &msA}, std::pair{&b, &msB}}) {
            const auto start = Clock::now();
            scaler->Process(frame);
            ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    return {Summarise(msA), Summarise(msB)};
}

// What starting and joining one thread costs: the price of a thread started per frame, which
// the scaler avoids by keeping its threads.
Stats TimeThreadStarts(int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        std::thread([] {}).join();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Summarise(ms);
}

void BenchScaler(sk::GpuDevice& device) {
    const auto frames = MakeFrames(device, 3840, 2160, 4);
    constexpr int kFrames = 120;
    // Reference: the same work on the calling thread alone.
    sk::Scaler ours;
    sk::Scaler single(0);
    const auto [s, reference] = TimeScalers(device, ours, single, frames, kFrames);
    std::printf(
        "scaler 3840x2160 -> 2560x1440: median %.2f ms, p99 %.2f ms per frame "
        "(%.0f%% of a 60 fps frame budget)\n",
        s.median, s.p99, s.median / (1000.0 / 60) * 100);
    std::printf(
        "  reference on one thread: median %.2f ms; ours/reference = %.2f (below 1 is faster, "
        "%u cores)\n",
        reference.median, s.median / reference.median, std::thread::hardware_concurrency());
    const Stats start = TimeThreadStarts(kFrames);
    std::printf(
        "  starting and joining a thread: median %.3f ms, p99 %.3f ms (what a thread "
        "started for every frame would add)\n",
        start.median, start.p99);
}

struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

struct ReferenceResult {
    Stats perFrame;  // conversion + encode, per frame
    double convertMedian = 0;
    double meanMs = 0;
    double kBPerFrame = 0;
};

// libx264 in this process with the stand-in's settings: ultrafast, zerolatency, constrained
// baseline, no B pictures, one IDR, 15 Mbit/s constant bitrate with a half-second buffer, as
// many threads as cores; the BGRA frames converted by libyuv like the stand-in's.
std::optional<ReferenceResult> ReferenceX264(const std::vector<sk::TexturePtr>& frames, int count) {
    const int w = static_cast<int>(frames[0]->width());
    const int h = static_cast<int>(frames[0]->height());
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Sliced threads, as zerolatency chooses by itself.
    const sk::bench::X264Encoder encoder = sk::bench::OpenReferenceX264(w, h, threads, true);
    if (!encoder) {
        return std::nullopt;
    }
    sk::bench::X264Picture storage(w, h);
    if (!storage.allocated) {
        return std::nullopt;
    }
    x264_picture_t* picture = &storage.picture;
    ReferenceResult result;
    std::vector<double> ms;
    std::vector<double> convertMs;
    uint64_t bytes = 0;
    const auto all = Clock::now();
    for (int i = 0; i < count; ++i) {
        const sk::Texture& t = *frames[static_cast<size_t>(i) % frames.size()];
        const auto start = Clock::now();
        const uint8_t* source[1] = {t.data()};
        const int sourceStride[1] = {static_cast<int>(t.rowPitch())};
        libyuv::ARGBToI420(source[0], sourceStride[0], picture->img.plane[0],
                           picture->img.i_stride[0], picture->img.plane[1],
                           picture->img.i_stride[1], picture->img.plane[2],
                           picture->img.i_stride[2], w, h);
        convertMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        picture->i_pts = i;
        picture->i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(encoder.get(), &nals, &nalCount, picture, &out);
        if (size < 0) {
            return std::nullopt;
        }
        bytes += static_cast<uint64_t>(size);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    result.meanMs = std::chrono::duration<double, std::milli>(Clock::now() - all).count() / count;
    result.perFrame = Summarise(ms);
    result.convertMedian = Summarise(convertMs).median;
    result.kBPerFrame = bytes / 1024.0 / count;
    return result;
}

// BGRA to I420 (BT.601, limited range) on one core: libswscale as the stand-in used it
// against libyuv, on the same frames, in the same run.
void BenchConversion(const std::vector<sk::TexturePtr>& frames, int count) {
    const int w = static_cast<int>(frames[0]->width());
    const int h = static_cast<int>(frames[0]->height());
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
    uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {w, w / 2, w / 2};

    SwsContext* rawSws = sws_alloc_context();
    std::unique_ptr<SwsContext, SwsDeleter> sws(rawSws);
    av_opt_set_int(rawSws, "srcw", w, 0);
    av_opt_set_int(rawSws, "srch", h, 0);
    av_opt_set_int(rawSws, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(rawSws, "dstw", w, 0);
    av_opt_set_int(rawSws, "dsth", h, 0);
    av_opt_set_int(rawSws, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(rawSws, "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(rawSws, "threads", 1, 0);
    if (sws_init_context(rawSws, nullptr, nullptr) < 0) {
        std::printf("conversion: libswscale cannot be set up\n");
        return;
    }
    std::vector<double> swsMs, yuvMs;
    for (int i = 0; i < count; ++i) {
        const sk::Texture& t = *frames[static_cast<size_t>(i) % frames.size()];
        const uint8_t* source[1] = {t.data()};
        const int sourceStride[1] = {static_cast<int>(t.rowPitch())};
        auto start = Clock::now();
        sws_scale(sws.get(), source, sourceStride, 0, h, planes, strides);
        swsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        // libyuv's "ARGB" is B, G, R, A in memory: the capture's BGRA.
        libyuv::ARGBToI420(t.data(), static_cast<int>(t.rowPitch()), y.data(), w, u.data(), w / 2,
                           v.data(), w / 2, w, h);
        yuvMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const Stats a = Summarise(swsMs);
    const Stats b = Summarise(yuvMs);
    std::printf(
        "BGRA->I420 %dx%d on one core: libswscale median %.2f ms, libyuv median %.2f ms "
        "(libyuv/libswscale = %.2f)\n",
        w, h, a.median, b.median, b.median / a.median);
}

void BenchEncoder(sk::GpuDevice& device, uint32_t w, uint32_t h, int count) {
    const auto frames = MakeFrames(device, w, h, 30);
    BenchConversion(frames, count);
    sk::NvencEncoder encoder;
    sk::EncoderConfig config;
    config.bitrateKbps = 15000;
    if (!encoder.Init(&device, config)) {
        std::printf("encoder %ux%u: NVENC runtime not available\n", w, h);
        return;
    }
    uint64_t bytes = 0;
    encoder.SetPacketCallback([&](const sk::EncodedPacket& p) { bytes += p.size; });
    std::vector<double> ms;
    const auto all = Clock::now();
    for (int i = 0; i < count; ++i) {
        sk::CapturedFrame frame;
        frame.texture = frames[static_cast<size_t>(i) % frames.size()];
        frame.width = w;
        frame.height = h;
        frame.timestamp = i;
        const auto start = Clock::now();
        encoder.Encode(frame);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double oursTotal =
        std::chrono::duration<double, std::milli>(Clock::now() - all).count() / count;
    const Stats s = Summarise(ms);
    std::printf(
        "encoder %ux%u H.264 (NvencEncoder + stand-in): median %.2f ms, p99 %.2f ms, "
        "mean %.2f ms per frame, %.1f kB/frame\n",
        w, h, s.median, s.p99, oursTotal, bytes / 1024.0 / count);
    const auto reference = ReferenceX264(frames, count);
    if (!reference) {
        std::printf("  reference libx264 in-process: cannot be set up\n");
        return;
    }
    std::printf(
        "  reference libx264 in-process (libyuv + x264_encoder_encode, same settings): "
        "median %.2f ms (conversion %.2f ms), p99 %.2f ms, mean %.2f ms, %.1f kB/frame\n"
        "  ours/reference median = %.2f, mean = %.2f (the cost of our layers; 1 is none)\n",
        reference->perFrame.median, reference->convertMedian, reference->perFrame.p99,
        reference->meanMs, reference->kBPerFrame, s.median / reference->perFrame.median,
        oursTotal / reference->meanMs);
}

}  // namespace

int main() {
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    BenchScaler(device);
    BenchEncoder(device, 1280, 720, 240);
    BenchEncoder(device, 1920, 1080, 180);
    return 0;
}
