#pragma once

#include <cstdint>
#include <memory>

#include "SignalOptions.h"

namespace sk {

// `skylark-signal`: one port for the pages (HTTP, or HTTPS with a certificate) and the
// WebSocket at "/ws" where hosts, players and host pages meet (see Broker).
//
// Thread safety: Start and Run on one thread; Stop from any thread (or a signal handler's
// thread through the I/O context). All connections are served on the thread that calls Run.
class SignalServer {
  public:
    explicit SignalServer(SignalOptions options);
    ~SignalServer();
    SignalServer(const SignalServer&) = delete;
    SignalServer& operator=(const SignalServer&) = delete;

    // Loads the certificate, binds and listens; logs and returns false on failure.
    bool Start();
    // Serves until Stop, SIGINT or SIGTERM.
    void Run();
    void Stop();
    // The port listened on (the kernel's choice when the options said 0).
    std::uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sk
