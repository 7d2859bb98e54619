#pragma once

#include <string>
#include <vector>

namespace sk {

// The ICE servers of one peer connection in the URI forms the WebRTC engine takes: the public
// STUN server first, then the relays of the configured list.
struct IceServers {
    std::string stun;  // "stun://host:port"
    std::vector<std::string>
        relays;  // "turn://user:pass@host:port[?transport=udp|tcp]", "turns://..."

    // Builds the list from relay URLs written "turn:[user:pass@]host[:port][?transport=...]"
    // (or "turns:"; "//" after the scheme is accepted too). An entry that does not parse is
    // skipped with the WARN line "PeerConnection: bad ICE url '<url>': <reason>".
    static IceServers Build(const std::vector<std::string>& urls);
};

// The public STUN server every peer connection starts from.
inline constexpr const char* kPublicStunServer = "stun://stun.l.google.com:19302";

}  // namespace sk
