#pragma once

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace sk {

// Everything serve mode takes from its surroundings (command line, environment, configuration
// files), read once at start and handed down as plain values: no part below the serve session
// reads the environment itself.
struct ServeConfig {
    std::string url;  // the signaling server's WebSocket
    bool autoApprove = false;
    CaptureTarget target;             // "--window", else SK_WINDOW, else juego.txt, else detection
    std::vector<std::string> relays;  // TURN URLs from SK_TURN_* or turn.txt
    bool adaptive = true;             // SK_ADAPTIVE is not "0": rates follow each player's link
    bool iceLoopbackOnly = false;     // SK_ICE_LOOPBACK=1: only a 127.0.0.1 candidate, no STUN
    std::string hostSecret;           // SK_HOST_SECRET: opens a session on a remote server
};

ServeConfig ReadServeConfig(const ServeOptions& options);

}  // namespace sk
