#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The records shared by the signaling client and its message layer: what a received message
// carries, and the callbacks it is turned into.
namespace sk {

// What the signaling server tells about a player who asks to join.
struct ClientInfo {
    std::string device;  // the player's device description; "unknown" when the server gave none
    std::string ip;      // the player's address as text; empty when the server gave none
};

// What the host knows of one player's link, for the host pages ("host:stats").
struct ClientEstimate {
    std::string clientId;
    std::uint32_t estimateKbps = 0;      // the bandwidth the host estimates the path can carry
    std::optional<std::uint32_t> rttMs;  // round-trip time, when known
    std::optional<double> lossPercent;   // share of packets lost recently, when known
};

// One callback per message the server sends the host; each may be empty (the message is then
// dropped). SignalingClient invokes them on its I/O thread; signaling::Dispatch on its caller's.
// Plain data: copy it freely, share it across threads only read-only.
struct SignalingCallbacks {
    std::function<void(const std::string& token, const std::string& joinPath)> onHostCreated;
    std::function<void(const ClientInfo& info, const std::string& clientId)> onClientPending;
    std::function<void(const std::string& title)> onSetWindow;
    std::function<void(const std::string& clientId)> onKick;
    // "sdp" and "ice"; the client id is empty when the server left it out.
    std::function<void(const std::string& clientId, const std::string& sdp,
                       const std::string& type)>
        onClientDescription;
    std::function<void(const std::string& clientId, const std::string& candidate,
                       const std::string& mid)>
        onClientCandidate;
    std::function<void(const std::string& clientId, int slot)> onClientAssigned;
    std::function<void(const std::string& clientId)> onClientLeft;
    // A host page's answer for a waiting player, relayed by the server.
    std::function<void(const std::string& clientId, bool approved)> onClientAnswer;
};

}  // namespace sk
