#include "TurnCredentials.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sk {

TurnCredential MintTurnCredential(std::string_view secret, std::string_view name,
                                  std::int64_t expiresAtUnixSeconds) {
    TurnCredential result;
    result.username = std::to_string(expiresAtUnixSeconds) + ":" + std::string(name);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(result.username.data()), result.username.size(),
         digest.data(), &digestLength);
    // Base64 of a 20-byte digest: 28 characters and the terminator.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digestLength));
    result.credential.assign(reinterpret_cast<const char*>(text.data()),
                             static_cast<std::size_t>(length));
    return result;
}

}  // namespace sk
