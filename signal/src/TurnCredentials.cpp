/*
 * Builds relay logins and the per-player ICE server list. MintTurnCredential signs
 * "<expiry>:<name>" with HMAC-SHA1 under the shared secret and base64-encodes the digest;
 * IceServersFor prefers a minted login when a secret is set, else the fixed one.
 */
#include "TurnCredentials.h"

#include <array>
#include <chrono>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sk {
namespace {

std::int64_t SystemUnixTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TurnCredential MintTurnCredential(std::string_view secret, std::string_view name,
                                  std::int64_t expiresAtUnixSeconds) {
    TurnCredential result;
    // Example: expiry 1700043200 and name "c1" give the user name "1700043200:c1".
    result.username = std::to_string(expiresAtUnixSeconds) + ":" + std::string(name);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(result.username.data()), result.username.size(),
         digest.data(), &digestLength);
    // Base64 of a 20-byte digest: 28 characters and the terminator.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    // EVP_EncodeBlock returns the count of characters written without the terminator, so the
    // string below leaves it out.
    const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digestLength));
    result.credential.assign(reinterpret_cast<const char*>(text.data()),
                             static_cast<std::size_t>(length));
    return result;
}

nlohmann::json IceServersFor(const IceServerConfig& config, const std::string& clientId) {
    nlohmann::json ice = nlohmann::json::array();
    std::optional<TurnCredential> login;
    if (!config.turnSecret.empty()) {
        const std::int64_t now = config.unixTime ? config.unixTime() : SystemUnixTime();
        // The login expires ttlSeconds after now; with the default 12 hours and now 1700000000
        // that is 1700043200.
        login = MintTurnCredential(config.turnSecret, clientId, now + config.ttlSeconds);
    } else if (!config.username.empty()) {
        login = TurnCredential{config.username, config.credential};
    }
    for (const std::string& url : config.urls) {
        nlohmann::json server = {{"urls", url}};
        // URLs starting with "stun:" never get the login, and with neither secret nor username
        // every entry carries only its URL.
        if (!url.starts_with("stun:") && login) {
            server["username"] = login->username;
            server["credential"] = login->credential;
        }
        ice.push_back(server);
    }
    return ice;
}

}  // namespace sk
