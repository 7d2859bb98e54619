#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sk::test {

// A WebSocket client for tests and benchmarks: connects at construction, reads on a thread
// of its own into a queue, and sends from any thread.
//
// Thread safety: Send, Receive and the queries may be called from any thread.
class WsTestClient {
  public:
    struct Options {
        std::string path = "/ws";
        std::vector<std::pair<std::string, std::string>> headers;  // e.g. Origin
        std::string host;    // the Host header; empty: "127.0.0.1:<port>"
        std::string source;  // local address to connect from (e.g. "127.0.0.2"); empty: any
    };

    WsTestClient(std::uint16_t port, const Options& options);
    explicit WsTestClient(std::uint16_t port) : WsTestClient(port, Options{}) {}
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Whether the connection and the WebSocket handshake succeeded.
    bool connected() const { return connected_; }

    void SendText(std::string text);
    void Send(const nlohmann::json& message) { SendText(message.dump()); }
    // The next message (parsed), or nothing when none came in time or the connection closed.
    std::optional<nlohmann::json> Receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // True when the server closed the connection within the timeout (pending messages are
    // skipped).
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    bool closed() const;
    void Close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool connected_ = false;
};

}  // namespace sk::test
