#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sk {

// The TURN relays every peer connection of a serve session offers besides STUN, with their
// credentials embedded ("turn:user:pass@host:port?query"). Read once from SK_TURN_OFF,
// SK_TURN_URL/USER/PASS, else the nearest turn.txt, else the built-in public relays. Empty
// means STUN only.
std::vector<std::string> LoadTurnServers();

// The same with the folders given: turn.txt is searched in `workingDir`, then in
// `executableDir` and up to five folders above it (the rule of FindConfigFile).
std::vector<std::string> LoadTurnServers(const std::filesystem::path& workingDir,
                                         const std::filesystem::path& executableDir);

// `entry` with "user:pass@" placed after its scheme; unchanged when the user is empty or the
// entry has no ':'.
std::string EmbedTurnCredentials(const std::string& entry, const std::string& user,
                                 const std::string& pass);

}  // namespace sk
