/*
 * Serves one HTTP connection, plain or TLS, until it closes or becomes a WebSocket. Run starts a
 * read; OnRead works out the client from the socket or a proxy's X-Forwarded-For, checks Host and
 * Origin, then either hands the stream and its ConnectionCounter to a WsSession or answers with a
 * static file, the health figures or an error. Respond writes the answer and, on keep-alive, loops
 * back to DoRead for the next request. Each pending read or write holds a shared_ptr to the
 * session, which keeps it alive.
 */
#include "HttpSession.h"

#include <chrono>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "WsSession.h"
#include "log/PrintableText.h"

namespace sk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Armed afresh for each request; a client that has not sent a full header by then fails the read
// and the session ends.
constexpr auto kHttpReadTimeout = 30s;
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
// How much of a peer's header a refusal's log line quotes.
constexpr std::size_t kLoggedHeaderCharacters = 80;
// The pages load only their own files and talk only to their own server; no other site may
// frame them, and the join token in the address never leaks as a referrer.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
    "style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// Ends the connection after a response: plain TCP sends a FIN and lets the peer close, while TLS
// closes the socket outright, without a TLS shutdown exchange.
template <class Stream>
void ShutDown(Stream& stream) {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        beast::get_lowest_layer(stream).close();
    }
}

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream&& stream, beast::flat_buffer buffer, ServerState& state,
                                 ConnectionCounter counter, tcp::endpoint remote)
    : stream_(std::move(stream)),
      buffer_(std::move(buffer)),
      state_(state),
      counter_(std::move(counter)),
      remote_(remote) {}

template <class Stream>
void HttpSession<Stream>::Run() {
    DoRead();
}

template <class Stream>
void HttpSession<Stream>::DoRead() {
    // A parser reads one message, so each request gets a new one; with the body limit at 0, a
    // request that carries a body fails the read and the connection ends.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(0);
    beast::get_lowest_layer(stream_).expires_after(kHttpReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnRead, this->shared_from_this()));
}

template <class Stream>
void HttpSession<Stream>::OnRead(beast::error_code error, std::size_t) {
    if (error == http::error::end_of_stream) {
        ShutDown(stream_);
        return;
    }
    // Any other error, a timeout included, ends the session: no handler holds it any longer, so
    // the stream closes and the counter gives its place back.
    if (error) {
        return;
    }
    Request request = parser_->release();
    // The client is resolved first so that every refusal logs the real address, and Host and
    // Origin are checked before any route or upgrade is considered.
    const AccessPolicy::Client client = ResolveClient(request);
    if (!client.ok) {
        state_.refusals.Write("Signal: refused a request from proxy " +
                              AddressText(remote_.address()) + ": " + client.error);
        Refuse(request, http::status::bad_request, "Bad request: " + client.error + "\n");
        return;
    }
    if (!Admissible(request, client)) {
        return;
    }
    const std::string_view target(request.target().data(), request.target().size());
    // The query string is cut off only for the WebSocket path check; BuildResponse sees the full
    // target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request) && path == kWebSocketPath) {
        Upgrade(std::move(request), client);
        return;
    }
    Respond(BuildResponse(request, client));
}

// Who sent this request: the socket's address, or a trusted proxy's word for it. Every
// X-Forwarded-For field counts, in order, so that a second one cannot hide the first.
template <class Stream>
AccessPolicy::Client HttpSession<Stream>::ResolveClient(const Request& request) const {
    std::optional<std::string> forwarded;
    const auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) {
        // Two fields "a" and "b" become "a,b", as if sent in one field.
        const std::string value(field->value());
        forwarded = forwarded ? *forwarded + "," + value : value;
    }
    return state_.policy.ResolveClient(AddressText(remote_.address()), forwarded);
}

// DNS rebinding and other sites' pages: the Host must name this machine, and a browser's
// Origin must match it (programs such as the host send no Origin). Pages and WebSocket
// alike; a refusal is answered with 403 and the connection closed.
template <class Stream>
bool HttpSession<Stream>::Admissible(const Request& request, const AccessPolicy::Client& client) {
    const std::string_view host(request[http::field::host].data(),
                                request[http::field::host].size());
    if (!state_.policy.HostAllowed(host)) {
        state_.refusals.Write("Signal: refused a request from " + client.address +
                              " for the unknown host name '" +
                              PrintableText(host, kLoggedHeaderCharacters) + "'");
        Refuse(request, http::status::forbidden, "Forbidden: unknown host name\n");
        return false;
    }
    const auto originHeader = request.find(http::field::origin);
    // A request without Origin passes; only a header that is present is matched against the host.
    if (originHeader != request.end()) {
        const std::string_view origin(originHeader->value().data(), originHeader->value().size());
        if (!state_.policy.OriginAllowed(origin, host)) {
            const bool ws = websocket::is_upgrade(request);
            state_.refusals.Write(std::string("Signal: refused a ") +
                                  (ws ? "WebSocket" : "request") + " from " + client.address +
                                  " opened by " + PrintableText(origin, kLoggedHeaderCharacters));
            Refuse(request, http::status::forbidden, "Forbidden: foreign origin\n");
            return false;
        }
    }
    return true;
}

template <class Stream>
void HttpSession<Stream>::Refuse(const Request& request, http::status status, std::string body) {
    auto response = MakeResponse(request, status, "text/plain; charset=utf-8", std::move(body));
    // keep_alive(false) makes Respond shut the connection down after the write instead of reading
    // on.
    response.keep_alive(false);
    Respond(std::move(response));
}

template <class Stream>
void HttpSession<Stream>::Upgrade(Request request, const AccessPolicy::Client& client) {
    // Connections not via a proxy were counted, or exempt, when the counter was made; a proxied
    // one is counted against its client only now, and refused with 503 when that client is at its
    // limit.
    if (client.viaProxy && !counter_.AttributeTo(client.address)) {
        state_.refusals.Write("Signal: refusing connections: too many connections from " +
                              client.address);
        Refuse(request, http::status::service_unavailable, "Too many connections\n");
        return;
    }
    // The stream and the counter move into the WsSession, which takes over the connection; nothing
    // here touches stream_ afterwards.
    auto session = std::make_shared<WsSession<Stream>>(
        std::move(stream_), state_, std::move(counter_), LinkInfo{client.address, client.thisPc});
    session->Accept(std::move(request));
}

template <class Stream>
typename HttpSession<Stream>::Response HttpSession<Stream>::MakeResponse(const Request& request,
                                                                         http::status status,
                                                                         std::string contentType,
                                                                         std::string body) const {
    // Every reply, refusals included, carries the same headers and keeps the connection alive only
    // if the request asked for it.
    Response response{status, request.version()};
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.keep_alive(request.keep_alive());
    const bool head = request.method() == http::verb::head;
    response.body() = std::move(body);
    response.prepare_payload();
    // prepare_payload has set the length of the full body; for HEAD the body is dropped and that
    // length put back, so a 120-byte file answers Content-Length: 120 with nothing after it.
    if (head) {
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
    return response;
}

template <class Stream>
typename HttpSession<Stream>::Response HttpSession<Stream>::BuildResponse(
    const Request& request, const AccessPolicy::Client& client) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto response = MakeResponse(request, http::status::method_not_allowed,
                                     "text/plain; charset=utf-8", "Method not allowed\n");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    const std::string_view target(request.target().data(), request.target().size());
    // The whole target is compared, so "/healthz?x" is not the health check and goes on to the
    // files.
    if (target == "/healthz" && client.thisPc) {  // counts are nobody else's business
        const BrokerStats stats = state_.broker.stats();
        return MakeResponse(request, http::status::ok, "application/json",
                            "{\"sessions\":" + std::to_string(stats.sessions) +
                                ",\"links\":" + std::to_string(stats.links) + ",\"connections\":" +
                                std::to_string(state_.connections.open) + "}\n");
    }
    if (std::optional<StaticFiles::File> file = state_.files.Find(target)) {
        return MakeResponse(request, http::status::ok, file->contentType, std::move(file->body));
    }
    return MakeResponse(request, http::status::not_found, "text/plain; charset=utf-8",
                        "Not found\n");
}

template <class Stream>
void HttpSession<Stream>::Respond(Response response) {
    // The response lives in a shared_ptr captured by the handler, since async_write needs it until
    // the write completes; self keeps the session alive as long.
    auto shared = std::make_shared<Response>(std::move(response));
    http::async_write(
        stream_, *shared,
        [self = this->shared_from_this(), shared](beast::error_code error, std::size_t) {
            if (error) {
                return;
            }
            // keep_alive is the request's own choice, or false after a refusal; when true, the
            // next request is read on the same connection.
            if (shared->keep_alive()) {
                self->DoRead();
            } else {
                ShutDown(self->stream_);
            }
        });
}

// The member templates are defined only in this file, so both stream types are instantiated here
// for the code that uses them.
template class HttpSession<PlainStream>;
template class HttpSession<TlsStream>;

}  // namespace sk
