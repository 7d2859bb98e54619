#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sk {

// Everything `skylark-signal` can be told on its command line. The defaults are what a person
// starting it on the game PC wants: every interface, port 8080, pages found by themselves.
struct SignalOptions {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 8080;
    std::string webDir;  // empty: found next to the program or in the source tree
    // Behind a reverse proxy: take the client's address from X-Forwarded-For (its last entry)
    // and the scheme from X-Forwarded-Proto. Off by default, since anyone can send the headers.
    bool trustProxy = false;
    std::string publicUrl;    // e.g. https://play.example.com: offered first in the join links
    std::string tlsCertFile;  // PEM certificate chain; with tlsKeyFile serves HTTPS and WSS
    std::string tlsKeyFile;
    // ICE servers handed to players with their seat: "stun:..." / "turn:..." URLs.
    std::vector<std::string> iceServers{"stun:stun.l.google.com:19302"};
    std::string iceUsername;
    std::string iceCredential;

    // Limits that keep one misbehaving peer from hurting the others.
    std::size_t maxMessageBytes = 64 * 1024;
    double messagesPerSecond = 50;      // players and pages; a host gets ten times as much
    std::size_t maxConnections = 1024;  // WebSocket and HTTP connections together
    std::size_t maxPerAddress = 64;     // per remote address (loopback is exempt)
    std::size_t maxSessions = 64;
    std::size_t maxPendingPerSession = 8;
};

// Result of reading the command line: options to run with, or a message and an exit code
// (0 for --help, 2 for a usage error).
struct SignalOptionsResult {
    std::optional<SignalOptions> options;
    std::string message;
    int exitCode = 0;
};

SignalOptionsResult ParseSignalOptions(const std::vector<std::string>& args);

std::string SignalUsage();

}  // namespace sk
