#pragma once

#include <string_view>

namespace sk {

// Whether `given` equals `secret`, in a time that depends only on the length of `given`, so
// that a peer guessing a key or secret learns nothing from how long a refusal takes.
//
// Thread safety: a pure function.
bool ConstantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace sk
