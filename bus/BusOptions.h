#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sk::bus {

// skylark-bus's command line:
//   skylark-bus [--socket PATH] [--record FILE] [--uinput DEVICE] [--help]
struct BusOptions {
    std::string socketPath;  // empty: SK_BUS_SOCKET or the default path
    std::string recordPath;  // non-empty: record requests instead of creating controllers
    std::string uinputPath = "/dev/uinput";
    bool help = false;
};

// Nothing (with the reason in `error`) when the arguments are not understood.
std::optional<BusOptions> ParseBusOptions(const std::vector<std::string>& args, std::string& error);

const char* BusUsage();

}  // namespace sk::bus
