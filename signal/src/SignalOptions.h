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
    // Reverse proxies whose X-Forwarded-For names the client (see AccessPolicy). None by
    // default: anyone can send the header.
    std::vector<std::string> trustedProxies;
    std::string publicUrl;  // e.g. https://play.example.com: offered first in the join links
    // Host names besides addresses, "localhost", this machine's name and the public URL's
    // under which the pages may be reached (anything else is refused: DNS rebinding).
    std::vector<std::string> allowedHosts;
    std::string tlsCertFile;  // PEM certificate chain; with tlsKeyFile serves HTTPS and WSS
    std::string tlsKeyFile;
    // The certificate and key themselves (PEM), used instead of the files when set: the
    // certificate the server made for itself (see SelfSignedCertificate).
    std::string tlsCertPem;
    std::string tlsKeyPem;
    // ICE servers handed to players with their seat: "stun:..." / "turn:..." URLs.
    std::vector<std::string> iceServers{"stun:stun.l.google.com:19302"};
    std::string iceUsername;
    std::string iceCredential;      // from --ice-credential-file, SK_ICE_CREDENTIAL or the
    std::string iceCredentialFile;  // command line (visible to every local user: warned)
    bool iceCredentialOnCommandLine = false;
    // A secret shared with the relay: each player gets a login of its own that expires.
    std::string turnSecretFile;
    std::string turnSecret;  // from turnSecretFile or SK_TURN_SECRET
    std::int64_t turnTtlSeconds = 12 * 3600;
    // A host elsewhere opens sessions by proving this; empty: only this PC may.
    std::string hostSecretFile;
    std::string hostSecret;
    // Limits that keep one misbehaving peer from hurting the others.
    std::size_t maxMessageBytes = 64 * 1024;
    double messagesPerSecond = 50;      // players and pages; a host gets ten times as much
    std::size_t maxConnections = 1024;  // WebSocket and HTTP connections together
    std::size_t maxPerAddress = 64;     // per remote address (loopback is exempt)
    std::size_t maxSessions = 64;
    std::size_t maxSessionsPerAddress = 4;  // for addresses other than this PC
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

// Reads the secrets the options name (files; SK_ICE_CREDENTIAL and SK_TURN_SECRET from
// `environment` when no file is given) into `options`. False with `error` set when a file
// cannot be read, is empty, or can be read by other users.
bool LoadSignalSecrets(SignalOptions& options, const std::vector<std::string>& environment,
                       std::string& error);

// The first line of a secret file, without trailing blanks. False with `error` set when the
// file is missing, empty or open to other users (group or world permissions).
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error);

std::string SignalUsage();

}  // namespace sk
