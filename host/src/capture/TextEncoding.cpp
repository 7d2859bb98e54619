/*
 * Turns byte strings into well-formed UTF-8. ValidUtf8 keeps each valid sequence and puts U+FFFD
 * in place of each byte that does not start one. Latin1ToUtf8 encodes each byte as the code point
 * of the same value. FoldAsciiCase lowers only A to Z and leaves every other byte as it is.
 */
#include "capture/TextEncoding.h"

#include <cstdint>

namespace sk {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are rejected).
size_t ValidSequenceLength(std::string_view text) {
    // The text must not be empty; ValidUtf8 calls this only while bytes remain.
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        // Leads F5 to F7 pass this test but are rejected below as above U+10FFFF.
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!IsContinuation(byte)) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    // For example, C0 80 decodes to 0, which is below 0x80 and so overlong; ED A0 80 decodes to
    // the surrogate 0xD800.
    if (codePoint < minimum || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = ValidSequenceLength(bytes);
        if (length == 0) {
            out += kReplacementCharacter;
            // Only one byte is skipped, so the text resynchronises at the next lead byte; a
            // truncated E2 82 at the end yields two replacement characters, because 82 cannot lead
            // either.
            bytes.remove_prefix(1);
        } else {
            out += bytes.substr(0, length);
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // For example, 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string FoldAsciiCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace sk
