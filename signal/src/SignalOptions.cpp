#include "SignalOptions.h"

#include <charconv>
#include <limits>

namespace sk {
namespace {

template <typename Number>
bool ParseNumber(const std::string& text, Number minimum, Number maximum, Number& out) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || value < minimum || value > maximum) {
        return false;
    }
    out = value;
    return true;
}

SignalOptionsResult UsageError(const std::string& message) {
    return {std::nullopt, message + "\n\n" + SignalUsage(), 2};
}

}  // namespace

std::string SignalUsage() {
    return "Usage: skylark-signal [options]\n"
           "  --port N               TCP port for pages and WebSocket (default 8080)\n"
           "  --bind ADDRESS         address to listen on (default 0.0.0.0, every interface)\n"
           "  --web DIR              folder with the pages (default: found beside the program)\n"
           "  --public-url URL       address players use, e.g. https://play.example.com\n"
           "  --trust-proxy          behind a reverse proxy: honour X-Forwarded-For/-Proto\n"
           "  --tls-cert FILE        PEM certificate chain: serve HTTPS and WSS\n"
           "  --tls-key FILE         PEM private key for --tls-cert\n"
           "  --ice-server URL       STUN/TURN server for players (repeatable; 'none' for no\n"
           "                         server; default stun:stun.l.google.com:19302)\n"
           "  --ice-username NAME    user name for the TURN servers\n"
           "  --ice-credential PASS  password for the TURN servers\n"
           "  --max-message BYTES    largest WebSocket message (default 65536)\n"
           "  --rate N               messages per second per player or page (default 50)\n"
           "  --max-connections N    connections at once (default 1024)\n"
           "  --max-per-address N    connections per remote address (default 64)\n"
           "  --max-sessions N       host sessions at once (default 64)\n"
           "  --max-pending N        players waiting for approval per session (default 8)\n"
           "  --help                 this text\n";
}

SignalOptionsResult ParseSignalOptions(const std::vector<std::string>& args) {
    SignalOptions options;
    bool iceGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return {std::nullopt, SignalUsage(), 0};
        }
        if (arg == "--trust-proxy") {
            options.trustProxy = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            return UsageError(arg.starts_with("--") ? "Missing value after " + arg
                                                    : "Unknown argument: " + arg);
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (arg == "--port") {
            ok = ParseNumber<std::uint16_t>(value, 0, 65535, options.port);
        } else if (arg == "--bind") {
            options.bindAddress = value;
        } else if (arg == "--web") {
            options.webDir = value;
        } else if (arg == "--public-url") {
            options.publicUrl = value;
            while (options.publicUrl.ends_with('/')) {
                options.publicUrl.pop_back();
            }
            ok = options.publicUrl.starts_with("http://") ||
                 options.publicUrl.starts_with("https://");
        } else if (arg == "--tls-cert") {
            options.tlsCertFile = value;
        } else if (arg == "--tls-key") {
            options.tlsKeyFile = value;
        } else if (arg == "--ice-server") {
            if (!iceGiven) {
                options.iceServers.clear();
                iceGiven = true;
            }
            if (value != "none") {
                ok = value.starts_with("stun:") || value.starts_with("turn:") ||
                     value.starts_with("turns:");
                options.iceServers.push_back(value);
            }
        } else if (arg == "--ice-username") {
            options.iceUsername = value;
        } else if (arg == "--ice-credential") {
            options.iceCredential = value;
        } else if (arg == "--max-message") {
            ok = ParseNumber<std::size_t>(value, 1024, 16 * 1024 * 1024, options.maxMessageBytes);
        } else if (arg == "--rate") {
            std::size_t rate = 0;
            ok = ParseNumber<std::size_t>(value, 1, 100000, rate);
            options.messagesPerSecond = static_cast<double>(rate);
        } else if (arg == "--max-connections") {
            ok = ParseNumber<std::size_t>(value, 1, 1000000, options.maxConnections);
        } else if (arg == "--max-per-address") {
            ok = ParseNumber<std::size_t>(value, 1, 1000000, options.maxPerAddress);
        } else if (arg == "--max-sessions") {
            ok = ParseNumber<std::size_t>(value, 1, 100000, options.maxSessions);
        } else if (arg == "--max-pending") {
            ok = ParseNumber<std::size_t>(value, 1, 1000, options.maxPendingPerSession);
        } else {
            return UsageError("Unknown option: " + arg);
        }
        if (!ok) {
            return UsageError("Bad value for " + arg + ": " + value);
        }
    }
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        return UsageError("--tls-cert and --tls-key go together");
    }
    return {options, "", 0};
}

}  // namespace sk
