#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace sk
