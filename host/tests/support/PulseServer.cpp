/*
 * Starts a pulseaudio daemon as a child process with one null sink, whose runtime folder, home and
 * native socket all lie in a private temporary folder, and records in ok_ whether it came up.
 * Readiness is judged by running pactl info through the same environment() entries that clients
 * use.
 */
#include "support/PulseServer.h"

#include <chrono>
#include <filesystem>

namespace sk::test {

PulseServer::PulseServer() {
    const std::string dir = dir_.path().string();
    ChildProcess::Options options;
    // HOME and the runtime path point into the folder, keeping the daemon's own files inside it.
    options.environment = {"PULSE_RUNTIME_PATH=" + dir, "HOME=" + dir};
    options.stdoutPath = dir + "/pulse.out";
    options.stderrPath = dir + "/pulse.err";
    // As root PulseAudio warns that it runs in system context; that is expected here.
    server_ = ChildProcess(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
         "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1", "-L",
         "module-null-sink sink_name=out"},
        options);
    ok_ = WaitUntil(
              [&] {
                  // A server that has died ends the wait early; the running() check after
                  // WaitUntil tells that case apart from success.
                  return !server_.running() ||
                         RunAndCapture({"pactl", "info"}, std::chrono::seconds(2), environment())
                                 .exitCode == 0;
              },
              std::chrono::seconds(10)) &&
          server_.running();
}

PulseServer::~PulseServer() {
    server_.Stop();
}

std::string PulseServer::serverAddress() const {
    return "unix:" + dir_.path().string() + "/native";
}

std::vector<std::string> PulseServer::environment() const {
    return {"PULSE_SERVER=" + serverAddress(), "PULSE_RUNTIME_PATH=" + dir_.path().string()};
}

}  // namespace sk::test
