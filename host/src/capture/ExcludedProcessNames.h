#pragma once

#include <string>
#include <unordered_set>

namespace sk {

// Lower-case executable file names of programs that are never the game (platform list, built
// once on first use, thread-safe, read-only afterwards).
const std::unordered_set<std::string>& ExcludedProcessNames();

}  // namespace sk
