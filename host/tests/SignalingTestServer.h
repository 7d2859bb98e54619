#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace sk::test {

// A WebSocket server on a free 127.0.0.1 port for signaling tests: it accepts clients (one at
// a time matters; the newest is the one spoken to), records every frame they send and sends
// frames on request. With a certificate it speaks TLS (wss). Stopped on destruction.
class SignalingTestServer {
  public:
    struct Tls {
        std::string certificateFile;  // PEM
        std::string keyFile;          // PEM
    };
    explicit SignalingTestServer(std::optional<Tls> tls = std::nullopt);
    ~SignalingTestServer();
    SignalingTestServer(const SignalingTestServer&) = delete;
    SignalingTestServer& operator=(const SignalingTestServer&) = delete;

    int port() const;
    // "ws://127.0.0.1:<port>/ws" or "wss://..."
    std::string url() const;

    // Number of WebSocket handshakes completed so far.
    int connections() const;
    // The next frame a client sent, in arrival order: the text itself, or "<binary:N>" for a
    // binary frame of N bytes, or "<closed>" when the client closed. Nothing on timeout.
    std::optional<std::string> NextFrame(std::chrono::milliseconds timeout);

    void SendText(const std::string& text);
    void SendBinary(const std::string& bytes);
    // Close handshake from the server's side.
    void CloseClient();
    // The newest client's connection reset (TCP RST), without a close handshake.
    void ResetClient();
    // While held, clients connect over TCP (and TLS) but their WebSocket handshake waits.
    void HoldHandshakes();
    void ReleaseHandshakes();

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// A self-signed certificate with its key, written as PEM files into `directory` (through the
// openssl command); `names` is its subjectAltName.
SignalingTestServer::Tls MakeSelfSignedCertificate(
    const std::string& directory, const std::string& names = "DNS:localhost,IP:127.0.0.1");

}  // namespace sk::test
