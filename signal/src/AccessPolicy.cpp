/*
 * Decides who a request comes from and whether its Host and Origin headers are acceptable. The
 * constructor turns the configuration into canonical lists: `proxies_`, `names_` and
 * `publicOrigin_`. Each later check parses header text into the same lower-case or canonical form
 * and compares it with those lists. `CanonicalAddress` round-trips text through
 * `inet_pton`/`inet_ntop`, so different spellings of one address compare equal. `ResolveClient`
 * reads X-Forwarded-For only when the socket peer is a trusted proxy.
 */
#include "AccessPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace sk {
namespace {

// A proxy chain longer than this is not one we run behind; refusing beats walking it.
constexpr std::size_t kMaxForwardedHops = 16;
// The longest textual DNS name; longer Host names are refused before their characters are checked.
constexpr std::size_t kMaxNameBytes = 253;

// Lowers byte by byte; the `unsigned char` parameter keeps bytes above 127 from reaching `tolower`
// as negative values.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips only spaces and tabs, so "  a b\t" becomes "a b"; all-blank input gives an empty view.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Used with 5 for ports, so a port is one to five digits; the numeric value is not range-checked
// here.
bool AllDigits(std::string_view text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The host part of "name[:port]" or "[v6][:port]", lower case and without a trailing dot,
// or nullopt when malformed.
std::optional<std::string> HostName(std::string_view authority) {
    std::string_view name;
    std::string_view rest;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        name = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        if (!AccessPolicy::CanonicalAddress(name) || name.find(':') == std::string_view::npos) {
            return std::nullopt;
        }
    } else {
        // Without brackets the first colon starts the port, so an unbracketed IPv6 such as "::1"
        // leaves ":1" or more colons as the port and fails the digit check.
        const auto colon = authority.find(':');
        name = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!rest.empty() && !(rest.starts_with(':') && AllDigits(rest.substr(1), 5))) {
        return std::nullopt;
    }
    // One trailing dot is dropped so "example.com." and "example.com" compare equal.
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > kMaxNameBytes) {
        return std::nullopt;
    }
    const bool bracketed = authority.starts_with('[');
    for (const unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '.' || (bracketed && c == ':'))) {
            return std::nullopt;
        }
    }
    // A bracketed address comes back lower-cased as written, not canonicalised; callers that need
    // the canonical form call `CanonicalAddress` on it.
    return Lower(name);
}

// One X-Forwarded-For entry: an address, optionally "[v6]", "v4:port" or "[v6]:port".
std::optional<std::string> ForwardedAddress(std::string_view entry) {
    // Tried first so a bare IPv6 entry such as "::1" is not misread as host and port.
    if (auto plain = AccessPolicy::CanonicalAddress(entry)) {
        return plain;
    }
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && AllDigits(rest.substr(1), 5))) {
            return std::nullopt;
        }
        return AccessPolicy::CanonicalAddress(entry.substr(1, close - 1));
    }
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos &&
        AllDigits(entry.substr(colon + 1), 5)) {
        auto address = AccessPolicy::CanonicalAddress(entry.substr(0, colon));
        if (address && address->find(':') == std::string::npos) {
            return address;
        }
    }
    return std::nullopt;
}

// "scheme://authority" of an Origin or URL, lower case, or empty when it is not one.
std::string OriginOf(std::string_view url) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (Lower(url.substr(0, scheme.size())) == scheme) {
            const std::string_view rest = url.substr(scheme.size());
            const std::string_view authority = rest.substr(0, rest.find('/'));
            // `HostName` only validates here; the returned authority keeps its port and any
            // trailing dot, lower-cased.
            if (authority.empty() || !HostName(authority)) {
                return {};
            }
            return std::string(scheme) + Lower(authority);
        }
    }
    return {};
}

}  // namespace

// Entries that parse as neither an address nor a host name are dropped without error. The public
// URL's host is added to `names_`, so it passes `HostAllowed`.
AccessPolicy::AccessPolicy(Config config) : config_(std::move(config)) {
    for (const std::string& proxy : config_.trustedProxies) {
        if (auto address = CanonicalAddress(proxy)) {
            proxies_.push_back(*address);
        }
    }
    for (const std::string& name : config_.allowedHosts) {
        if (auto address = CanonicalAddress(name)) {
            names_.push_back(*address);
        } else if (auto host = HostName(name)) {
            names_.push_back(*host);
        }
    }
    publicOrigin_ = OriginOf(config_.publicUrl);
    if (!publicOrigin_.empty()) {
        const std::string_view authority =
            std::string_view(publicOrigin_).substr(publicOrigin_.find("://") + 3);
        if (auto host = HostName(authority)) {
            names_.push_back(*host);
        }
    }
}

std::optional<std::string> AccessPolicy::CanonicalAddress(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    const std::string input(text);
    std::array<char, INET6_ADDRSTRLEN> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, input.c_str(), &v4) == 1) {
        return inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::optional(out.data())
                                                               : std::nullopt;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, input.c_str(), &v6) != 1) {
        return std::nullopt;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::optional(out.data())
                                                               : std::nullopt;
    }
    return inet_ntop(AF_INET6, &v6, out.data(), out.size()) ? std::optional(out.data())
                                                            : std::nullopt;
}

// Expects canonical text: "127." covers the whole 127/8 block, and mapped loopback has already
// become IPv4.
bool AccessPolicy::IsLoopbackAddress(std::string_view canonical) {
    return canonical.starts_with("127.") || canonical == "::1";
}

bool AccessPolicy::IsTrustedProxy(std::string_view address) const {
    const auto canonical = CanonicalAddress(address);
    return canonical && std::find(proxies_.begin(), proxies_.end(), *canonical) != proxies_.end();
}

// `client.ok` stays false unless a branch sets it. `thisPc` is set only on the direct, non-proxy
// path.
AccessPolicy::Client AccessPolicy::ResolveClient(
    std::string_view peerAddress, std::optional<std::string_view> forwardedFor) const {
    Client client;
    const auto peer = CanonicalAddress(peerAddress);
    if (!peer) {
        client.error = "no address";
        return client;
    }
    if (!IsTrustedProxy(*peer)) {
        // Whatever a direct client writes in X-Forwarded-For means nothing.
        client.ok = true;
        client.address = *peer;
        client.thisPc = IsLoopbackAddress(*peer);
        return client;
    }
    client.viaProxy = true;
    if (!forwardedFor) {
        // The proxy's own request, or a proxy that does not say for whom: served as the proxy's
        // address, and never as this PC.
        client.ok = true;
        client.address = *peer;
        return client;
    }
    // Right to left: each trusted proxy vouches for the entry before it; the first entry that
    // is not a trusted proxy is the client. Entries further left are the client's own words.
    std::string_view rest = *forwardedFor;
    for (std::size_t hop = 0; hop < kMaxForwardedHops; ++hop) {
        const auto comma = rest.rfind(',');
        const std::string_view entry =
            Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        const auto address = ForwardedAddress(entry);
        if (!address) {
            client.error = "malformed X-Forwarded-For";
            return client;
        }
        client.address = *address;
        if (!IsTrustedProxy(*address) || comma == std::string_view::npos) {
            client.ok = true;
            return client;
        }
        rest = rest.substr(0, comma);
    }
    // Reached only when 16 entries were all trusted proxies and more remain.
    client.error = "too many X-Forwarded-For hops";
    return client;
}

// The port is ignored; any address literal or "localhost" passes, and any other name must be in
// `names_`.
bool AccessPolicy::HostAllowed(std::string_view host) const {
    const auto name = HostName(Trim(host));
    if (!name) {
        return false;
    }
    // DNS rebinding needs a name the attacker controls; an address is not one.
    if (CanonicalAddress(*name) || *name == "localhost") {
        return true;
    }
    return std::find(names_.begin(), names_.end(), *name) != names_.end();
}

bool AccessPolicy::OriginAllowed(std::string_view origin, std::string_view host) const {
    const std::string asked = OriginOf(Trim(origin));
    if (asked.empty() || asked.size() != Trim(origin).size()) {
        return false;  // "null", a path, or anything else that is not a plain origin
    }
    if (!publicOrigin_.empty() && asked == publicOrigin_) {
        return true;
    }
    if (!HostAllowed(host)) {
        return false;
    }
    const std::string_view authority = std::string_view(asked).substr(asked.find("://") + 3);
    return authority == Lower(Trim(host));
}

}  // namespace sk
