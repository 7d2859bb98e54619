/*
 * Turns the parsed options into the access policy's and broker's configs, lists the URLs the pages
 * are reached under, and loads the TLS certificate. The functions only read the options. The host
 * name and network interfaces are queried on each call, and LoadTlsContext fills the caller's
 * context and fingerprint in place.
 */
#include "SignalConfig.h"

#include <unistd.h>

#include "NetworkAddresses.h"
#include "SelfSignedCertificate.h"
#include "log/Log.h"

namespace sk {
namespace {

namespace ssl = boost::asio::ssl;

// The names this machine answers to besides addresses and "localhost": its host name, and
// the same under ".local" (multicast DNS), plus what the options add.
std::vector<std::string> AllowedHostNames(const SignalOptions& options) {
    // The options' own names come first, then the host name; when gethostname fails or returns an
    // empty name, only the options' names remain.
    std::vector<std::string> names = options.allowedHosts;
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the name is
    // cut short.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        names.emplace_back(name);
        names.emplace_back(std::string(name) + ".local");
    }
    return names;
}

}  // namespace

AccessPolicy::Config AccessPolicyConfig(const SignalOptions& options) {
    AccessPolicy::Config config;
    config.trustedProxies = options.trustedProxies;
    config.allowedHosts = AllowedHostNames(options);
    config.publicUrl = options.publicUrl;
    return config;
}

Broker::Config BrokerConfig(const SignalOptions& options) {
    Broker::Config config;
    config.iceServers = options.iceServers;
    config.iceUsername = options.iceUsername;
    config.iceCredential = options.iceCredential;
    config.turnSecret = options.turnSecret;
    config.turnTtlSeconds = options.turnTtlSeconds;
    config.hostSecret = options.hostSecret;
    config.messagesPerSecond = options.messagesPerSecond;
    config.maxSessions = options.maxSessions;
    config.maxSessionsPerAddress = options.maxSessionsPerAddress;
    config.maxPendingPerSession = options.maxPendingPerSession;
    return config;
}

std::vector<std::string> PageBaseUrls(const SignalOptions& options, bool tls, std::uint16_t port) {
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
        urls.push_back("http://127.0.0.1" + suffix);  // plain: loopback is secure already
    } else {
        // Any colon marks an IPv6 literal, which a URL must put in brackets.
        const bool v6 = options.bindAddress.find(':') != std::string::npos;
        urls.push_back(scheme + (v6 ? "[" + options.bindAddress + "]" : options.bindAddress) +
                       suffix);
    }
    return urls;
}

bool LoadTlsContext(const SignalOptions& options, std::optional<ssl::context>& tls,
                    std::string& fingerprint) {
    // With no certificate file the server runs plain HTTP: `tls` stays empty and the call still
    // succeeds.
    if (options.tlsCertFile.empty()) {
        return true;
    }
    try {
        tls.emplace(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        // PEM text in the options wins over the files; the file names then appear only in the
        // error message.
        if (!options.tlsCertPem.empty()) {
            tls->use_certificate_chain(
                boost::asio::buffer(options.tlsCertPem.data(), options.tlsCertPem.size()));
            tls->use_private_key(
                boost::asio::buffer(options.tlsKeyPem.data(), options.tlsKeyPem.size()),
                ssl::context::pem);
        } else {
            tls->use_certificate_chain_file(options.tlsCertFile);
            tls->use_private_key_file(options.tlsKeyFile, ssl::context::pem);
        }
        // What a friend compares with the browser's certificate viewer.
        if (X509* certificate = SSL_CTX_get0_certificate(tls->native_handle())) {
            fingerprint = CertificateFingerprint(*certificate);
        }
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Signal: cannot load the certificate " + options.tlsCertFile +
                                 " / key " + options.tlsKeyFile + ": " + e.what());
        return false;
    }
    return true;
}

}  // namespace sk
