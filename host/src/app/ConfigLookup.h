#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sk {

// Removes a leading UTF-8 byte-order mark, then blanks, tabs, CR and LF from both ends.
std::string TrimConfigText(std::string_view text);

// The directory of the running executable (from /proc/self/exe), or empty when it cannot be
// read or its path is longer than the platform's path limit.
std::filesystem::path ExecutableDirectory();

// Where a configuration file called `name` is looked for, in order: the working directory,
// then the executable's directory and its ancestors (six directories in all, fewer when the
// root is reached first). Callers walk the list and decide when to stop.
std::vector<std::filesystem::path> FindConfigFile(std::string_view name);

// The same rule for given directories (an empty executableDir searches only workingDir).
std::vector<std::filesystem::path> FindConfigFile(std::string_view name,
                                                  const std::filesystem::path& workingDir,
                                                  const std::filesystem::path& executableDir);

// The window-title fragment for serve mode: the "--window" argument when not empty, else
// SK_WINDOW (trimmed) when not blank, else the first usable line of the nearest juego.txt.
// Empty when none is configured.
std::string ResolveWindowTitle(const std::string& windowArgument);

}  // namespace sk
