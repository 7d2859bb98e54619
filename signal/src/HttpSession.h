#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "AccessPolicy.h"
#include "ConnectionCounter.h"
#include "ServerState.h"

namespace sk {

// One HTTP connection: reads requests (headers only, bounded), refuses those for another
// host name or from another site's page, serves the pages and their files, and hands a
// WebSocket upgrade at kWebSocketPath over to a WsSession. Instantiated for PlainStream and
// TlsStream.
//
// Thread safety: none. Every call and handler runs on the server's single I/O thread.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    using Request = boost::beast::http::request<boost::beast::http::empty_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `buffer`: bytes already read from the connection (while detecting TLS).
    HttpSession(Stream&& stream, boost::beast::flat_buffer buffer, ServerState& state,
                ConnectionCounter counter, boost::asio::ip::tcp::endpoint remote);

    void Run();

  private:
    void DoRead();
    void OnRead(boost::beast::error_code error, std::size_t);
    AccessPolicy::Client ResolveClient(const Request& request) const;
    bool Admissible(const Request& request, const AccessPolicy::Client& client);
    void Refuse(const Request& request, boost::beast::http::status status, std::string body);
    void Upgrade(Request request, const AccessPolicy::Client& client);
    Response MakeResponse(const Request& request, boost::beast::http::status status,
                          std::string contentType, std::string body) const;
    Response BuildResponse(const Request& request, const AccessPolicy::Client& client);
    void Respond(Response response);

    Stream stream_;
    boost::beast::flat_buffer buffer_;
    ServerState& state_;
    ConnectionCounter counter_;
    boost::asio::ip::tcp::endpoint remote_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TlsStream>;

}  // namespace sk
