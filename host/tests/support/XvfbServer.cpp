#include "support/XvfbServer.h"

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

// The process id an X server wrote into the display's lock file; -1 when unreadable.
pid_t LockHolder(int number) {
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = -1;
    lock >> pid;
    return lock ? static_cast<pid_t>(pid) : -1;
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
        // -noreset: by default the server resets whenever its last client leaves, and a
        // client connecting at that moment (a window manager, a program under test that
        // probes the display and reconnects) is turned away.
        server_ = ChildProcess(
            {"Xvfb", display_, "-screen", "0", screen, "-nolisten", "tcp", "+extension",
             "Composite", "+extension", "DAMAGE", "+extension", "RANDR", "-ac", "-noreset"},
            quiet);
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        // The display is ours only when the lock file names our server: another test program
        // may have started one on the same number a moment earlier.
        const bool up = WaitUntil(
            [&] {
                return (std::filesystem::exists(socket) && LockHolder(number) == server_.pid()) ||
                       !server_.running();
            },
            kStartTimeout);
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
            const auto exitCode = windowManager_.Wait(std::chrono::milliseconds(0));
            error_ = "openbox did not start on " + display_ +
                     (exitCode ? " (exit code " + std::to_string(*exitCode) + ")" : "");
        }
    }
}

XvfbServer::~XvfbServer() {
    windowManager_.Stop();
    server_.Stop();
}

}  // namespace sk::test
