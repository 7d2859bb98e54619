// Encoder threading on this machine: libx264 (ultrafast, zerolatency, 15 Mbit/s) encoding the
// busy demo game at 1920x1080 as our capture delivers it, with sliced threads and with frame
// threads, 1 to 4 threads each. The game, its X server and the capture run all the time, as
// in serve mode, so the encoder competes with them for the cores. Per setting: frames encoded
// per second, latency from capture to the encoded picture (median and p99; frame threads hold
// pictures back), and this process's CPU (capture and encoding) in cores.
//
//   encode_threads_bench [seconds per setting]   (default 4; SK_BIN_DIR names the bin folder)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <x264.h>

#include "X264Reference.h"
}

#include "capture/GpuDeviceSelection.h"
#include "capture/WgcCapture.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/XvfbServer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Percentile(std::vector<double> values, int p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(p) / 100)];
}

// The newest captured frame, waiting for the encoder (an older one is dropped, as in serve
// mode's encode stage).
class Latest {
  public:
    void Put(const sk::CapturedFrame& frame, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        frame_ = frame;
        at_ = at;
        ready_.notify_one();
    }
    std::optional<std::pair<sk::CapturedFrame, Clock::time_point>> Take(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, until, [&] { return frame_.texture != nullptr; })) {
            return std::nullopt;
        }
        auto taken = std::make_pair(std::move(frame_), at_);
        frame_ = {};
        return taken;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    sk::CapturedFrame frame_;
    Clock::time_point at_;
};

struct Result {
    double fps = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double cores = 0;
};

std::optional<Result> Measure(Latest& latest, bool sliced, int threads, double seconds) {
    const int w = 1920;
    const int h = 1080;
    const sk::bench::X264Encoder encoder = sk::bench::OpenReferenceX264(w, h, threads, sliced);
    if (!encoder) {
        return std::nullopt;
    }
    sk::bench::X264Picture storage(w, h);
    if (!storage.allocated) {
        return std::nullopt;
    }
    x264_picture_t& picture = storage.picture;
    std::map<int64_t, Clock::time_point> captured;  // by picture number
    std::vector<double> latencies;
    const auto collect = [&](int size, const x264_picture_t& out) {
        if (size > 0) {
            const auto it = captured.find(out.i_pts);
            if (it != captured.end()) {
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
                captured.erase(it);
            }
        }
    };
    // A second of warm-up (threads, rate control), then the measured span.
    const auto warmEnd = Clock::now() + std::chrono::seconds(1);
    const auto end = warmEnd + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    double cpuStart = 0;
    bool measuring = false;
    int64_t number = 0;
    while (Clock::now() < end) {
        auto next = latest.Take(end);
        if (!next) {
            break;
        }
        if (!measuring && Clock::now() >= warmEnd) {
            measuring = true;
            cpuStart = ProcessCpuSeconds();
            latencies.clear();
            captured.clear();
        }
        const sk::Texture& t = *next->first.texture;
        if (t.width() < static_cast<uint32_t>(w) || t.height() < static_cast<uint32_t>(h)) {
            continue;
        }
        libyuv::ARGBToI420(t.data(), static_cast<int>(t.rowPitch()), picture.img.plane[0],
                           picture.img.i_stride[0], picture.img.plane[1], picture.img.i_stride[1],
                           picture.img.plane[2], picture.img.i_stride[2], w, h);
        next.reset();  // the capture's buffer goes back before the encoder works
        picture.i_pts = number;
        picture.i_type = number == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        if (measuring) {
            captured[number] = Clock::now();
        }
        ++number;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t out;
        collect(x264_encoder_encode(encoder.get(), &nals, &nalCount, &picture, &out), out);
    }
    const double cores = (ProcessCpuSeconds() - cpuStart) / seconds;
    x264_picture_clean(&picture);
    Result result;
    result.fps = static_cast<double>(latencies.size()) / seconds;
    result.medianMs = Percentile(latencies, 50);
    result.p99Ms = Percentile(latencies, 99);
    result.cores = cores;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    sk::test::XvfbServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "encode_threads_bench: %s\n", server.error().c_str());
        return 1;
    }
    sk::test::ScopedEnv display("DISPLAY", server.display());
    sk::test::ChildProcess::Options quiet;
    quiet.environment = {"DISPLAY=" + server.display()};
    const std::string title = "Threads Bench " + std::to_string(getpid());
    sk::test::ChildProcess game({sk::test::BuiltProgram("skylark-demo-game"), "--busy", "--size",
                                 "1920x1080", "--tone", "0", "--title", title},
                                quiet);
    const sk::GpuDevicePtr device = sk::CreateGpuDeviceFrom({}, true);
    sk::WgcCapture capture;
    capture.SetTarget(title);
    if (!capture.Initialize(device.get()) ||
        !sk::test::WaitUntil([&] { return capture.TargetWindowExists(); },
                             std::chrono::seconds(20))) {
        std::fprintf(stderr, "encode_threads_bench: the demo game did not appear\n");
        return 1;
    }
    Latest latest;
    if (!capture.Start([&](const sk::CapturedFrame& frame) { latest.Put(frame, Clock::now()); })) {
        return 1;
    }
    std::printf(
        "libx264 ultrafast/zerolatency 15 Mbit/s on the busy demo game at 1920x1080, captured "
        "live (game, X server and capture running), %u cores, %.0f s per setting:\n",
        std::thread::hardware_concurrency(), seconds);
    std::printf("%-8s %7s %8s %10s %9s %11s\n", "threads", "kind", "fps", "median ms", "p99 ms",
                "CPU cores");
    for (const bool sliced : {true, false}) {
        for (int threads = 1; threads <= 4; ++threads) {
            if (!sliced && threads == 1) {
                continue;  // one thread is the same either way
            }
            const auto r = Measure(latest, sliced, threads, seconds);
            if (!r) {
                std::printf("%-8d %7s   cannot be set up\n", threads, sliced ? "sliced" : "frame");
                continue;
            }
            std::printf("%-8d %7s %8.1f %10.1f %9.1f %11.2f\n", threads,
                        threads == 1 ? "-" : (sliced ? "sliced" : "frame"), r->fps, r->medianMs,
                        r->p99Ms, r->cores);
        }
    }
    capture.Stop();
    return 0;
}
