// skylark-bus: the controller bus for skylark-host. Started separately (like a driver), it
// answers the host's controller requests on a Unix socket and creates virtual Xbox 360 pads
// through uinput, or records the requests with --record.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bus/BusOptions.h"
#include "bus/BusService.h"
#include "bus/RecordingPadBackend.h"
#include "bus/linux/BusServer.h"
#include "bus/linux/UinputPadBackend.h"
#include "input/linux/BusSocketPath.h"
#include "log/Log.h"

namespace {

sk::bus::BusServer* g_server = nullptr;

void OnStopSignal(int) {
    if (g_server != nullptr) {
        g_server->Stop();
    }
}

// The backend the options ask for; null (after a message) when it cannot work here.
std::unique_ptr<sk::bus::IPadBackend> MakeBackend(const sk::bus::BusOptions& options) {
    if (!options.recordPath.empty()) {
        auto recorder = std::make_unique<sk::bus::RecordingPadBackend>();
        if (!recorder->Open(options.recordPath)) {
            return nullptr;
        }
        sk::Log(sk::LogLevel::Info, "skylark-bus: recording requests to " + options.recordPath +
                                        " (no controllers are created)");
        return recorder;
    }
    auto uinput = std::make_unique<sk::bus::UinputPadBackend>(options.uinputPath);
    std::string reason;
    if (!uinput->Available(reason)) {
        sk::Log(sk::LogLevel::Error,
                "skylark-bus: cannot use " + options.uinputPath + " (" + reason +
                    "): load the uinput module (sudo modprobe uinput) and give your user "
                    "write access to it, or run with --record FILE to try without controllers");
        return nullptr;
    }
    return uinput;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options =
        sk::bus::ParseBusOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "skylark-bus: %s\n%s", error.c_str(), sk::bus::BusUsage());
        return 2;
    }
    if (options->help) {
        std::fputs(sk::bus::BusUsage(), stdout);
        return 0;
    }
    const std::unique_ptr<sk::bus::IPadBackend> backend = MakeBackend(*options);
    if (!backend) {
        return 1;
    }
    sk::bus::BusService service(*backend);
    sk::bus::BusServer server(service);
    const std::string path =
        options->socketPath.empty() ? sk::BusSocketPath() : options->socketPath;
    if (!server.Listen(path)) {
        return 1;
    }
    g_server = &server;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    server.Run();
    g_server = nullptr;
    return 0;
}
