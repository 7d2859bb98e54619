/*
 * Draws bytes from the kernel with getrandom and writes them out as text: URL-safe base64 without
 * padding for tokens, lower-case hex for ids, and a six-character prefix for logs. Both encoders
 * take their bytes from RandomBytes.
 */
#include "RandomToken.h"

#include <sys/random.h>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace sk {
namespace {

std::vector<unsigned char> RandomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may fill fewer bytes than asked, so the loop continues from `filled` until the
        // buffer is full. An interrupted call is retried, and any other failure throws.
        const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("getrandom failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace

std::string RandomToken(std::size_t bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::vector<unsigned char> data = RandomBytes(bytes);
    std::string out;
    // `bits` collects input bits and `pending` counts how many of its low bits are still unread.
    // Older high bits may be shifted out, which is harmless because only the low `pending` bits
    // are ever read.
    unsigned bits = 0;
    int pending = 0;
    for (unsigned char byte : data) {
        bits = (bits << 8) | byte;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            out.push_back(kAlphabet[(bits >> pending) & 0x3F]);
        }
    }
    // Leftover bits (2 or 4) are moved to the top of a final 6-bit group. For example, 16 bytes
    // are 128 bits: 21 full characters use 126 bits, and the last 2 bits plus four zero bits make
    // the 22nd character.
    if (pending > 0) {
        out.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
    }
    return out;
}

std::string RandomHex(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : RandomBytes(bytes)) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// An id shorter than six characters is returned whole, and an empty one gives an empty string.
std::string ShortId(const std::string& id) {
    constexpr std::size_t kShortIdLength = 6;
    return id.substr(0, kShortIdLength);
}

}  // namespace sk
