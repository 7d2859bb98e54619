#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "AccessPolicy.h"
#include "Broker.h"
#include "ConnectionCounter.h"
#include "SignalOptions.h"
#include "StaticFiles.h"

namespace sk {

// The two kinds of connection one port serves.
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

inline constexpr const char* kServerName = "skylark-signal";
inline constexpr const char* kWebSocketPath = "/ws";

// A refusal of a request, logged at most once a second: refusals come in bursts.
//
// Thread safety: none; the server's single I/O thread.
class RefusalLog {
  public:
    void Write(const std::string& line);

  private:
    std::chrono::steady_clock::time_point last_{};
};

// What the listener and every connection of the server share.
//
// Thread safety: none; it lives on the server's single I/O thread.
struct ServerState {
    ServerState(SignalOptions opts, std::filesystem::path webDir, boost::asio::io_context& io);

    // Where the pages can be reached, best first (see PageBaseUrls).
    std::vector<std::string> BaseUrls() const;

    SignalOptions options;
    StaticFiles files;
    AccessPolicy policy;
    Broker broker;
    boost::asio::io_context& ioc;
    std::optional<boost::asio::ssl::context> tls;
    // SHA-256 of the served certificate, "AB:CD:..."; empty without HTTPS.
    std::string fingerprint;
    std::uint16_t port = 0;
    ConnectionCounts connections;
    RefusalLog refusals;
};

// An address as the logs and the access policy write it (an IPv4-mapped one as IPv4).
std::string AddressText(const boost::asio::ip::address& address);

}  // namespace sk
