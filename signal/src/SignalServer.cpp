/*
 * Owns the I/O context, the shared state, the listener and the signal set, and drives them. Start
 * loads the certificate and listens; Run logs the addresses and serves until a signal or Stop ends
 * the I/O loop.
 */
#include "SignalServer.h"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "Listener.h"
#include "ServerState.h"
#include "SignalConfig.h"
#include "log/Log.h"

namespace sk {

struct SignalServer::Impl {
    Impl(SignalOptions options, std::filesystem::path webDir)
        : state(std::move(options), std::move(webDir), ioc),
          listener(state),
          signals(ioc, SIGINT, SIGTERM) {}

    // Declared first, so it is built before state and signals, which take references to it, and
    // destroyed after them; the hint of 1 matches serving on one thread.
    boost::asio::io_context ioc{1};
    ServerState state;
    Listener listener;
    boost::asio::signal_set signals;
};

SignalServer::SignalServer(SignalOptions options) {
    std::filesystem::path webDir = options.webDir;
    impl_ = std::make_unique<Impl>(std::move(options), std::move(webDir));
}

SignalServer::~SignalServer() = default;

bool SignalServer::Start() {
    ServerState& state = impl_->state;
    impl_->listener.FitConnectionsToDescriptors();
    // The && stops at the first failure: when the certificate cannot be loaded, Listen is never
    // called.
    return LoadTlsContext(state.options, state.tls, state.fingerprint) && impl_->listener.Listen();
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
    // The handler fires once, and an error such as cancellation is ignored. Stop only stops the
    // context, so run() returns without running the handlers still queued.
    impl_->signals.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            Log(LogLevel::Info, "Signal: stopping");
            Stop();
        }
    });
    impl_->listener.Accept();
    impl_->ioc.run();
}

void SignalServer::Stop() {
    impl_->ioc.stop();
}

std::uint16_t SignalServer::port() const {
    return impl_->state.port;
}

}  // namespace sk
