#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sk {

// Who a request comes from and whether it may be served: the server's trust rules in one
// place.
//
// - "This PC" is a client whose socket comes from a loopback address that is not a trusted
//   proxy. Nothing a client sends (no header) makes it this PC.
// - Behind a reverse proxy the client's address is the right-most X-Forwarded-For entry that
//   is not itself a trusted proxy; the header counts only on connections from a trusted proxy,
//   and a header that does not parse refuses the request instead of falling back.
// - The Host header must be an IP address (this PC's own, or one that forwards to it: a page
//   loaded from an address is that address's own), "localhost", or a name given in the
//   configuration (the public URL's, this machine's name, --allow-host). A page on any other
//   name reached us through DNS rebinding and gets nothing.
// - An Origin, when a browser sends one, must be an allowed host's and match the request's
//   Host, or be the public URL.
//
// Thread safety: immutable after construction; use from any thread.
class AccessPolicy {
  public:
    struct Config {
        std::vector<std::string> trustedProxies;  // IP addresses
        std::vector<std::string> allowedHosts;    // host names or addresses, without ports
        std::string publicUrl;                    // "https://play.example.com[:port]" or empty
    };

    struct Client {
        bool ok = false;        // false: refuse the request (error says why)
        std::string address;    // canonical text of the client's IP address
        bool thisPc = false;    // the person at the game PC
        bool viaProxy = false;  // the address came from a trusted proxy's header
        std::string error;
    };

    explicit AccessPolicy(Config config);

    // The client of a request that came over a socket from `peerAddress`, with the
    // X-Forwarded-For header's value (all fields joined by ","; nullopt when absent).
    Client ResolveClient(std::string_view peerAddress,
                         std::optional<std::string_view> forwardedFor) const;

    // Whether the Host header ("name[:port]", "[v6]:port") names this machine.
    bool HostAllowed(std::string_view host) const;

    // Whether a browser's Origin may use us, for a request whose Host is `host`.
    bool OriginAllowed(std::string_view origin, std::string_view host) const;

    bool IsTrustedProxy(std::string_view address) const;

    // Canonical text of an IP address (IPv4-mapped IPv6 as IPv4), or nullopt when `text` is
    // not an address.
    static std::optional<std::string> CanonicalAddress(std::string_view text);
    static bool IsLoopbackAddress(std::string_view canonical);

  private:
    Config config_;
    std::vector<std::string> proxies_;  // canonical
    std::vector<std::string> names_;    // lower case, addresses canonical
    std::string publicOrigin_;          // lower case "scheme://host[:port]"
};

}  // namespace sk
