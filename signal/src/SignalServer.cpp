#include "SignalServer.h"

#include "QrTerminal.h"
#include "SelfSignedCertificate.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include "AccessPolicy.h"
#include "Broker.h"
#include "NetworkAddresses.h"
#include "StaticFiles.h"
#include "log/Log.h"
#include "log/PrintableText.h"

namespace sk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kHttpReadTimeout = 30s;
constexpr auto kTlsHandshakeTimeout = 10s;
constexpr auto kWebSocketHandshakeTimeout = 10s;
// A silent peer is pinged after half of this and dropped after all of it.
constexpr auto kWebSocketIdleTimeout = 40s;
// A connection that has not said who it is by then is closed.
constexpr auto kHelloTimeout = 15s;
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
// Descriptors kept for everything but connections: standard streams, the event loop, timers,
// the listening socket, a page being read from disk, the certificate.
constexpr std::size_t kReservedDescriptors = 32;
// After a failed accept (descriptors or memory ran out) the next try waits, doubling from the
// first delay up to the last, so that a full table does not turn the loop into a spin.
constexpr auto kFirstAcceptRetry = 50ms;
constexpr auto kLastAcceptRetry = 1s;
// How much of a peer's header a refusal's log line quotes.
constexpr std::size_t kLoggedHeaderCharacters = 80;
// A reader that falls this far behind (a stalled browser) is dropped instead of buffered.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr const char* kServerName = "skylark-signal";
constexpr const char* kWebSocketPath = "/ws";
// The pages load only their own files and talk only to their own server; no other site may
// frame them, and the join token in the address never leaks as a referrer.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
    "style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

std::string AddressText(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// The names this machine answers to besides addresses and "localhost": its host name, and
// the same under ".local" (multicast DNS), plus what the options add.
std::vector<std::string> AllowedHostNames(const SignalOptions& options) {
    std::vector<std::string> names = options.allowedHosts;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        names.emplace_back(name);
        names.emplace_back(std::string(name) + ".local");
    }
    return names;
}

AccessPolicy MakeAccessPolicy(const SignalOptions& options) {
    AccessPolicy::Config config;
    config.trustedProxies = options.trustedProxies;
    config.allowedHosts = AllowedHostNames(options);
    config.publicUrl = options.publicUrl;
    return AccessPolicy(std::move(config));
}

// A refusal of a request, logged at most once a second: refusals come in bursts.
class RefusalLog {
  public:
    void Write(const std::string& line) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= 1s) {
            last_ = now;
            Log(LogLevel::Warn, line);
        }
    }

  private:
    std::chrono::steady_clock::time_point last_{};
};

// Counts a connection against the global and per-address limits for as long as it lives.
class ConnectionCounter;

struct ServerState {
    ServerState(SignalOptions opts, std::filesystem::path webDir, net::io_context& io)
        : options(std::move(opts)),
          files(std::move(webDir)),
          policy(MakeAccessPolicy(options)),
          broker(MakeBrokerConfig()),
          ioc(io) {}

    Broker::Config MakeBrokerConfig() {
        Broker::Config config;
        config.iceServers = options.iceServers;
        config.iceUsername = options.iceUsername;
        config.iceCredential = options.iceCredential;
        config.turnSecret = options.turnSecret;
        config.turnTtlSeconds = options.turnTtlSeconds;
        config.hostSecret = options.hostSecret;
        config.messagesPerSecond = options.messagesPerSecond;
        config.maxSessions = options.maxSessions;
        config.maxSessionsPerAddress = options.maxSessionsPerAddress;
        config.maxPendingPerSession = options.maxPendingPerSession;
        config.baseUrls = [this] { return BaseUrls(); };
        config.showJoinLink = [](const std::string& joinUrl) { LogJoinQr(joinUrl); };
        config.certificateFingerprint = [this] { return fingerprint; };
        return config;
    }

    // Where the pages can be reached, best first: the public address, then this machine's
    // network addresses, then loopback.
    std::vector<std::string> BaseUrls() const {
        const std::string scheme = tls ? "https://" : "http://";
        const std::string suffix = ":" + std::to_string(port);
        std::vector<std::string> urls;
        if (!options.publicUrl.empty()) {
            urls.push_back(options.publicUrl);
        }
        const bool anyAddress = options.bindAddress == "0.0.0.0" || options.bindAddress == "::";
        if (anyAddress) {
            for (const std::string& address : LocalNetworkAddresses()) {
                urls.push_back(scheme + address + suffix);
            }
            urls.push_back("http://127.0.0.1" + suffix);  // plain: loopback is secure already
        } else {
            const bool v6 = options.bindAddress.find(':') != std::string::npos;
            urls.push_back(scheme + (v6 ? "[" + options.bindAddress + "]" : options.bindAddress) +
                           suffix);
        }
        return urls;
    }

    SignalOptions options;
    StaticFiles files;
    AccessPolicy policy;
    Broker broker;
    net::io_context& ioc;
    std::optional<ssl::context> tls;
    std::string fingerprint;  // SHA-256 of the served certificate, "AB:CD:..."; empty without
    std::uint16_t port = 0;
    std::size_t connections = 0;
    std::unordered_map<std::string, std::size_t> perAddress;  // not this PC, not proxies
    RefusalLog refusals;
};

class ConnectionCounter {
  public:
    // `perAddress`: count it against its address now (false for this PC and for a proxy,
    // whose clients are known only from their requests).
    ConnectionCounter(ServerState& state, std::string address, bool perAddress)
        : state_(&state), address_(std::move(address)), counted_(perAddress) {
        ++state_->connections;
        if (counted_) {
            ++state_->perAddress[address_];
        }
    }
    // Counts a proxied connection against the client it turned out to carry; false (and not
    // counted) when that client is at its limit.
    bool AttributeTo(const std::string& address) {
        if (counted_) {
            return true;
        }
        std::size_t& count = state_->perAddress[address];
        if (count >= state_->options.maxPerAddress) {
            if (count == 0) {
                state_->perAddress.erase(address);
            }
            return false;
        }
        ++count;
        address_ = address;
        counted_ = true;
        return true;
    }
    ~ConnectionCounter() {
        if (state_ == nullptr) {
            return;
        }
        --state_->connections;
        if (counted_ && --state_->perAddress[address_] == 0) {
            state_->perAddress.erase(address_);
        }
    }
    ConnectionCounter(ConnectionCounter&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)),
          address_(std::move(other.address_)),
          counted_(other.counted_) {}
    ConnectionCounter& operator=(ConnectionCounter&&) = delete;

  private:
    ServerState* state_;
    std::string address_;
    bool counted_;
};

template <class Stream>
bool IsSecure() {
    return !std::is_same_v<Stream, beast::tcp_stream>;
}

template <class Stream>
void ShutDown(Stream& stream) {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        beast::get_lowest_layer(stream).close();
    }
}

// ---- WebSocket ---------------------------------------------------------------------------

// One WebSocket connection: reads frames into the broker and writes its queued frames one
// at a time. Lives while an operation is pending or the broker holds it.
template <class Stream>
class WsSession : public IBrokerLink, public std::enable_shared_from_this<WsSession<Stream>> {
  public:
    WsSession(Stream&& stream, ServerState& state, ConnectionCounter counter, LinkInfo info)
        : ws_(std::move(stream)),
          state_(state),
          counter_(std::move(counter)),
          info_(std::move(info)),
          helloTimer_(state.ioc) {}

    void Accept(http::request<http::empty_body> request) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kWebSocketHandshakeTimeout;
        timeouts.idle_timeout = kWebSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, kServerName);
        }));
        ws_.read_message_max(state_.options.maxMessageBytes);
        ws_.async_accept(request,
                         beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
    }

    void Send(std::string text) override {
        if (closeRequested_ || finished_) {
            return;
        }
        queuedBytes_ += text.size();
        if (queuedBytes_ > kMaxQueuedBytes) {
            Log(LogLevel::Warn,
                "Signal: dropping " + info_.address + ": it does not read its messages");
            Abort();
            return;
        }
        queue_.push_back(std::move(text));
        if (!writing_) {
            DoWrite();
        }
    }

    void Close() override {
        closeRequested_ = true;
        if (!writing_) {
            DoClose();
        }
    }

  private:
    void OnAccept(beast::error_code error) {
        if (error) {
            return;  // the handshake failed: nothing was opened
        }
        id_ = state_.broker.OnOpen(this->shared_from_this(), info_);
        opened_ = true;
        helloTimer_.expires_after(kHelloTimeout);
        helloTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec && !self->finished_ && !self->state_.broker.HasRole(self->id_)) {
                self->Close();
            }
        });
        DoRead();
    }

    void DoRead() {
        ws_.async_read(buffer_,
                       beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t) {
        if (error) {
            if (error == websocket::error::message_too_big) {
                Log(LogLevel::Warn, "Signal: closing " + info_.address + ": message too big");
            }
            Finish();
            return;
        }
        if (ws_.got_text()) {
            const auto data = buffer_.cdata();
            state_.broker.OnMessage(
                id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
        } else {
            state_.broker.OnMessage(id_, "binary");  // not JSON: counted like any bad message
        }
        buffer_.consume(buffer_.size());
        if (!finished_) {
            DoRead();
        }
    }

    void DoWrite() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()),
                        beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
    }

    void OnWrite(beast::error_code error, std::size_t) {
        writing_ = false;
        if (error) {
            Abort();
            return;
        }
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
        if (!queue_.empty()) {
            DoWrite();
        } else if (closeRequested_) {
            DoClose();
        }
    }

    void DoClose() {
        if (closeStarted_ || finished_) {
            return;
        }
        closeStarted_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code) {
                            // The pending read completes next and finishes the session.
                        });
    }

    void Abort() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        Finish();
    }

    void Finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        helloTimer_.cancel();
        queue_.clear();
        if (opened_) {
            // Releases the broker's reference; pending handlers keep us alive until they run.
            state_.broker.OnClosed(id_);
        }
    }

    websocket::stream<Stream> ws_;
    ServerState& state_;
    ConnectionCounter counter_;
    LinkInfo info_;
    net::steady_timer helloTimer_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t id_ = 0;
    bool opened_ = false;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closeStarted_ = false;
    bool finished_ = false;
};

// ---- HTTP --------------------------------------------------------------------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Stream&& stream, beast::flat_buffer buffer, ServerState& state,
                ConnectionCounter counter, tcp::endpoint remote)
        : stream_(std::move(stream)),
          buffer_(std::move(buffer)),
          state_(state),
          counter_(std::move(counter)),
          remote_(remote) {}

    void Run() { DoRead(); }

  private:
    void DoRead() {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(0);
        beast::get_lowest_layer(stream_).expires_after(kHttpReadTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t) {
        if (error == http::error::end_of_stream) {
            ShutDown(stream_);
            return;
        }
        if (error) {
            return;
        }
        http::request<http::empty_body> request = parser_->release();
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
        const std::string_view path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(request) && path == kWebSocketPath) {
            Upgrade(std::move(request), client);
            return;
        }
        Respond(BuildResponse(request, client));
    }

    // Who sent this request: the socket's address, or a trusted proxy's word for it. Every
    // X-Forwarded-For field counts, in order, so that a second one cannot hide the first.
    AccessPolicy::Client ResolveClient(const http::request<http::empty_body>& request) const {
        std::optional<std::string> forwarded;
        const auto [first, last] = request.equal_range("X-Forwarded-For");
        for (auto field = first; field != last; ++field) {
            const std::string value(field->value());
            forwarded = forwarded ? *forwarded + "," + value : value;
        }
        return state_.policy.ResolveClient(AddressText(remote_.address()), forwarded);
    }

    // DNS rebinding and other sites' pages: the Host must name this machine, and a browser's
    // Origin must match it (programs such as the host send no Origin). Pages and WebSocket
    // alike; a refusal is answered with 403 and the connection closed.
    bool Admissible(const http::request<http::empty_body>& request,
                    const AccessPolicy::Client& client) {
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
        if (originHeader != request.end()) {
            const std::string_view origin(originHeader->value().data(),
                                          originHeader->value().size());
            if (!state_.policy.OriginAllowed(origin, host)) {
                const bool ws = websocket::is_upgrade(request);
                state_.refusals.Write(std::string("Signal: refused a ") +
                                      (ws ? "WebSocket" : "request") + " from " + client.address +
                                      " opened by " +
                                      PrintableText(origin, kLoggedHeaderCharacters));
                Refuse(request, http::status::forbidden, "Forbidden: foreign origin\n");
                return false;
            }
        }
        return true;
    }

    void Refuse(const http::request<http::empty_body>& request, http::status status,
                std::string body) {
        auto response = MakeResponse(request, status, "text/plain; charset=utf-8", std::move(body));
        response.keep_alive(false);
        Respond(std::move(response));
    }

    void Upgrade(http::request<http::empty_body> request, const AccessPolicy::Client& client) {
        if (client.viaProxy && !counter_.AttributeTo(client.address)) {
            state_.refusals.Write("Signal: refusing connections: too many connections from " +
                                  client.address);
            Refuse(request, http::status::service_unavailable, "Too many connections\n");
            return;
        }
        auto session =
            std::make_shared<WsSession<Stream>>(std::move(stream_), state_, std::move(counter_),
                                                LinkInfo{client.address, client.thisPc});
        session->Accept(std::move(request));
    }

    http::response<http::string_body> MakeResponse(const http::request<http::empty_body>& request,
                                                   http::status status, std::string contentType,
                                                   std::string body) const {
        http::response<http::string_body> response{status, request.version()};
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
        if (head) {
            const auto length = response.body().size();
            response.body().clear();
            response.content_length(length);
        }
        return response;
    }

    http::response<http::string_body> BuildResponse(const http::request<http::empty_body>& request,
                                                    const AccessPolicy::Client& client) {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            auto response = MakeResponse(request, http::status::method_not_allowed,
                                         "text/plain; charset=utf-8", "Method not allowed\n");
            response.set(http::field::allow, "GET, HEAD");
            return response;
        }
        const std::string_view target(request.target().data(), request.target().size());
        if (target == "/healthz" && client.thisPc) {  // counts are nobody else's business
            const BrokerStats stats = state_.broker.stats();
            return MakeResponse(request, http::status::ok, "application/json",
                                "{\"sessions\":" + std::to_string(stats.sessions) +
                                    ",\"links\":" + std::to_string(stats.links) +
                                    ",\"connections\":" + std::to_string(state_.connections) +
                                    "}\n");
        }
        if (std::optional<StaticFiles::File> file = state_.files.Find(target)) {
            return MakeResponse(request, http::status::ok, file->contentType,
                                std::move(file->body));
        }
        return MakeResponse(request, http::status::not_found, "text/plain; charset=utf-8",
                            "Not found\n");
    }

    void Respond(http::response<http::string_body> response) {
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
        http::async_write(
            stream_, *shared,
            [self = this->shared_from_this(), shared](beast::error_code error, std::size_t) {
                if (error) {
                    return;
                }
                if (shared->keep_alive()) {
                    self->DoRead();
                } else {
                    ShutDown(self->stream_);
                }
            });
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    ServerState& state_;
    ConnectionCounter counter_;
    tcp::endpoint remote_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

// ---- TLS detection and accepting ----------------------------------------------------------

// With a certificate, one port serves both: TLS when the first bytes are a TLS handshake,
// plain HTTP otherwise (the host on this PC keeps using ws://127.0.0.1).
class DetectSession : public std::enable_shared_from_this<DetectSession> {
  public:
    DetectSession(tcp::socket socket, ServerState& state, ConnectionCounter counter,
                  tcp::endpoint remote)
        : stream_(std::move(socket)),
          state_(state),
          counter_(std::move(counter)),
          remote_(remote) {}

    void Run() {
        stream_.expires_after(kTlsHandshakeTimeout);
        beast::async_detect_ssl(
            stream_, buffer_,
            beast::bind_front_handler(&DetectSession::OnDetect, shared_from_this()));
    }

  private:
    void OnDetect(beast::error_code error, bool tls) {
        if (error) {
            return;
        }
        if (!tls) {
            std::make_shared<HttpSession<beast::tcp_stream>>(std::move(stream_), std::move(buffer_),
                                                             state_, std::move(counter_), remote_)
                ->Run();
            return;
        }
        tlsStream_.emplace(std::move(stream_), *state_.tls);
        tlsStream_->async_handshake(
            ssl::stream_base::server, buffer_.data(),
            beast::bind_front_handler(&DetectSession::OnHandshake, shared_from_this()));
    }

    void OnHandshake(beast::error_code error, std::size_t used) {
        if (error) {
            return;
        }
        buffer_.consume(used);
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            std::move(*tlsStream_), std::move(buffer_), state_, std::move(counter_), remote_)
            ->Run();
    }

    beast::tcp_stream stream_;
    ServerState& state_;
    ConnectionCounter counter_;
    tcp::endpoint remote_;
    beast::flat_buffer buffer_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tlsStream_;
};

}  // namespace

struct SignalServer::Impl {
    Impl(SignalOptions options, std::filesystem::path webDir)
        : state(std::move(options), std::move(webDir), ioc),
          acceptor(ioc),
          signals(ioc, SIGINT, SIGTERM) {}

    void DoAccept() {
        acceptor.async_accept(ioc, [this](beast::error_code error, tcp::socket socket) {
            if (error == net::error::operation_aborted) {
                return;
            }
            if (error) {
                RetryAcceptLater(error);
                return;
            }
            if (acceptRetry != decltype(acceptRetry)::zero()) {
                acceptRetry = decltype(acceptRetry)::zero();
                Log(LogLevel::Info, "Signal: accepting connections again");
            }
            OnAccept(std::move(socket));
            DoAccept();
        });
    }

    // Out of descriptors (or memory) the same accept fails at once, again and again: waiting
    // between tries keeps the loop from spinning while the connections that hold them end.
    void RetryAcceptLater(const beast::error_code& error) {
        if (acceptRetry == decltype(acceptRetry)::zero()) {
            Log(LogLevel::Warn, "Signal: cannot accept connections (" + error.message() +
                                    "); retrying, up to once a second, until some close");
            acceptRetry = kFirstAcceptRetry;
        } else {
            acceptRetry = std::min<std::chrono::milliseconds>(acceptRetry * 2, kLastAcceptRetry);
        }
        acceptTimer.expires_after(acceptRetry);
        acceptTimer.async_wait([this](beast::error_code waited) {
            if (!waited) {
                DoAccept();
            }
        });
    }

    void OnAccept(tcp::socket socket) {
        beast::error_code ec;
        const tcp::endpoint remote = socket.remote_endpoint(ec);
        if (ec) {
            return;
        }
        // Signaling messages are small and latency matters more than packing them.
        socket.set_option(tcp::no_delay(true), ec);
        const std::string address = AddressText(remote.address());
        // This PC is exempt from the per-address limit; a proxy's clients are counted once
        // their requests say who they are.
        const bool perAddress =
            !AccessPolicy::IsLoopbackAddress(address) && !state.policy.IsTrustedProxy(address);
        if (state.connections >= state.options.maxConnections) {
            state.refusals.Write("Signal: refusing connections: too many connections");
            return;  // the socket closes as it goes out of scope
        }
        if (perAddress) {
            auto it = state.perAddress.find(address);
            if (it != state.perAddress.end() && it->second >= state.options.maxPerAddress) {
                state.refusals.Write("Signal: refusing connections: too many connections from " +
                                     address);
                return;
            }
        }
        ConnectionCounter counter(state, address, perAddress);
        if (state.tls) {
            std::make_shared<DetectSession>(std::move(socket), state, std::move(counter), remote)
                ->Run();
        } else {
            std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                             beast::flat_buffer(), state,
                                                             std::move(counter), remote)
                ->Run();
        }
    }

    // Raises the soft open-files limit to the hard one, and keeps the connection limit below
    // what the descriptors left allow, so that connections run out before descriptors do.
    void FitConnectionsToDescriptors() {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return;
        }
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
        if (limit.rlim_cur == RLIM_INFINITY) {
            return;
        }
        const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
        const std::size_t fits = descriptors > 2 * kReservedDescriptors
                                     ? descriptors - kReservedDescriptors
                                     : std::max<std::size_t>(descriptors / 2, 1);
        if (state.options.maxConnections > fits) {
            Log(LogLevel::Warn, "Signal: at most " + std::to_string(fits) +
                                    " connections at once: the open-files limit is " +
                                    std::to_string(descriptors));
            state.options.maxConnections = fits;
        }
    }

    net::io_context ioc{1};
    ServerState state;
    tcp::acceptor acceptor;
    net::signal_set signals;
    net::steady_timer acceptTimer{ioc};
    std::chrono::milliseconds acceptRetry{0};  // zero while accepting works
};

SignalServer::SignalServer(SignalOptions options) {
    std::filesystem::path webDir = options.webDir;
    impl_ = std::make_unique<Impl>(std::move(options), std::move(webDir));
}

SignalServer::~SignalServer() = default;

bool SignalServer::Start() {
    ServerState& state = impl_->state;
    impl_->FitConnectionsToDescriptors();
    const SignalOptions& options = state.options;
    if (!options.tlsCertFile.empty()) {
        try {
            state.tls.emplace(ssl::context::tls_server);
            state.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                   ssl::context::no_tlsv1_1);
            if (!options.tlsCertPem.empty()) {
                state.tls->use_certificate_chain(
                    net::buffer(options.tlsCertPem.data(), options.tlsCertPem.size()));
                state.tls->use_private_key(
                    net::buffer(options.tlsKeyPem.data(), options.tlsKeyPem.size()),
                    ssl::context::pem);
            } else {
                state.tls->use_certificate_chain_file(options.tlsCertFile);
                state.tls->use_private_key_file(options.tlsKeyFile, ssl::context::pem);
            }
            // What a friend compares with the browser's certificate viewer.
            if (X509* certificate = SSL_CTX_get0_certificate(state.tls->native_handle())) {
                state.fingerprint = CertificateFingerprint(*certificate);
            }
        } catch (const std::exception& e) {
            Log(LogLevel::Error, "Signal: cannot load the certificate " + options.tlsCertFile +
                                     " / key " + options.tlsKeyFile + ": " + e.what());
            return false;
        }
    }
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(options.bindAddress, ec);
    if (ec) {
        Log(LogLevel::Error,
            "Signal: bad --bind address '" + options.bindAddress + "': " + ec.message());
        return false;
    }
    const tcp::endpoint endpoint(address, options.port);
    auto& acceptor = impl_->acceptor;
    auto fail = [&](const char* step) {
        Log(LogLevel::Error, std::string("Signal: cannot listen on ") + options.bindAddress + ":" +
                                 std::to_string(options.port) + " (" + step + "): " + ec.message());
        return false;
    };
    if (acceptor.open(endpoint.protocol(), ec); ec)
        return fail("open");
    if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec)
        return fail("reuse_address");
    if (acceptor.bind(endpoint, ec); ec)
        return fail("bind");
    if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec)
        return fail("listen");
    state.port = acceptor.local_endpoint().port();
    return true;
}

void SignalServer::Run() {
    ServerState& state = impl_->state;
    const std::string scheme = state.tls ? "https" : "http";
    Log(LogLevel::Info, "Signal: listening on " + scheme + "://" + state.options.bindAddress + ":" +
                            std::to_string(state.port) + " (WebSocket " + kWebSocketPath +
                            "), pages from " + state.files.root().string());
    // Loopback stays plain HTTP: the browser on this PC treats it as secure anyway.
    Log(LogLevel::Info,
        "Signal: host page (on this PC): http://127.0.0.1:" + std::to_string(state.port) + "/host");
    if (!state.fingerprint.empty()) {
        Log(LogLevel::Info, "Signal: certificate SHA-256 fingerprint: " + state.fingerprint);
        Log(LogLevel::Info,
            "Signal:   (friends see a one-time warning; they can check this "
            "fingerprint in the browser's certificate viewer)");
    }
    impl_->signals.async_wait([this](beast::error_code error, int) {
        if (!error) {
            Log(LogLevel::Info, "Signal: stopping");
            Stop();
        }
    });
    impl_->DoAccept();
    impl_->ioc.run();
}

void SignalServer::Stop() {
    impl_->ioc.stop();
}

std::uint16_t SignalServer::port() const {
    return impl_->state.port;
}

}  // namespace sk
