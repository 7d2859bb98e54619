/*
 * Drives one WebSocket connection from upgrade to close. Accept sets timeouts and limits and
 * answers the upgrade; OnAccept registers with the broker, starts the hello timer and a read loop
 * that passes each message to the broker. Outgoing text goes through a queue with one write in
 * flight, and Close waits for it to drain. Finish marks the session done, cancels the timer and
 * tells the broker, reached from a failed read or from Abort.
 */
#include "WsSession.h"

#include <chrono>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log/Log.h"

namespace sk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWebSocketHandshakeTimeout = 10s;
// A silent peer is pinged after half of this and dropped after all of it.
constexpr auto kWebSocketIdleTimeout = 40s;
// A connection that has not said who it is by then is closed.
constexpr auto kHelloTimeout = 15s;
// A reader that falls this far behind (a stalled browser) is dropped instead of buffered.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

}  // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream&& stream, ServerState& state, ConnectionCounter counter,
                             LinkInfo info)
    : ws_(std::move(stream)),
      state_(state),
      counter_(std::move(counter)),
      info_(std::move(info)),
      helloTimer_(state.ioc) {}

template <class Stream>
void WsSession<Stream>::Accept(http::request<http::empty_body> request) {
    // Any deadline left on the TCP layer is cleared so it cannot cut the connection; the WebSocket
    // timeouts below take over.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kWebSocketHandshakeTimeout;
    timeouts.idle_timeout = kWebSocketIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, kServerName);
    }));
    // A larger incoming message fails the read with message_too_big, which OnRead logs before
    // finishing.
    ws_.read_message_max(state_.options.maxMessageBytes);
    ws_.async_accept(request,
                     beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
}

template <class Stream>
void WsSession<Stream>::Send(std::string text) {
    if (closeRequested_ || finished_) {
        return;
    }
    // Counted before the check, so even a single message above 4 MiB drops the connection; bytes
    // are subtracted again only when their write completes.
    queuedBytes_ += text.size();
    if (queuedBytes_ > kMaxQueuedBytes) {
        Log(LogLevel::Warn,
            "Signal: dropping " + info_.address + ": it does not read its messages");
        Abort();
        return;
    }
    queue_.push_back(std::move(text));
    // Only one async_write may be in flight; OnWrite starts the next one.
    if (!writing_) {
        DoWrite();
    }
}

template <class Stream>
void WsSession<Stream>::Close() {
    closeRequested_ = true;
    // With a write in flight, OnWrite starts the close once the queue is empty, so queued messages
    // go out first.
    if (!writing_) {
        DoClose();
    }
}

template <class Stream>
void WsSession<Stream>::OnAccept(beast::error_code error) {
    if (error) {
        return;  // the handshake failed: nothing was opened
    }
    id_ = state_.broker.OnOpen(this->shared_from_this(), info_);
    opened_ = true;
    helloTimer_.expires_after(kHelloTimeout);
    helloTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        // After 15 seconds, a session still open whose id the broker has given no role is closed.
        if (!ec && !self->finished_ && !self->state_.broker.HasRole(self->id_)) {
            self->Close();
        }
    });
    DoRead();
}

template <class Stream>
void WsSession<Stream>::DoRead() {
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
}

template <class Stream>
void WsSession<Stream>::OnRead(beast::error_code error, std::size_t) {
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
    // The whole message is consumed so the next read starts from an empty buffer.
    buffer_.consume(buffer_.size());
    // Handling the message may have made the broker send or close, which can abort this session;
    // no new read then.
    if (!finished_) {
        DoRead();
    }
}

template <class Stream>
void WsSession<Stream>::DoWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
}

template <class Stream>
void WsSession<Stream>::OnWrite(beast::error_code error, std::size_t) {
    writing_ = false;
    if (error) {
        Abort();
        return;
    }
    // queuedBytes_ still includes the message being written until this point.
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty()) {
        DoWrite();
    } else if (closeRequested_) {
        DoClose();
    }
}

template <class Stream>
void WsSession<Stream>::DoClose() {
    if (closeStarted_ || finished_) {
        return;
    }
    closeStarted_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](beast::error_code) {
                        // The pending read completes next and finishes the session.
                    });
}

template <class Stream>
void WsSession<Stream>::Abort() {
    beast::error_code ignored;
    // Closing the socket makes the pending read and write fail; Finish runs here at once, and
    // again without effect from their handlers.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Finish();
}

template <class Stream>
void WsSession<Stream>::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    // The cancelled timer's handler gets an error and does not close.
    helloTimer_.cancel();
    queue_.clear();
    if (opened_) {
        // Releases the broker's reference; pending handlers keep us alive until they run.
        state_.broker.OnClosed(id_);
    }
}

template class WsSession<PlainStream>;
template class WsSession<TlsStream>;

}  // namespace sk
