#pragma once

#include <string>
#include <string_view>

namespace sk {

// Text from the window system made safe to pass on as UTF-8 (titles travel in JSON): every
// byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string ValidUtf8(std::string_view bytes);

// ISO 8859-1 text (X11's STRING encoding) as UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);

// Folds the letters A-Z to a-z and nothing else, as title and file-name matching does.
std::string FoldAsciiCase(std::string_view text);

}  // namespace sk
