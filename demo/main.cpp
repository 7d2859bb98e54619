// skylark-demo-game: a stand-in game for trying Skylark out and for its end-to-end tests.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "demo/DemoOptions.h"
#include "demo/linux/PadWatcher.h"
#include "demo/pulse/TonePlayer.h"
#include "demo/x11/DemoWindow.h"
#include "log/Log.h"

namespace {

// Cleared by the signal handler. The frame loop tests it once per frame, so a stop takes effect
// after the current frame.
std::atomic<bool> g_running{true};

void OnStopSignal(int) {
    g_running.store(false);
}

int64_t MillisecondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = sk::demo::ParseDemoOptions({argv + 1, argv + argc}, error);
    // Bad options exit with 2 after the usage text, and --help exits with 0.
    if (!options) {
        std::fprintf(stderr, "skylark-demo-game: %s\n%s", error.c_str(),
                     sk::demo::DemoUsage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(sk::demo::DemoUsage().c_str(), stdout);
        return 0;
    }
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);

    auto window = sk::demo::DemoWindow::Open(*options);
    // Open logs its own reason on failure. A missing window or an unwritable frame log exits with
    // 1.
    if (!window) {
        return 1;
    }
    std::ofstream frameLog;
    if (!options->frameLogPath.empty()) {
        // Opened for appending. Each frame adds its counter and wall-clock milliseconds, flushed
        // at once so that a reader can follow the log while the game runs.
        frameLog.open(options->frameLogPath, std::ios::app);
        if (!frameLog) {
            sk::Log(sk::LogLevel::Error, "Demo: cannot write " + options->frameLogPath);
            return 1;
        }
    }
    sk::demo::TonePlayer tone(options->toneHz, options->title);
    sk::demo::PadWatcher pad;
    sk::Log(sk::LogLevel::Info, "Demo: \"" + options->title + "\" running at " +
                                    std::to_string(options->width) + "x" +
                                    std::to_string(options->height));

    // Frames on an absolute schedule: a late frame does not push every later one back.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / options->fps);
    auto next = std::chrono::steady_clock::now();
    uint32_t counter = 0;
    while (g_running && window->HandleEvents()) {
        window->Draw(counter, pad.Poll());
        if (frameLog.is_open()) {
            frameLog << counter << ' ' << MillisecondsSinceEpoch() << '\n' << std::flush;
        }
        ++counter;
        next += period;
        const auto now = std::chrono::steady_clock::now();
        // Example at 60 fps, period about 16.7 ms: a delay shorter than one period is made up by
        // sleeping less afterwards. If a stall leaves next more than one period in the past, the
        // schedule restarts from now.
        if (next < now - period) {
            next = now;  // fell far behind (the machine was busy): do not rush to catch up
        }
        std::this_thread::sleep_until(next);
    }
    sk::Log(sk::LogLevel::Info, "Demo: stopped");
    return 0;
}
