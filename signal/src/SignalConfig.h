#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "AccessPolicy.h"
#include "Broker.h"
#include "SignalOptions.h"

namespace sk {

// From the command line's options to what each part of the server is configured with: read
// once at start and handed down as plain structs.
//
// Thread safety: pure functions apart from the host name, the network interfaces and the
// certificate files they read; any thread.

// Who may be trusted and under which names the pages are served.
AccessPolicy::Config AccessPolicyConfig(const SignalOptions& options);

// The broker's rules and limits; the server adds the callbacks that need its running state.
Broker::Config BrokerConfig(const SignalOptions& options);

// Where the pages can be reached, best first: the public address, then this machine's network
// addresses, then loopback.
std::vector<std::string> PageBaseUrls(const SignalOptions& options, bool tls, std::uint16_t port);

// With a certificate in the options, a TLS context serving it, and its SHA-256 fingerprint
// ("AB:CD:..."); nothing without one. False (logged) when the certificate cannot be loaded.
bool LoadTlsContext(const SignalOptions& options, std::optional<boost::asio::ssl::context>& tls,
                    std::string& fingerprint);

}  // namespace sk
