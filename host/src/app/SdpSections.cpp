#include "app/SdpSections.h"

#include <string>

namespace sk {
namespace {

// The next line of `sdp` from `pos` (without its CR LF or LF); pos moves past it.
std::string_view NextLine(std::string_view sdp, size_t& pos) {
    const size_t end = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

bool SdpSectionRejected(std::string_view sdp, std::string_view kind) {
    const std::string prefix = "m=" + std::string(kind) + " ";
    size_t pos = 0;
    while (pos < sdp.size()) {
        const std::string_view line = NextLine(sdp, pos);
        if (line.substr(0, prefix.size()) != prefix) {
            continue;
        }
        const std::string_view port =
            line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        if (port != "0" && port.substr(0, 2) != "0/") {
            return false;
        }
        // Port 0: rejected unless the section only rides on the bundle.
        while (pos < sdp.size()) {
            const std::string_view attribute = NextLine(sdp, pos);
            if (attribute.substr(0, 2) == "m=") {
                break;
            }
            if (attribute == "a=bundle-only") {
                return false;
            }
        }
        return true;
    }
    return true;  // no such section at all
}

}  // namespace sk
