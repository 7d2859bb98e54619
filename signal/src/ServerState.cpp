/*
 * Builds the state shared by the listener and every connection, and turns peer addresses into log
 * text. The broker's callbacks hold `this` and read tls, port and fingerprint only when they run,
 * so they see the values filled in after construction.
 */
#include "ServerState.h"

#include "QrTerminal.h"
#include "SignalConfig.h"
#include "log/Log.h"

namespace sk {

void RefusalLog::Write(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= std::chrono::seconds(1)) {
        last_ = now;
        Log(LogLevel::Warn, line);
    }
}

ServerState::ServerState(SignalOptions opts, std::filesystem::path webDir,
                         boost::asio::io_context& io)
    : options(std::move(opts)),
      files(std::move(webDir)),
      policy(AccessPolicyConfig(options)),
      broker([this] {
          // This reads the member `options`, not the moved-from `opts`: options is declared before
          // broker, so it is already set here.
          Broker::Config config = BrokerConfig(options);
          config.baseUrls = [this] { return BaseUrls(); };
          config.showJoinLink = [](const std::string& joinUrl) { LogJoinQr(joinUrl); };
          config.certificateFingerprint = [this] { return fingerprint; };
          return config;
      }()),
      ioc(io) {}

std::vector<std::string> ServerState::BaseUrls() const {
    return PageBaseUrls(options, tls.has_value(), port);
}

std::string AddressText(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .to_string();
    }
    return address.to_string();
}

}  // namespace sk
