#include "log/PrintableText.h"

#include <cstdint>

namespace sk {
namespace {

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0 when invalid.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        codePoint = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3f);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10ffff ||
        (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
        return 0;  // overlong forms and surrogates hide characters from simple checks
    }
    return length;
}

// Code points that are not shown as themselves and so can fake the text around them.
struct Range {
    uint32_t first;
    uint32_t last;
};
constexpr Range kHidden[] = {
    {0x0000, 0x001f},    // C0 controls: line breaks, escape, bell
    {0x007f, 0x009f},    // DEL and the C1 controls (0x9b is a one-byte CSI)
    {0x00ad, 0x00ad},    // soft hyphen
    {0x061c, 0x061c},    // Arabic letter mark
    {0x180e, 0x180e},    // Mongolian vowel separator
    {0x200b, 0x200b},    // zero-width space
    {0x200e, 0x200f},    // left-to-right and right-to-left marks
    {0x2028, 0x2029},    // line and paragraph separators
    {0x202a, 0x202e},    // bidi embeddings and overrides: they reverse what follows
    {0x2060, 0x2064},    // word joiner and invisible operators
    {0x2066, 0x206f},    // bidi isolates and deprecated format controls
    {0xfeff, 0xfeff},    // zero-width no-break space (byte-order mark)
    {0xfff9, 0xfffb},    // interlinear annotations
    {0xe0000, 0xe007f},  // tag characters: invisible text
};
// Zero-width joiner and non-joiner (0x200c, 0x200d) stay: emoji sequences and Persian names
// need them, and they cannot move or hide the text around them.

bool IsHidden(uint32_t codePoint) {
    for (const Range& range : kHidden) {
        if (codePoint >= range.first && codePoint <= range.last) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string PrintableText(std::string_view text, size_t maxCharacters) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < text.size();) {
        if (characters == maxCharacters) {
            out += "…";
            break;
        }
        uint32_t codePoint = 0;
        const size_t length = DecodeUtf8(text, i, codePoint);
        if (length == 0) {
            out += '?';
            ++i;
        } else if (IsHidden(codePoint)) {
            out += '?';
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
        ++characters;
    }
    return out;
}

std::u32string DecodeUtf8Text(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t codePoint = 0;
        const size_t length = DecodeUtf8(text, i, codePoint);
        out += length == 0 ? U'\ufffd' : static_cast<char32_t>(codePoint);
        i += length == 0 ? 1 : length;
    }
    return out;
}

}  // namespace sk
