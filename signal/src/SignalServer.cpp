#include "SignalServer.h"

#include "QrTerminal.h"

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

#include "Broker.h"
#include "NetworkAddresses.h"
#include "StaticFiles.h"
#include "log/Log.h"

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

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return "";
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string AddressText(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

bool IsLoopback(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

// Counts a connection against the global and per-address limits for as long as it lives.
class ConnectionCounter;

struct ServerState {
    ServerState(SignalOptions opts, std::filesystem::path webDir, net::io_context& io)
        : options(std::move(opts)), files(std::move(webDir)), broker(MakeBrokerConfig()), ioc(io) {}

    Broker::Config MakeBrokerConfig() {
        Broker::Config config;
        config.iceServers = options.iceServers;
        config.iceUsername = options.iceUsername;
        config.iceCredential = options.iceCredential;
        config.messagesPerSecond = options.messagesPerSecond;
        config.maxSessions = options.maxSessions;
        config.maxPendingPerSession = options.maxPendingPerSession;
        config.baseUrls = [this] { return BaseUrls(); };
        config.showJoinLink = [](const std::string& joinUrl) { LogJoinQr(joinUrl); };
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
            urls.push_back(scheme + "127.0.0.1" + suffix);
        } else {
            const bool v6 = options.bindAddress.find(':') != std::string::npos;
            urls.push_back(scheme + (v6 ? "[" + options.bindAddress + "]" : options.bindAddress) +
                           suffix);
        }
        return urls;
    }

    SignalOptions options;
    StaticFiles files;
    Broker broker;
    net::io_context& ioc;
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;
    std::size_t connections = 0;
    std::unordered_map<std::string, std::size_t> perAddress;  // non-loopback addresses only
};

class ConnectionCounter {
  public:
    ConnectionCounter(ServerState& state, std::string address, bool loopback)
        : state_(&state), address_(std::move(address)), counted_(!loopback) {
        ++state_->connections;
        if (counted_) {
            ++state_->perAddress[address_];
        }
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
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(request) && path == kWebSocketPath) {
            Upgrade(std::move(request));
            return;
        }
        Respond(BuildResponse(request));
    }

    // The address the client connects from: the socket's, or the proxy's word for it.
    std::pair<std::string, bool> ClientAddress(
        const http::request<http::empty_body>& request) const {
        net::ip::address address = remote_.address();
        if (state_.options.trustProxy) {
            const auto header = request["X-Forwarded-For"];
            const std::string_view forwarded(header.data(), header.size());
            const auto comma = forwarded.rfind(',');
            const std::string last =
                Trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
            beast::error_code ec;
            const auto parsed = net::ip::make_address(last, ec);
            if (!ec) {
                address = parsed;
            }
        }
        return {AddressText(address), IsLoopback(address)};
    }

    // A page of another site open in the same browser must not drive our WebSocket: browsers
    // always send Origin, and ours names the address the page was loaded from. Programs (the
    // host) send no Origin at all.
    bool OriginAllowed(const http::request<http::empty_body>& request) const {
        const auto originHeader = request.find(http::field::origin);
        if (originHeader == request.end()) {
            return true;
        }
        const std::string_view origin(originHeader->value().data(), originHeader->value().size());
        if (!state_.options.publicUrl.empty() &&
            EqualsIgnoringCase(origin, state_.options.publicUrl)) {
            return true;
        }
        const std::string host(request[http::field::host]);
        if (host.empty()) {
            return false;
        }
        return EqualsIgnoringCase(origin, "http://" + host) ||
               EqualsIgnoringCase(origin, "https://" + host);
    }

    void Upgrade(http::request<http::empty_body> request) {
        auto [address, loopback] = ClientAddress(request);
        if (!OriginAllowed(request)) {
            Log(LogLevel::Warn, "Signal: refused a WebSocket from " + address + " opened by " +
                                    std::string(request[http::field::origin]));
            auto response =
                MakeResponse(request, http::status::forbidden, "text/plain; charset=utf-8",
                             "Forbidden: foreign origin\n");
            response.keep_alive(false);
            Respond(std::move(response));
            return;
        }
        auto session = std::make_shared<WsSession<Stream>>(
            std::move(stream_), state_, std::move(counter_), LinkInfo{address, loopback});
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

    http::response<http::string_body> BuildResponse(
        const http::request<http::empty_body>& request) {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            auto response = MakeResponse(request, http::status::method_not_allowed,
                                         "text/plain; charset=utf-8", "Method not allowed\n");
            response.set(http::field::allow, "GET, HEAD");
            return response;
        }
        const std::string_view target(request.target().data(), request.target().size());
        if (target == "/healthz") {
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
            if (!error) {
                OnAccept(std::move(socket));
            }
            DoAccept();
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
        const bool loopback = IsLoopback(remote.address());
        const std::string address = AddressText(remote.address());
        if (state.connections >= state.options.maxConnections) {
            LogRefusal("too many connections");
            return;  // the socket closes as it goes out of scope
        }
        if (!loopback) {
            auto it = state.perAddress.find(address);
            if (it != state.perAddress.end() && it->second >= state.options.maxPerAddress) {
                LogRefusal("too many connections from " + address);
                return;
            }
        }
        ConnectionCounter counter(state, address, loopback);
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

    // Refusals come in bursts under attack: one line per second at most.
    void LogRefusal(const std::string& reason) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog >= 1s) {
            lastRefusalLog = now;
            Log(LogLevel::Warn, "Signal: refusing connections: " + reason);
        }
    }

    net::io_context ioc{1};
    ServerState state;
    tcp::acceptor acceptor;
    net::signal_set signals;
    std::chrono::steady_clock::time_point lastRefusalLog{};
};

SignalServer::SignalServer(SignalOptions options) {
    std::filesystem::path webDir = options.webDir;
    impl_ = std::make_unique<Impl>(std::move(options), std::move(webDir));
}

SignalServer::~SignalServer() = default;

bool SignalServer::Start() {
    ServerState& state = impl_->state;
    const SignalOptions& options = state.options;
    if (!options.tlsCertFile.empty()) {
        try {
            state.tls.emplace(ssl::context::tls_server);
            state.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                   ssl::context::no_tlsv1_1);
            state.tls->use_certificate_chain_file(options.tlsCertFile);
            state.tls->use_private_key_file(options.tlsKeyFile, ssl::context::pem);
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
    Log(LogLevel::Info, "Signal: host page (on this PC): " + scheme +
                            "://127.0.0.1:" + std::to_string(state.port) + "/host");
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
