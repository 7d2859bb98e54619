#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "ServerState.h"

namespace sk {

// The listening socket and its accept loop: refuses connections over the global or
// per-address limit, keeps the connection limit within the open-files limit, backs off while
// accepting fails, and hands each connection on (through TlsDetection when a certificate is
// loaded, else straight to an HttpSession).
//
// Thread safety: none. Every call and handler runs on the server's single I/O thread.
class Listener {
  public:
    explicit Listener(ServerState& state);

    // Raises the soft open-files limit to the hard one, and keeps the connection limit below
    // what the descriptors left allow, so that connections run out before descriptors do.
    void FitConnectionsToDescriptors();
    // Binds and listens on the options' address and port; logs and returns false on failure.
    bool Listen();
    // Accepts connections until the I/O context stops.
    void Accept();

  private:
    void RetryAcceptLater(const boost::beast::error_code& error);
    void OnAccept(boost::asio::ip::tcp::socket socket);

    ServerState& state_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptTimer_;
    std::chrono::milliseconds acceptRetry_{0};  // zero while accepting works
};

}  // namespace sk
