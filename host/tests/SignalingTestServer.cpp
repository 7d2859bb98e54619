#include "SignalingTestServer.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/ChildProcess.h"

namespace sk::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Pending handlers hold a shared_ptr to the Impl, which keeps it alive. shared_from_this works
// only once a shared_ptr owns the object, so the accept loop starts in Run after make_shared
// rather than in the constructor.
class SignalingTestServer::Impl : public std::enable_shared_from_this<Impl> {
  public:
    explicit Impl(std::optional<Tls> tls) : acceptor_(io_) {
        if (tls) {
            // Loading throws if either file cannot be read, so construction fails before any
            // socket opens.
            tls_.emplace(ssl::context::tls_server);
            tls_->use_certificate_chain_file(tls->certificateFile);
            tls_->use_private_key_file(tls->keyFile, ssl::context::pem);
        }
        // Port 0 lets the kernel pick a free port, and port_ reads the choice back after listen so
        // url() can report it.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }

    void Run() {
        Accept();
        // done_ is moved into the thread, so Run can be called only once. finished_ was already
        // taken from it in the member initializers.
        thread_ = std::thread([this, done = std::move(done_)]() mutable {
            io_.run();
            done.set_value();
        });
    }

    void Stop() {
        // Closing every socket ends every pending operation, so the I/O thread runs out of work
        // and no handler keeps this object alive.
        asio::post(io_, [this] {
            beast::error_code ignored;
            acceptor_.close(ignored);
            for (auto& socket : all_) {
                std::visit(
                    [](auto& s) {
                        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                            beast::get_lowest_layer(*s).socket().close();
                        }
                    },
                    socket);
            }
            // Clearing the lists drops the sockets and the held handshakes, whose closures also
            // hold the Impl.
            all_.clear();
            held_.clear();
            socket_ = std::monostate{};
        });
        // Gives the posted close up to three seconds to let io_.run end on its own before it is
        // forced to stop.
        if (finished_.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            io_.stop();  // a client stuck in a handshake
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int port() const { return port_; }
    bool secure() const { return tls_.has_value(); }

    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }

    // Frames come out in arrival order across all clients. If none arrives within timeout, this
    // returns nullopt and leaves the queue untouched.
    std::optional<std::string> NextFrame(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) {
            return std::nullopt;
        }
        std::string frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

    void Send(std::string payload, bool text) {
        // Posting keeps socket_ on the I/O thread, and self keeps the Impl alive until the write
        // runs. Before any client connects, the monostate overload of Write does nothing.
        asio::post(io_, [self = shared_from_this(), payload = std::move(payload), text]() mutable {
            std::visit([&](auto& socket) { self->Write(socket, std::move(payload), text); },
                       self->socket_);
        });
    }

    void CloseClient() {
        asio::post(io_, [self = shared_from_this()] {
            std::visit(
                [](auto& socket) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(socket)>, std::monostate>) {
                        // The handler captures the socket so the stream outlives the asynchronous
                        // close; any close error is ignored.
                        socket->async_close(websocket::close_code::normal,
                                            [socket](beast::error_code) {});
                    }
                },
                self->socket_);
        });
    }

    // Drops the newest client without a close handshake: with a zero linger time the kernel
    // answers with a TCP reset, as when the server's machine or a middlebox drops the link.
    void ResetClient() {
        asio::post(io_, [self = shared_from_this()] {
            std::visit(
                [](auto& socket) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(socket)>, std::monostate>) {
                        auto& tcpSocket = beast::get_lowest_layer(*socket).socket();
                        beast::error_code ignored;
                        tcpSocket.set_option(asio::socket_base::linger(true, 0), ignored);
                        tcpSocket.close(ignored);
                    }
                },
                self->socket_);
        });
    }

    void Hold(bool hold) {
        asio::post(io_, [self = shared_from_this(), hold] {
            // Only the I/O thread reads hold_, so posting is what makes this change visible
            // without a lock.
            self->hold_ = hold;
            if (!hold) {
                // Releasing resumes every waiting handshake in the order they arrived.
                for (auto& resume : self->held_) {
                    resume();
                }
                self->held_.clear();
            }
        });
    }

  private:
    void Accept() {
        acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
            // An error, such as the acceptor being closed by Stop, ends the loop because Accept is
            // not called again.
            if (ec) {
                return;
            }
            if (self->tls_) {
                auto socket = std::make_shared<TlsSocket>(std::move(s), *self->tls_);
                socket->next_layer().async_handshake(ssl::stream_base::server,
                                                     [self, socket](beast::error_code ec) {
                                                         if (!ec) {
                                                             self->Handshake(socket);
                                                         }
                                                     });
            } else {
                self->Handshake(std::make_shared<PlainSocket>(std::move(s)));
            }
            // Re-arming at once lets more clients connect while this one is still handshaking.
            self->Accept();
        });
    }

    template <typename Socket>
    void Handshake(std::shared_ptr<Socket> socket) {
        // While held, the TCP and any TLS connection stay open but the WebSocket upgrade gets no
        // answer, so the client waits inside its handshake.
        if (hold_) {
            held_.push_back([self = shared_from_this(), socket] { self->Handshake(socket); });
            return;
        }
        socket->async_accept([self = shared_from_this(), socket](beast::error_code ec) {
            if (ec) {
                return;
            }
            // A later client replaces the earlier one as the target of Send, CloseClient and
            // ResetClient, while all_ keeps every client for Stop.
            self->socket_ = socket;
            self->all_.push_back(socket);
            {
                std::lock_guard lock(self->mutex_);
                // Counts completed WebSocket handshakes; nothing here decrements it.
                ++self->connections_;
            }
            self->Read(socket, std::make_shared<beast::flat_buffer>());
        });
    }

    template <typename Socket>
    void Read(std::shared_ptr<Socket> socket, std::shared_ptr<beast::flat_buffer> buffer) {
        socket->async_read(*buffer, [self = shared_from_this(), socket, buffer](
                                        beast::error_code ec, std::size_t) {
            std::string frame;
            // Any read error, a normal close included, adds one "<closed>" entry and ends the loop
            // for that socket.
            if (ec) {
                frame = "<closed>";
            } else if (socket->got_text()) {
                frame = beast::buffers_to_string(buffer->data());
            } else {
                // Binary frames are recorded only by size; a 4-byte frame becomes "<binary:4>".
                frame = "<binary:" + std::to_string(buffer->size()) + ">";
            }
            // Emptying the reused buffer keeps the next frame from being appended to this one.
            buffer->consume(buffer->size());
            {
                std::lock_guard lock(self->mutex_);
                self->frames_.push_back(frame);
            }
            self->changed_.notify_all();
            if (!ec) {
                self->Read(socket, buffer);
            }
        });
    }

    void Write(std::monostate&, std::string, bool) {}

    template <typename Socket>
    void Write(std::shared_ptr<Socket>& socket, std::string payload, bool text) {
        // Test sends are few and sequential: a blocking write on the I/O thread is enough.
        socket->text(text);
        // Write errors are ignored, so a lost send shows only in what the client side reports.
        beast::error_code ignored;
        socket->write(asio::buffer(payload), ignored);
    }

    std::optional<ssl::context> tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread thread_;
    std::promise<void> done_;
    // Must stay declared after done_, because its initializer calls done_.get_future().
    std::future<void> finished_ = done_.get_future();
    using Socket =
        std::variant<std::monostate, std::shared_ptr<PlainSocket>, std::shared_ptr<TlsSocket>>;
    Socket socket_;                            // the newest client; I/O thread only
    std::vector<Socket> all_;                  // every client; I/O thread only
    bool hold_ = false;                        // I/O thread only
    std::vector<std::function<void()>> held_;  // handshakes waiting; I/O thread only

    // Filled by the I/O thread and drained by NextFrame on the test thread.
    std::deque<std::string> frames_;
    int connections_ = 0;
    // Guards frames_ and connections_.
    std::mutex mutex_;
    std::condition_variable changed_;
};

SignalingTestServer::SignalingTestServer(std::optional<Tls> tls)
    : impl_(std::make_shared<Impl>(std::move(tls))) {
    impl_->Run();
}

SignalingTestServer::~SignalingTestServer() {
    impl_->Stop();
}

int SignalingTestServer::port() const {
    return impl_->port();
}

// The server never checks the request target, so /ws is only the path clients are told to use.
std::string SignalingTestServer::url() const {
    return std::string(impl_->secure() ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(impl_->port()) + "/ws";
}

int SignalingTestServer::connections() const {
    return impl_->connections();
}

std::optional<std::string> SignalingTestServer::NextFrame(std::chrono::milliseconds timeout) {
    return impl_->NextFrame(timeout);
}

void SignalingTestServer::SendText(const std::string& text) {
    impl_->Send(text, true);
}

void SignalingTestServer::SendBinary(const std::string& bytes) {
    impl_->Send(bytes, false);
}

void SignalingTestServer::CloseClient() {
    impl_->CloseClient();
}

void SignalingTestServer::ResetClient() {
    impl_->ResetClient();
}

void SignalingTestServer::HoldHandshakes() {
    impl_->Hold(true);
}

void SignalingTestServer::ReleaseHandshakes() {
    impl_->Hold(false);
}

// Writes cert.pem and key.pem into directory using the openssl command-line tool. It makes a
// self-signed P-256 certificate for CN localhost, valid one day, with names as the subjectAltName
// value. -nodes leaves the key unencrypted so the server can load it without a passphrase. If the
// command fails, it throws with openssl's error output.
SignalingTestServer::Tls MakeSelfSignedCertificate(const std::string& directory,
                                                   const std::string& names) {
    SignalingTestServer::Tls tls{directory + "/cert.pem", directory + "/key.pem"};
    const RunResult result = RunAndCapture(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=" + names,
         "-keyout", tls.keyFile, "-out", tls.certificateFile});
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl req failed: " + result.errors);
    }
    return tls;
}

}  // namespace sk::test
