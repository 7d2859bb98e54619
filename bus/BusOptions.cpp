/*
 * Turns the argument list into a BusOptions in one pass from left to right. "--help" and "-h" set
 * a flag wherever they appear. "--socket", "--record" and "--uinput" each take the next argument
 * as their value, and a repeated option keeps its last value. An unknown option, or a value option
 * with no value, returns nothing and leaves the reason in `error`. BusUsage is the fixed help text
 * matching these options.
 */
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
        // Maps each value option to the field it fills; a null target means the argument is no
        // known option.
        std::string* target = arg == "--socket"   ? &options.socketPath
                              : arg == "--record" ? &options.recordPath
                              : arg == "--uinput" ? &options.uinputPath
                                                  : nullptr;
        if (target == nullptr) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        // An empty next argument counts as missing, as does a missing one. Any non-empty next
        // argument is taken as the value, so in "--socket --help" the socket path becomes
        // "--help".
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
           "  --socket PATH    where to listen, in a folder private to this user (default:\n"
           "                   $SK_BUS_SOCKET, else $XDG_RUNTIME_DIR/skylark-bus.sock, else\n"
           "                   /tmp/skylark-bus-UID/bus.sock)\n"
           "  --record FILE    create no controllers; write every accepted request to FILE\n"
           "                   as one JSON line (for tests and troubleshooting; a link or\n"
           "                   another user's file is refused)\n"
           "  --uinput DEVICE  the uinput device (default /dev/uinput)\n";
}

}  // namespace sk::bus
