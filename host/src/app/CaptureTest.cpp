/*
 * Runs the capture test: it makes a GPU device, starts capture, saves the first delivered frame as
 * a PNG and waits up to 3 s for it. It returns 1 when the device, the capture setup or the start
 * fails, and 2 when no frame came in time. It returns 0 once a frame was taken, even if saving it
 * failed, which is only logged.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "app/Modes.h"
#include "capture/GpuDevice.h"
#include "capture/ImageDump.h"
#include "capture/WgcCapture.h"
#include "log/Log.h"

namespace sk {
namespace {

// How long the test waits for its frame: 60 checks, 50 ms apart.
constexpr int kFrameChecks = 60;
constexpr auto kFrameCheckPause = std::chrono::milliseconds(50);

}  // namespace

int RunCaptureTest(const std::string& pngPath) {
    GpuDevicePtr device = CreateGpuDevice(true);
    if (!device) {
        return 1;
    }
    std::atomic<bool> frameTaken{false};
    {
        WgcCapture capture;
        if (!capture.Initialize(device.get())) {
            return 1;
        }
        const bool started = capture.Start([&](const CapturedFrame& frame) {
            // exchange lets only the first callback save a frame; every later frame returns at
            // once.
            if (frameTaken.exchange(true)) {
                return;
            }
            if (SaveTextureAsPng(device.get(), frame.texture.get(), pngPath)) {
                Log(LogLevel::Info, "capture-test: frame saved (" + std::to_string(frame.width) +
                                        "x" + std::to_string(frame.height) + ")");
            } else {
                Log(LogLevel::Error, "capture-test: failed to save PNG");
            }
        });
        if (!started) {
            return 1;
        }
        // The loop ends as soon as the callback has taken a frame, so the 3 s is an upper bound.
        for (int check = 0; check < kFrameChecks && !frameTaken.load(); ++check) {
            std::this_thread::sleep_for(kFrameCheckPause);
        }
        capture.Stop();
    }
    device.reset();
    return frameTaken.load() ? 0 : 2;
}

}  // namespace sk
