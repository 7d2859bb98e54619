#include "bus/BusOptions.h"

namespace sk::bus {

std::optional<BusOptions> ParseBusOptions(const std::vector<std::string>& args,
                                          std::string& error) {
    BusOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        std::string* target = arg == "--socket"   ? &options.socketPath
                              : arg == "--record" ? &options.recordPath
                              : arg == "--uinput" ? &options.uinputPath
                                                  : nullptr;
        if (target == nullptr) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = arg + " needs a value";
            return std::nullopt;
        }
        *target = args[++i];
    }
    return options;
}

const char* BusUsage() {
    return "Usage: skylark-bus [--socket PATH] [--record FILE] [--uinput DEVICE]\n"
           "Virtual Xbox 360 controllers for skylark-host.\n"
           "  --socket PATH    where to listen (default: $SK_BUS_SOCKET, else\n"
           "                   $XDG_RUNTIME_DIR/skylark-bus.sock, else /tmp/skylark-bus-UID.sock)\n"
           "  --record FILE    create no controllers; write every accepted request to FILE\n"
           "                   as one JSON line (for tests and troubleshooting)\n"
           "  --uinput DEVICE  the uinput device (default /dev/uinput)\n";
}

}  // namespace sk::bus
