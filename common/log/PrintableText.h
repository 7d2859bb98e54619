#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sk {

// `text` fit to be shown to a person or written to a log: control characters (C0, DEL, C1),
// which could fake extra lines or drive the terminal, and the invisible format characters that
// reorder or hide text (bidi overrides and isolates, zero-width spaces, tag characters) become
// '?', invalid UTF-8 bytes too, and anything beyond `maxCharacters` characters is cut off
// with "…". Every string a player, a page or a host sends passes through here before it is
// logged or shown.
//
// Thread safety: a pure function; call it from any thread.
std::string PrintableText(std::string_view text, size_t maxCharacters = 80);

// The code points of UTF-8 `text`; an invalid byte becomes U+FFFD.
std::u32string DecodeUtf8Text(std::string_view text);

}  // namespace sk
