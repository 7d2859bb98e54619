/*
 * Builds a session's join path and announces its links. Each base gets a log line. The first base
 * that is not on 127.x or [::1] goes to `show`; when every base is local, the first base goes
 * instead. For a session opened from this PC, the first 127.x base is also logged with its host
 * page.
 */
#include "JoinLinks.h"

#include "log/Log.h"

namespace sk {
namespace {

constexpr const char* kJoinPathPrefix = "/join/";

}  // namespace

std::string JoinPath(const std::string& token) {
    return kJoinPathPrefix + token;
}

void AnnounceJoinLinks(const std::vector<std::string>& bases, const std::string& joinPath,
                       bool fromThisPc, const std::function<void(const std::string&)>& show) {
    for (const std::string& base : bases) {
        Log(LogLevel::Info, "Signal:   players join at " + base + joinPath);
    }
    std::string otherDeviceBase;  // the first address another machine can reach
    for (const std::string& base : bases) {
        if (base.find("://127.") == std::string::npos &&
            base.find("://[::1]") == std::string::npos) {
            otherDeviceBase = base;
            break;
        }
    }
    // Nothing is shown when `bases` is empty, so bases.front() is reached only with at least one
    // base.
    if (show && (!otherDeviceBase.empty() || !bases.empty())) {
        show((otherDeviceBase.empty() ? bases.front() : otherDeviceBase) + joinPath);
    }
    if (!fromThisPc) {
        return;
    }
    // Only an IPv4 loopback base is named here; a "[::1]" base is never used for the host page
    // line.
    for (const std::string& base : bases) {
        if (base.find("://127.") != std::string::npos) {
            Log(LogLevel::Info, "Signal:   host page on this PC: " + base +
                                    "/host (it shows the link for other devices)");
            break;
        }
    }
}

}  // namespace sk
