/*
 * Runs the host's signaling WebSocket on an I/O thread of its own for each Connect. A Session owns
 * the io_context, an optional TLS context and one Link. The Link walks through resolve, TCP
 * connect, the TLS handshake when secure and the WebSocket handshake, then queues the host
 * registration and reads in a loop, handing each text frame to signaling::Dispatch. Sends from any
 * thread are posted to the I/O thread and queued in an outbox, so only one write is in flight at a
 * time. Close posts BeginClose and waits up to kCloseWait for the thread to leave run(), stopping
 * the context if it has not.
 */
#include "net/SignalingClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <type_traits>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "log/Log.h"
#include "net/SignalingProtocol.h"
#include "net/WebSocketUrl.h"

namespace sk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Bounds only the TCP connect; it is set on the lowest layer just before async_connect.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Opening and closing handshakes (TLS and WebSocket) each get this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long Close waits for the close handshake before it cuts the connection.
constexpr auto kCloseWait = std::chrono::seconds(3);
// Far above any SDP; keeps a misbehaving server from making the host buffer without bound.
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Accepts IPv4 and IPv6 literals. It decides whether the certificate is matched against an address
// or a host name.
bool IsIpAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One WebSocket on the session's I/O context. Every member function runs on the I/O thread.
class Link {
  public:
    virtual ~Link() = default;
    virtual void Open() = 0;
    virtual void Write(std::string text) = 0;
    virtual void BeginClose() = 0;

    // Read from any thread: whether sends are accepted.
    bool IsOpen() const { return open_.load(); }

  protected:
    std::atomic<bool> open_{false};
};

// Secure picks the TLS or the plain TCP layer at compile time. Each handler captures
// shared_from_this, so the link lives as long as any of its operations is pending.
template <bool Secure>
class WebSocketLink : public Link, public std::enable_shared_from_this<WebSocketLink<Secure>> {
    using Layer =
        std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  public:
    // When Secure, `tls` must point to a context that outlives the stream, because MakeStream
    // dereferences it.
    WebSocketLink(asio::io_context& io, ssl::context* tls, WebSocketUrl url,
                  SignalingClient::Callbacks callbacks, std::string hostSecret)
        : resolver_(io),
          ws_(MakeStream(io, tls)),
          url_(std::move(url)),
          callbacks_(std::move(callbacks)),
          hostSecret_(std::move(hostSecret)) {}

    void Open() override {
        resolver_.async_resolve(url_.host, url_.port,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, tcp::resolver::results_type found) {
                                    self->OnResolved(ec, std::move(found));
                                });
    }

    // The front of outbox_ is the write in flight. Example: two Writes in a row; the first finds
    // the queue at size 1 and starts WriteNext, the second waits until OnWritten pops the first
    // and sends it.
    void Write(std::string text) override {
        if (!open_ || closeRequested_) {
            return;  // sends are lost once the socket is not open
        }
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) {
            WriteNext();
        }
    }

    // Runs at most once, and does nothing after Finish.
    void BeginClose() override {
        if (finished_ || closeRequested_) {
            return;
        }
        closeRequested_ = true;
        // Cancelling the resolver or closing the socket makes the running step's handler see an
        // error. Fail then stays silent, because closeRequested_ is set, and calls Finish.
        if (!open_) {
            // Still connecting: cancel whatever step is running; its handler finishes.
            resolver_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        // Only one write may run at a time, so the close frame waits until the queued messages are
        // sent.
        if (outbox_.empty()) {
            SendClose();
        }  // else the last write completion sends the close frame
    }

  private:
    static websocket::stream<Layer> MakeStream(asio::io_context& io, ssl::context* tls) {
        if constexpr (Secure) {
            return websocket::stream<Layer>(io, *tls);
        } else {
            (void)tls;
            return websocket::stream<Layer>(io);
        }
    }

    void OnResolved(beast::error_code ec, tcp::resolver::results_type found) {
        if (ec) {
            return Fail(ec, "cannot resolve " + url_.host);
        }
        // If the connect runs past the deadline, the tcp_stream fails it with a timeout and
        // OnConnected calls Fail.
        beast::get_lowest_layer(ws_).expires_after(kConnectTimeout);
        beast::get_lowest_layer(ws_).async_connect(
            found, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                self->OnConnected(ec);
            });
    }

    void OnConnected(beast::error_code ec) {
        if (ec) {
            return Fail(ec, "cannot connect to " + url_.Authority());
        }
        if constexpr (Secure) {
            if (!PrepareCertificateCheck()) {
                return Fail(ec, "cannot set up TLS for " + url_.host);
            }
            beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
            ws_.next_layer().async_handshake(
                ssl::stream_base::client,
                [self = this->shared_from_this()](beast::error_code ec) { self->OnTlsReady(ec); });
        } else {
            StartWebSocketHandshake();
        }
    }

    // SNI and the name (or address) that the server's certificate must carry.
    bool PrepareCertificateCheck() {
        // An address is matched against the certificate's IP entries and sends no SNI. A name is
        // sent as SNI and must match the certificate's host names.
        SSL* session = ws_.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(session);
        if (IsIpAddress(url_.host)) {
            return X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) == 1;
        }
        return SSL_set_tlsext_host_name(session, url_.host.c_str()) == 1 &&
               X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0) == 1;
    }

    void OnTlsReady(beast::error_code ec) {
        if (ec) {
            // SSL_get_verify_result tells a rejected certificate apart from other handshake
            // failures, so the log can name the verifier's reason.
            const long verdict = SSL_get_verify_result(ws_.next_layer().native_handle());
            if (verdict != X509_V_OK) {
                return Fail(ec, "TLS handshake with " + url_.Authority() +
                                    " failed: server certificate not trusted (" +
                                    X509_verify_cert_error_string(verdict) + ")");
            }
            return Fail(ec, "TLS handshake with " + url_.Authority() + " failed");
        }
        StartWebSocketHandshake();
    }

    void StartWebSocketHandshake() {
        // The WebSocket's own timeouts take over from the TCP stream's.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kHandshakeTimeout;
        // Only the handshake is timed: an open connection may stay silent indefinitely without
        // being dropped or pinged.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "skylark-host");
        }));
        // A larger message fails the read, and OnRead then logs the connection as lost and
        // finishes.
        ws_.read_message_max(kMaxMessageBytes);
        ws_.async_handshake(url_.Authority(), url_.target,
                            [self = this->shared_from_this()](beast::error_code ec) {
                                self->OnWebSocketReady(ec);
                            });
    }

    void OnWebSocketReady(beast::error_code ec) {
        if (ec) {
            return Fail(ec, "WebSocket handshake with " + url_.Authority() + " failed");
        }
        // open_ must be set before the Write below, because Write drops anything sent while open_
        // is false.
        open_ = true;
        Log(LogLevel::Info, "Signaling: connected, registering as host");
        Write(signaling::Serialize(signaling::HostCreate(hostSecret_)));
        Read();
    }

    void Read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    // websocket::error::closed means a close handshake completed, whichever side started it. Any
    // other error is a failure.
    void OnRead(beast::error_code ec) {
        if (ec) {
            if (ec == websocket::error::closed) {
                return Finish();  // a close handshake, started by either side
            }
            return Fail(ec, "connection to " + url_.Authority() + " lost");
        }
        if (ws_.got_text()) {
            const std::string text = beast::buffers_to_string(buffer_.data());
            // flat_buffer appends on each read, so it is emptied here; the next message then
            // starts from an empty buffer.
            buffer_.consume(buffer_.size());
            signaling::Dispatch(text, callbacks_);  // binary frames are ignored
        } else {
            buffer_.consume(buffer_.size());
        }
        // Reading stops once Finish has run.
        if (!finished_) {
            Read();
        }
    }

    void WriteNext() {
        // Every frame is sent as text.
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->OnWritten(ec);
                        });
    }

    void OnWritten(beast::error_code ec) {
        if (ec) {
            // A failed write drops everything still queued behind it.
            outbox_.clear();
            return Fail(ec, "send to " + url_.Authority() + " failed");
        }
        outbox_.pop_front();
        if (!outbox_.empty()) {
            WriteNext();
        } else if (closeRequested_ && open_) {
            SendClose();
        }
    }

    // On success the pending read then ends with websocket::error::closed, and OnRead calls
    // Finish. On failure Finish is called here directly.
    void SendClose() {
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code ec) {
                            if (ec) {
                                self->Finish();  // the pending read ends either way
                            }
                        });
    }

    // A failed step: one ERROR line, unless the failure is our own Close cutting it short.
    void Fail(beast::error_code ec, const std::string& what) {
        if (finished_) {
            return;
        }
        if (!closeRequested_) {
            Log(LogLevel::Error, "Signaling error: " + what + ": " + ec.message());
        }
        Finish();
    }

    // Cancelling the resolver and closing the socket ends every pending operation. Once no handler
    // is left, io_.run() returns and the session thread ends.
    void Finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        open_ = false;
        outbox_.clear();
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        Log(LogLevel::Info, "Signaling: closed");
    }

    tcp::resolver resolver_;
    websocket::stream<Layer> ws_;
    beast::flat_buffer buffer_;
    const WebSocketUrl url_;
    const SignalingClient::Callbacks callbacks_;
    const std::string hostSecret_;    // sent with the registration when not empty
    std::deque<std::string> outbox_;  // front: the write in flight
    bool closeRequested_ = false;
    bool finished_ = false;
};

}  // namespace

// One socket with the thread that runs it. Lives until both the client has let go of it and
// the thread has ended.
class SignalingClient::Session : public std::enable_shared_from_this<Session> {
  public:
    // For wss, the peer is verified against the default certificate store with TLS 1.2 at least.
    // link_ keeps a raw pointer to tls_.
    Session(const WebSocketUrl& url, const Callbacks& callbacks, const std::string& hostSecret) {
        if (url.secure) {
            tls_.emplace(ssl::context::tls_client);
            beast::error_code ignored;
            tls_->set_default_verify_paths(ignored);  // the system store (or SSL_CERT_FILE)
            tls_->set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
            link_ = std::make_shared<WebSocketLink<true>>(io_, &*tls_, url, callbacks, hostSecret);
        } else {
            link_ =
                std::make_shared<WebSocketLink<false>>(io_, nullptr, url, callbacks, hostSecret);
        }
    }

    // The thread's lambda holds a reference, so the last reference can be dropped on that thread
    // itself. A thread cannot join itself, so it is detached there.
    ~Session() {
        if (thread_.joinable()) {
            thread_.detach();  // only when Shutdown ran on this very thread
        }
    }

    void Start() {
        // Posted before the thread starts, so run() finds work; with no work queued it would
        // return at once.
        asio::post(io_, [link = link_] { link->Open(); });
        // The captured self keeps the Session, and with it io_ and the link, alive until run()
        // returns.
        thread_ = std::thread([self = shared_from_this()] {
            self->io_.run();
            // done_ is set under the mutex and notified, so Shutdown's wait cannot miss it.
            std::lock_guard lock(self->doneMutex_);
            self->done_ = true;
            self->doneChanged_.notify_all();
        });
    }

    void Send(std::string text) {
        // A quick early drop off the I/O thread. Write checks open_ again once it runs there, so a
        // message sent before the handshake ends is lost.
        if (!link_->IsOpen()) {
            return;
        }
        asio::post(io_, [link = link_, text = std::move(text)]() mutable {
            link->Write(std::move(text));
        });
    }

    // Closes the socket and waits for the thread (bounded). From the session's own thread
    // (a callback calling Close) it only starts the close: the thread ends by itself.
    void Shutdown() {
        asio::post(io_, [link = link_] { link->BeginClose(); });
        // Waiting here would block the very thread that must finish the close.
        if (std::this_thread::get_id() == thread_.get_id()) {
            return;
        }
        {
            std::unique_lock lock(doneMutex_);
            // If the close handshake has not ended within kCloseWait, stopping io_ forces run() to
            // return and abandons the handlers still pending.
            if (!doneChanged_.wait_for(lock, kCloseWait, [this] { return done_; })) {
                io_.stop();
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::optional<ssl::context> tls_;  // declared first: outlives the socket and its handlers
    asio::io_context io_;
    std::shared_ptr<Link> link_;
    std::thread thread_;
    bool done_ = false;  // the thread has left io_.run()
    // Guards done_.
    std::mutex doneMutex_;
    std::condition_variable doneChanged_;
};

SignalingClient::SignalingClient() = default;

SignalingClient::~SignalingClient() {
    Close();
}

bool SignalingClient::Connect(const std::string& url, const Callbacks& callbacks,
                              const std::string& hostSecret) {
    // At most one session exists; the earlier one is shut down before the new URL is parsed.
    Close();
    std::string error;
    const std::optional<WebSocketUrl> parsed = WebSocketUrl::Parse(url, &error);
    if (!parsed) {
        Log(LogLevel::Error, "Signaling error: bad server URL '" + url + "': " + error);
        return false;
    }
    auto session = std::make_shared<Session>(*parsed, callbacks, hostSecret);
    // Started before it is published, so a sender that copies the handle gets a running session.
    session->Start();
    std::lock_guard lock(sessionMutex_);
    session_ = std::move(session);
    return true;
}

void SignalingClient::Close() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionMutex_);
        // The handle is taken out under the lock, but Shutdown runs outside it. Senders are
        // therefore not held for up to kCloseWait.
        session = std::move(session_);
        session_.reset();
    }
    if (session) {
        session->Shutdown();
    }
}

void SignalingClient::SendText(std::string text) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionMutex_);
        // A copied handle keeps the session alive even if Close runs on another thread during the
        // send.
        session = session_;
    }
    if (session) {
        session->Send(std::move(text));
    }
}

void SignalingClient::Send(const nlohmann::json& message) {
    SendText(signaling::Serialize(message));
}

void SignalingClient::SendGrant(const std::string& clientId) {
    Send(signaling::Grant(clientId));
}

void SignalingClient::SendDeny(const std::string& clientId) {
    Send(signaling::Deny(clientId));
}

void SignalingClient::SendDescription(const std::string& sdp, const std::string& type,
                                      const std::string& clientId) {
    Send(signaling::Description(sdp, type, clientId));
}

void SignalingClient::SendCandidate(const std::string& candidate, const std::string& mid,
                                    const std::string& clientId) {
    Send(signaling::Candidate(candidate, mid, clientId));
}

void SignalingClient::SendWindows(const std::vector<std::string>& windows,
                                  const std::string& current) {
    Send(signaling::Windows(windows, current));
}

void SignalingClient::SendStats(const std::vector<ClientEstimate>& clients,
                                std::uint32_t encoderKbps) {
    Send(signaling::Stats(clients, encoderKbps));
}

}  // namespace sk
