#include "support/XvfbServer.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace sk::test {
namespace {

// Display numbers are claimed by a lock file; start high to stay clear of real desktops.
constexpr int kFirstDisplay = 60;
constexpr int kLastDisplay = 400;
constexpr auto kStartTimeout = std::chrono::seconds(10);

bool DisplayLooksFree(int number) {
    const std::string n = std::to_string(number);
    return !std::filesystem::exists("/tmp/.X" + n + "-lock") &&
           !std::filesystem::exists("/tmp/.X11-unix/X" + n);
}

}  // namespace

XvfbServer::XvfbServer(const Options& options) {
    // Spread parallel test programs over the range so that they rarely race for one number.
    const int span = kLastDisplay - kFirstDisplay;
    const int offset = static_cast<int>(getpid() % span);
    for (int attempt = 0; attempt < span && !ok_; ++attempt) {
        const int number = kFirstDisplay + (offset + attempt) % span;
        if (!DisplayLooksFree(number)) {
            continue;
        }
        display_ = ":" + std::to_string(number);
        const std::string screen =
            std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        ChildProcess::Options quiet;
        quiet.stdoutPath = "/dev/null";
        quiet.stderrPath = "/dev/null";
        server_ = ChildProcess({"Xvfb", display_, "-screen", "0", screen, "-nolisten", "tcp",
                                "+extension", "Composite", "+extension", "DAMAGE", "+extension",
                                "RANDR", "-ac"},
                               quiet);
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const bool up = WaitUntil(
            [&] { return std::filesystem::exists(socket) || !server_.running(); }, kStartTimeout);
        if (up && server_.running()) {
            ok_ = true;
        } else {
            server_.Stop();  // lost a race for this number, or Xvfb is missing
            error_ = "Xvfb did not start on " + display_;
        }
    }
    if (ok_ && options.windowManager) {
        ChildProcess::Options wm;
        wm.environment = {"DISPLAY=" + display_};
        wm.stdoutPath = "/dev/null";
        wm.stderrPath = "/dev/null";
        windowManager_ = ChildProcess({"openbox", "--sm-disable"}, wm);
        // openbox announces itself through _NET_SUPPORTING_WM_CHECK; give it a moment (on a
        // busy machine with parallel test programs, several seconds).
        const bool announced = WaitUntil(
            [&] {
                return !windowManager_.running() ||
                       RunAndCapture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                                     std::chrono::seconds(5), {"DISPLAY=" + display_})
                               .output.find("window id") != std::string::npos;
            },
            std::chrono::seconds(30));
        if (!announced || !windowManager_.running()) {
            ok_ = false;
            error_ = "openbox did not start on " + display_;
        }
    }
}

XvfbServer::~XvfbServer() {
    windowManager_.Stop();
    server_.Stop();
}

}  // namespace sk::test
