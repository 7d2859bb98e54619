#include "net/IceServers.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "log/Log.h"
#include "net/WebSocketUrl.h"

namespace sk {
namespace {

constexpr const char* kDefaultTurnPort = "3478";
constexpr const char* kDefaultTurnsPort = "5349";

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// User names and passwords may hold ':', '@' or '%'; the engine unescapes each part.
std::string PercentEncode(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool IsHostName(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

// The relay URI for `url`, or nothing with the reason in `error`.
std::optional<std::string> RelayUri(std::string_view url, std::string& error) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) {
        error = "no scheme";
        return std::nullopt;
    }
    const std::string scheme = Lower(url.substr(0, colon));
    if (scheme != "turn" && scheme != "turns") {
        error = scheme == "stun" ? "only one STUN server is used, the public one"
                                 : "unknown scheme '" + scheme + "'";
        return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
    }

    std::string_view query;
    if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    std::string transport;
    if (!query.empty()) {
        if (query.substr(0, 10) != "transport=") {
            error = "unknown query '" + std::string(query) + "'";
            return std::nullopt;
        }
        transport = Lower(query.substr(10));
        if (transport != "udp" && transport != "tcp") {
            error = "unknown transport '" + transport + "'";
            return std::nullopt;
        }
    }

    std::string_view user;
    std::string_view pass;
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t split = userinfo.find(':');
        user = userinfo.substr(0, split);
        pass = split == std::string_view::npos ? std::string_view() : userinfo.substr(split + 1);
    }
    if (user.empty() || pass.empty()) {
        error = "a relay needs a user name and a password";
        return std::nullopt;
    }

    std::string_view host = rest;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < rest.size() && rest[close + 1] != ':')) {
            error = "bad IPv6 address";
            return std::nullopt;
        }
        host = rest.substr(0, close + 1);
        if (close + 1 < rest.size()) {
            port = rest.substr(close + 2);
        }
    } else if (const size_t split = rest.rfind(':'); split != std::string_view::npos) {
        host = rest.substr(0, split);
        port = rest.substr(split + 1);
        if (port.empty()) {
            error = "empty port";
            return std::nullopt;
        }
    }
    const bool bracketed = !host.empty() && host.front() == '[';
    if (!bracketed && !IsHostName(host)) {
        error = host.empty() ? "no host" : "bad host '" + std::string(host) + "'";
        return std::nullopt;
    }
    if (!port.empty() && !IsPortNumber(port)) {
        error = "bad port '" + std::string(port) + "'";
        return std::nullopt;
    }

    std::string uri = scheme + "://" + PercentEncode(user) + ":" + PercentEncode(pass) + "@" +
                      std::string(host) + ":" +
                      (port.empty() ? (scheme == "turns" ? kDefaultTurnsPort : kDefaultTurnPort)
                                    : std::string(port));
    if (!transport.empty()) {
        uri += "?transport=" + transport;
    }
    return uri;
}

}  // namespace

IceServers IceServers::Build(const std::vector<std::string>& urls) {
    IceServers servers;
    servers.stun = kPublicStunServer;
    for (const std::string& url : urls) {
        std::string error;
        if (std::optional<std::string> uri = RelayUri(url, error)) {
            servers.relays.push_back(std::move(*uri));
        } else {
            Log(LogLevel::Warn, "PeerConnection: bad ICE url '" + url + "': " + error);
        }
    }
    return servers;
}

}  // namespace sk
