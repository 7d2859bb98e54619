#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sk {

// A short-lived relay login for one player, in the scheme TURN servers call "REST API"
// credentials (coturn: use-auth-secret with static-auth-secret): the user name is
// "<expiry in Unix seconds>:<name>" and the password is base64(HMAC-SHA1(secret, user name)).
// The relay checks both from the shared secret alone, and refuses the login once it expired,
// so a player's credential is worth nothing to anyone else after its time.
struct TurnCredential {
    std::string username;
    std::string credential;
};

// Thread safety: a pure function.
TurnCredential MintTurnCredential(std::string_view secret, std::string_view name,
                                  std::int64_t expiresAtUnixSeconds);

// The ICE servers a player is handed with its seat, and the relay login that goes with them.
struct IceServerConfig {
    std::vector<std::string> urls;  // "stun:..." / "turn:..."
    std::string username;           // a fixed login for every player
    std::string credential;
    // With a secret shared with the relay, each player gets a login of its own that expires
    // after ttlSeconds instead of the fixed one.
    std::string turnSecret;
    std::int64_t ttlSeconds = 12 * 3600;
    // Unix time in seconds (tests set it); default: the system clock.
    std::function<std::int64_t()> unixTime;
};

// The RTCIceServer list for one player: every URL, with the login on the relay (not STUN)
// ones. Thread safety: as safe as `config.unixTime`.
nlohmann::json IceServersFor(const IceServerConfig& config, const std::string& clientId);

}  // namespace sk
