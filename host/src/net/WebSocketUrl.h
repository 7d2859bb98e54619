#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sk {

// The parts of a "ws://host[:port][/path]" or "wss://..." URL that opening a WebSocket needs.
struct WebSocketUrl {
    bool secure = false;  // wss: TLS, certificate checked against the system's store
    std::string host;     // name or address; an IPv6 address without its brackets
    std::string port;     // "80" or "443" when the URL names none
    std::string target;   // path and query, "/" when the URL has none

    // Splits `url`; nothing (with the reason in `error`) when it is not a usable ws/wss URL.
    static std::optional<WebSocketUrl> Parse(std::string_view url, std::string* error);
    // "host:port" as the Host header and log lines write it (IPv6 in brackets).
    std::string Authority() const;
};

// A decimal TCP/UDP port from 1 to 65535, digits only.
bool IsPortNumber(std::string_view text);

}  // namespace sk
