#include "net/WebSocketUrl.h"

#include <cctype>

namespace sk {
namespace {

// Only `text` is lowered, so `prefix` has to be written in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// `error` is optional; a null pointer only skips the reason.
std::optional<WebSocketUrl> Fail(std::string* error, std::string reason) {
    if (error != nullptr) {
        *error = std::move(reason);
    }
    return std::nullopt;
}

}  // namespace

bool IsPortNumber(std::string_view text) {
    // At most five digits, so `value` stays far below int's range: "00080" is 80, while "0" and
    // "65536" fail.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::optional<WebSocketUrl> WebSocketUrl::Parse(std::string_view url, std::string* error) {
    WebSocketUrl result;
    std::string_view rest;
    if (StartsWithNoCase(url, "ws://")) {
        rest = url.substr(5);
    } else if (StartsWithNoCase(url, "wss://")) {
        result.secure = true;
        rest = url.substr(6);
    } else {
        return Fail(error, "not a ws:// or wss:// URL");
    }

    const size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view target = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
    if (const size_t fragment = target.find('#'); fragment != std::string_view::npos) {
        target = target.substr(0, fragment);
    }
    if (authority.find('@') != std::string_view::npos) {
        return Fail(error, "user names are not supported in the URL");
    }

    std::string_view host;
    std::string_view port;
    // "[::1]:9000" gives host "::1" and port "9000"; the brackets are dropped.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return Fail(error, "unterminated IPv6 address");
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Fail(error, "unexpected text after the IPv6 address");
            }
            port = after.substr(1);
        }
    } else {
        // The last colon splits host from port, so "h:8080" gives port "8080" and "h:" gives an
        // empty port, which takes the default below.
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return Fail(error, "no host name");
    }
    if (port.empty()) {
        port = result.secure ? "443" : "80";
    } else if (!IsPortNumber(port)) {
        return Fail(error, "bad port '" + std::string(port) + "'");
    }

    result.host = std::string(host);
    result.port = std::string(port);
    result.target = target.empty() ? "/" : std::string(target);
    // A bare query such as "?a=1" becomes "/?a=1", a valid request target.
    if (result.target.front() == '?') {
        result.target.insert(result.target.begin(), '/');
    }
    return result;
}

std::string WebSocketUrl::Authority() const {
    // Any colon in the host marks an IPv6 address: host "::1" with port "443" gives "[::1]:443".
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace sk
