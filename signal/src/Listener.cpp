#include "Listener.h"

#include <algorithm>
#include <memory>

#include <sys/resource.h>

#include "AccessPolicy.h"
#include "ConnectionCounter.h"
#include "HttpSession.h"
#include "TlsDetection.h"
#include "log/Log.h"

namespace sk {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Descriptors kept for everything but connections: standard streams, the event loop, timers,
// the listening socket, a page being read from disk, the certificate.
constexpr std::size_t kReservedDescriptors = 32;
// After a failed accept (descriptors or memory ran out) the next try waits, doubling from the
// first delay up to the last, so that a full table does not turn the loop into a spin.
constexpr auto kFirstAcceptRetry = 50ms;
constexpr auto kLastAcceptRetry = 1s;

}  // namespace

Listener::Listener(ServerState& state)
    : state_(state), acceptor_(state.ioc), acceptTimer_(state.ioc) {}

void Listener::FitConnectionsToDescriptors() {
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
    if (state_.options.maxConnections > fits) {
        Log(LogLevel::Warn, "Signal: at most " + std::to_string(fits) +
                                " connections at once: the open-files limit is " +
                                std::to_string(descriptors));
        state_.options.maxConnections = fits;
    }
}

bool Listener::Listen() {
    const SignalOptions& options = state_.options;
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(options.bindAddress, ec);
    if (ec) {
        Log(LogLevel::Error,
            "Signal: bad --bind address '" + options.bindAddress + "': " + ec.message());
        return false;
    }
    const tcp::endpoint endpoint(address, options.port);
    auto fail = [&](const char* step) {
        Log(LogLevel::Error, std::string("Signal: cannot listen on ") + options.bindAddress + ":" +
                                 std::to_string(options.port) + " (" + step + "): " + ec.message());
        return false;
    };
    if (acceptor_.open(endpoint.protocol(), ec); ec)
        return fail("open");
    if (acceptor_.set_option(net::socket_base::reuse_address(true), ec); ec)
        return fail("reuse_address");
    if (acceptor_.bind(endpoint, ec); ec)
        return fail("bind");
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec)
        return fail("listen");
    state_.port = acceptor_.local_endpoint().port();
    return true;
}

void Listener::Accept() {
    acceptor_.async_accept(state_.ioc, [this](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted) {
            return;
        }
        if (error) {
            RetryAcceptLater(error);
            return;
        }
        if (acceptRetry_ != decltype(acceptRetry_)::zero()) {
            acceptRetry_ = decltype(acceptRetry_)::zero();
            Log(LogLevel::Info, "Signal: accepting connections again");
        }
        OnAccept(std::move(socket));
        Accept();
    });
}

// Out of descriptors (or memory) the same accept fails at once, again and again: waiting
// between tries keeps the loop from spinning while the connections that hold them end.
void Listener::RetryAcceptLater(const beast::error_code& error) {
    if (acceptRetry_ == decltype(acceptRetry_)::zero()) {
        Log(LogLevel::Warn, "Signal: cannot accept connections (" + error.message() +
                                "); retrying, up to once a second, until some close");
        acceptRetry_ = kFirstAcceptRetry;
    } else {
        acceptRetry_ = std::min<std::chrono::milliseconds>(acceptRetry_ * 2, kLastAcceptRetry);
    }
    acceptTimer_.expires_after(acceptRetry_);
    acceptTimer_.async_wait([this](beast::error_code waited) {
        if (!waited) {
            Accept();
        }
    });
}

void Listener::OnAccept(tcp::socket socket) {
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
        !AccessPolicy::IsLoopbackAddress(address) && !state_.policy.IsTrustedProxy(address);
    ConnectionCounts& counts = state_.connections;
    if (counts.open >= state_.options.maxConnections) {
        state_.refusals.Write("Signal: refusing connections: too many connections");
        return;  // the socket closes as it goes out of scope
    }
    if (perAddress) {
        auto it = counts.perAddress.find(address);
        if (it != counts.perAddress.end() && it->second >= state_.options.maxPerAddress) {
            state_.refusals.Write("Signal: refusing connections: too many connections from " +
                                  address);
            return;
        }
    }
    ConnectionCounter counter(counts, state_.options.maxPerAddress, address, perAddress);
    if (state_.tls) {
        std::make_shared<TlsDetection>(std::move(socket), state_, std::move(counter), remote)
            ->Run();
    } else {
        std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)),
                                                   beast::flat_buffer(), state_, std::move(counter),
                                                   remote)
            ->Run();
    }
}

}  // namespace sk
