#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The host's WebSocket to the signaling server ("ws://" or "wss://"), speaking JSON text
// messages. Each incoming message becomes one callback; each outgoing message has a send
// method. No reconnection: once the socket has closed, sends are dropped until the next
// Connect.
//
// Threads: the socket runs on an I/O thread of its own, and every callback is invoked there.
// The send methods may be called from any thread, also while another thread calls Close.
// Connect and Close are meant for the owner's thread (Close is also safe from a callback).
class SignalingClient {
  public:
    // Each callback may be empty. All run on the client's I/O thread.
    struct Callbacks {
        std::function<void(const std::string& token, const std::string& joinPath)> onHostCreated;
        std::function<void(const ClientInfo& info, const std::string& clientId)> onClientPending;
        // "sdp" and "ice" without the client id, used only while the two callbacks with the
        // client id are empty.
        std::function<void(const std::string& sdp, const std::string& type)> onRemoteDescription;
        std::function<void(const std::string& candidate, const std::string& mid)> onRemoteCandidate;
        std::function<void(const std::string& title)> onSetWindow;
        std::function<void(const std::string& clientId)> onKick;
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

    SignalingClient();
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Replaces the callbacks and any earlier socket, and starts opening `url` in the
    // background. Success or failure of the connection shows only in the log. Returns false
    // (after an ERROR line) only when `url` is not a ws:// or wss:// URL.
    bool Connect(const std::string& url, const Callbacks& callbacks);
    // Closes the socket (with a close handshake when it is open) and drops it. Safe when never
    // connected and when called twice.
    void Close();

    // Sends one JSON object as one compact text frame if the socket is open; otherwise the
    // message is dropped without notice.
    void Send(const nlohmann::json& message);
    void SendGrant(const std::string& clientId);
    void SendDeny(const std::string& clientId);
    void SendDescription(const std::string& sdp, const std::string& type,
                         const std::string& clientId);
    void SendCandidate(const std::string& candidate, const std::string& mid,
                       const std::string& clientId);
    void SendWindows(const std::vector<std::string>& windows, const std::string& current);
    // "host:stats": each player's estimated bandwidth and the shared encoder's bitrate, for the
    // host pages; the serve loop sends it every 2 s while players are connected.
    void SendStats(const std::vector<ClientEstimate>& clients, std::uint32_t encoderKbps);

    class Session;  // one socket with its I/O thread

  private:
    void SendText(std::string text);

    std::shared_ptr<Session> session_;
    // Guards session_: senders copy the handle under it, Connect and Close swap it.
    std::mutex sessionMutex_;
};

}  // namespace sk
