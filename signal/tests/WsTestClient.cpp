/*
 * Implements the test WebSocket client with Boost.Beast. The constructor connects, optionally from
 * a bound local address, and does a blocking handshake. It then starts a chain of async reads and
 * runs the io_context on a thread of its own. Each read pushes the message text into a
 * mutex-guarded queue and notifies the condition variable that Receive and WaitClosed wait on.
 * Sends, Close and shutdown are posted to the io_context, so only the I/O thread touches the
 * socket and the outgoing queue.
 */
#include "WsTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace sk::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct WsTestClient::Impl {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    std::deque<std::string> outgoing;  // I/O thread only
    bool writing = false;              // I/O thread only
    std::thread thread;

    std::mutex mutex;
    // Guarded by mutex: messages read and not yet taken, and whether reading ended.
    std::deque<std::string> incoming;
    bool ended = false;
    std::condition_variable changed;

    // A read is re-armed only on success, so the chain stops at the first error, such as the
    // socket closing.
    void Read() {
        ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
            std::lock_guard lock(mutex);
            if (error) {
                ended = true;
            } else {
                incoming.push_back(beast::buffers_to_string(buffer.data()));
                // Clearing the buffer keeps the next message from being appended to this one.
                buffer.consume(buffer.size());
            }
            changed.notify_all();
            if (!error) {
                Read();
            }
        });
    }

    // Precondition: outgoing is nonempty and no write is in flight, since a stream allows one
    // pending async_write. The buffer refers to the front element, which stays in place until the
    // completion pops it.
    void Write() {
        writing = true;
        ws.async_write(net::buffer(outgoing.front()), [this](beast::error_code error, std::size_t) {
            writing = false;
            outgoing.pop_front();
            // On error the chain stops; because writing is now false, the next SendText starts a
            // new write.
            if (!error && !outgoing.empty()) {
                Write();
            }
        });
    }
};

// Each failure returns early, leaving connected_ false and no thread started, so the destructor
// skips the join.
WsTestClient::WsTestClient(std::uint16_t port, const Options& options)
    : impl_(std::make_unique<Impl>()) {
    beast::error_code error;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    if (!options.source.empty()) {
        impl_->ws.next_layer().open(tcp::v4(), error);
        if (!error) {
            // Port 0 lets the system choose the local port.
            impl_->ws.next_layer().bind({net::ip::make_address(options.source), 0}, error);
        }
        if (error) {
            return;
        }
    }
    impl_->ws.next_layer().connect(endpoint, error);
    if (error) {
        return;
    }
    impl_->ws.next_layer().set_option(tcp::no_delay(true), error);
    impl_->ws.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) {
                request.set(name, value);
            }
        }));
    // Limits incoming messages to 67,108,864 bytes.
    impl_->ws.read_message_max(64 * 1024 * 1024);
    impl_->ws.handshake(options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host,
                        options.path, error);
    if (error) {
        return;
    }
    impl_->ws.text(true);
    connected_ = true;
    // Queuing the read before the thread starts gives run work, so it does not return at once.
    impl_->Read();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WsTestClient::~WsTestClient() {
    if (impl_->thread.joinable()) {
        // Closing the socket fails the pending read, which ends the chain so that run returns and
        // join completes.
        net::post(impl_->ioc, [impl = impl_.get()] {
            beast::error_code ignored;
            impl->ws.next_layer().close(ignored);
        });
        impl_->thread.join();
    }
}

void WsTestClient::SendText(std::string text) {
    net::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)]() mutable {
        impl->outgoing.push_back(std::move(text));
        if (!impl->writing) {
            impl->Write();
        }
    });
}

std::optional<nlohmann::json> WsTestClient::Receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout,
                            [&] { return !impl_->incoming.empty() || impl_->ended; });
    // Messages queued before the connection ended are still returned.
    if (impl_->incoming.empty()) {
        return std::nullopt;
    }
    std::string text = std::move(impl_->incoming.front());
    impl_->incoming.pop_front();
    // With exceptions off, invalid JSON yields a discarded value instead of throwing.
    return nlohmann::json::parse(text, nullptr, false);
}

bool WsTestClient::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool WsTestClient::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

void WsTestClient::Close() {
    net::post(impl_->ioc, [impl = impl_.get()] {
        // ended is set once the read sees the close reply or an error.
        impl->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
}

}  // namespace sk::test
