#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ConnectionCounter.h"
#include "ServerState.h"

namespace sk {

// With a certificate, one port serves both: TLS when the first bytes are a TLS handshake,
// plain HTTP otherwise (the host on this PC keeps using ws://127.0.0.1). Reads the first bytes
// of a new connection, shakes hands when they are TLS, then hands it to an HttpSession.
//
// Thread safety: none. Every call and handler runs on the server's single I/O thread.
class TlsDetection : public std::enable_shared_from_this<TlsDetection> {
  public:
    TlsDetection(boost::asio::ip::tcp::socket socket, ServerState& state, ConnectionCounter counter,
                 boost::asio::ip::tcp::endpoint remote);

    void Run();

  private:
    void OnDetect(boost::beast::error_code error, bool tls);
    void OnHandshake(boost::beast::error_code error, std::size_t used);

    PlainStream stream_;
    ServerState& state_;
    ConnectionCounter counter_;
    boost::asio::ip::tcp::endpoint remote_;
    boost::beast::flat_buffer buffer_;
    std::optional<TlsStream> tlsStream_;
};

}  // namespace sk
