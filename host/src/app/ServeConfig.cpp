#include "app/ServeConfig.h"

#include <cstdlib>
#include <string_view>

#include "app/IceConfig.h"

namespace sk {
namespace {

std::string_view Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

ServeConfig ReadServeConfig(const ServeOptions& options) {
    ServeConfig config;
    config.url = options.url;
    config.autoApprove = options.autoApprove;
    config.target = ResolveCaptureTarget(options);
    config.relays = LoadTurnServers();
    config.adaptive = Environment("SK_ADAPTIVE") != "0";
    config.iceLoopbackOnly = Environment("SK_ICE_LOOPBACK") == "1";
    // Private to this user's environment, never taken from the command line (visible to all).
    config.hostSecret = std::string(Environment("SK_HOST_SECRET"));
    return config;
}

}  // namespace sk
