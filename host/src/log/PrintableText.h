#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sk {

// `text` fit to be shown to a person: control characters (C0, DEL, C1), which could fake
// extra lines in the prompt or drive the terminal, become '?', invalid UTF-8 bytes too, and
// anything beyond `maxCharacters` characters is cut off with "…".
std::string PrintableText(std::string_view text, size_t maxCharacters = 80);

// The code points of UTF-8 `text`; an invalid byte becomes U+FFFD.
std::u32string DecodeUtf8Text(std::string_view text);

}  // namespace sk
