/*
 * Takes a freshly accepted TCP socket, reads its first bytes and decides whether the peer opens
 * with a TLS handshake. Plain connections go straight to an HttpSession over the raw stream, with
 * the bytes already read; TLS connections first complete the server handshake, then go to an
 * HttpSession over the TLS stream. Each pending step holds a shared_ptr to this object.
 */
#include "TlsDetection.h"

#include <chrono>

#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "HttpSession.h"

namespace sk {
namespace {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTlsHandshakeTimeout = 10s;

}  // namespace

TlsDetection::TlsDetection(tcp::socket socket, ServerState& state, ConnectionCounter counter,
                           tcp::endpoint remote)
    : stream_(std::move(socket)), state_(state), counter_(std::move(counter)), remote_(remote) {}

void TlsDetection::Run() {
    // One deadline covers detection and, for TLS, the handshake too, since it is not reset before
    // async_handshake.
    stream_.expires_after(kTlsHandshakeTimeout);
    beast::async_detect_ssl(stream_, buffer_,
                            beast::bind_front_handler(&TlsDetection::OnDetect, shared_from_this()));
}

void TlsDetection::OnDetect(beast::error_code error, bool tls) {
    if (error) {
        return;
    }
    if (!tls) {
        std::make_shared<HttpSession<PlainStream>>(std::move(stream_), std::move(buffer_), state_,
                                                   std::move(counter_), remote_)
            ->Run();
        return;
    }
    tlsStream_.emplace(std::move(stream_), *state_.tls);
    tlsStream_->async_handshake(
        ssl::stream_base::server, buffer_.data(),
        beast::bind_front_handler(&TlsDetection::OnHandshake, shared_from_this()));
}

void TlsDetection::OnHandshake(beast::error_code error, std::size_t used) {
    if (error) {
        return;
    }
    // Drops the bytes the handshake took before the buffer is handed on.
    buffer_.consume(used);
    std::make_shared<HttpSession<TlsStream>>(std::move(*tlsStream_), std::move(buffer_), state_,
                                             std::move(counter_), remote_)
        ->Run();
}

}  // namespace sk
