#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "BrokerLink.h"
#include "ConnectionCounter.h"
#include "ServerState.h"

namespace sk {

// One WebSocket connection: reads frames into the broker and writes its queued frames one
// at a time. Lives while an operation is pending or the broker holds it. A reader that falls
// behind is dropped, and a connection that does not say who it is in time is closed.
// Instantiated for PlainStream and TlsStream.
//
// Thread safety: none. Every call and handler runs on the server's single I/O thread.
template <class Stream>
class WsSession : public IBrokerLink, public std::enable_shared_from_this<WsSession<Stream>> {
  public:
    WsSession(Stream&& stream, ServerState& state, ConnectionCounter counter, LinkInfo info);

    // Answers the upgrade request, then hands the connection to the broker.
    void Accept(boost::beast::http::request<boost::beast::http::empty_body> request);

    void Send(std::string text) override;
    void Close() override;

  private:
    void OnAccept(boost::beast::error_code error);
    void DoRead();
    void OnRead(boost::beast::error_code error, std::size_t);
    void DoWrite();
    void OnWrite(boost::beast::error_code error, std::size_t);
    void DoClose();
    void Abort();
    void Finish();

    boost::beast::websocket::stream<Stream> ws_;
    ServerState& state_;
    ConnectionCounter counter_;
    LinkInfo info_;
    boost::asio::steady_timer helloTimer_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t id_ = 0;
    bool opened_ = false;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closeStarted_ = false;
    bool finished_ = false;
};

extern template class WsSession<PlainStream>;
extern template class WsSession<TlsStream>;

}  // namespace sk
