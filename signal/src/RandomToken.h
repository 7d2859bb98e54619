#pragma once

#include <cstddef>
#include <string>

namespace sk {

// `bytes` bytes from the kernel's random generator (getrandom), written as URL-safe base64
// without padding: 16 bytes give 128 bits in 22 characters. Throws only when the kernel
// cannot provide randomness, which leaves nothing safe to do.
std::string RandomToken(std::size_t bytes = 16);

// `bytes` random bytes as lower-case hex (client ids: 12 bytes, 24 characters).
std::string RandomHex(std::size_t bytes);

// The start of a token or id of ours as the logs show it: enough to tell sessions and players
// apart, too little to use (a whole token lets anyone join).
std::string ShortId(const std::string& id);

}  // namespace sk
