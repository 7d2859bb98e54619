// Video path benchmark: the scaler (3840x2160 to 2560x1440, next to the same scaling on one
// thread) and the NVENC encoder on the stand-in runtime, per frame, next to a reference run of
// GStreamer's x264enc (ultrafast, zerolatency) fed the same BGRA frames through videoconvert.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Time per frame of GStreamer's x264enc fed the same frames through videoconvert (pipeline
// start-up included, spread over the frames).
double ReferenceMsPerFrame(const std::vector<sk::TexturePtr>& frames, int count) {
    const uint32_t w = frames[0]->width();
    const uint32_t h = frames[0]->height();
    const std::string command =
        "gst-launch-1.0 -q fdsrc fd=0 blocksize=" + std::to_string(size_t{w} * h * 4) +
        " ! rawvideoparse width=" + std::to_string(w) + " height=" + std::to_string(h) +
        " format=bgra framerate=60/1 ! videoconvert ! x264enc tune=zerolatency "
        "speed-preset=ultrafast ! fakesink";
    const auto start = Clock::now();
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const sk::Texture& t = *frames[static_cast<size_t>(i) % frames.size()];
        for (uint32_t y = 0; y < h; ++y) {
            std::fwrite(t.row(y), 1, size_t{w} * 4, pipe);
        }
    }
    const int status = pclose(pipe);
    if (status != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

void BenchEncoder(sk::GpuDevice& device, uint32_t w, uint32_t h, int count) {
    const auto frames = MakeFrames(device, w, h, 30);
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
    const double reference = ReferenceMsPerFrame(frames, count);
    std::printf(
        "encoder %ux%u H.264 (NvencEncoder + stand-in): median %.2f ms, p99 %.2f ms, "
        "mean %.2f ms per frame, %.1f kB/frame\n",
        w, h, s.median, s.p99, oursTotal, bytes / 1024.0 / count);
    if (reference > 0) {
        std::printf(
            "  reference gst x264enc ultrafast zerolatency: %.2f ms per frame; "
            "ours/reference = %.2f (below 1 is faster)\n",
            reference, oursTotal / reference);
    } else {
        std::printf("  reference gst-launch-1.0 x264enc not available\n");
    }
}

}  // namespace

int main() {
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    BenchScaler(device);
    BenchEncoder(device, 1280, 720, 240);
    BenchEncoder(device, 1920, 1080, 180);
    return 0;
}
