#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/SignalingCallbacks.h"

namespace sk {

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
    using Callbacks = SignalingCallbacks;

    SignalingClient();
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Replaces the callbacks and any earlier socket, and starts opening `url` in the
    // background. Success or failure of the connection shows only in the log. Returns false
    // (after an ERROR line) only when `url` is not a ws:// or wss:// URL. `hostSecret` goes with
    // the registration: a signaling server elsewhere than this PC opens a session only for a
    // host with its secret; empty: none sent.
    bool Connect(const std::string& url, const Callbacks& callbacks,
                 const std::string& hostSecret = "");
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
    // host pages. Serve mode sends it once a second while it adapts to the link (SK_ADAPTIVE
    // not 0), also while no player is connected (then with an empty list); never otherwise.
    void SendStats(const std::vector<ClientEstimate>& clients, std::uint32_t encoderKbps);

    class Session;  // one socket with its I/O thread

  private:
    void SendText(std::string text);

    std::shared_ptr<Session> session_;
    // Guards session_: senders copy the handle under it, Connect and Close swap it.
    std::mutex sessionMutex_;
};

}  // namespace sk
