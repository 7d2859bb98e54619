#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sk {

// Reading what peers send: members of the expected type, bounded sizes and counts, and the
// parts a message relays rebuilt from its checked members only, so that nothing a peer adds
// travels on. Every peer string a log line quotes is made printable here.
//
// Thread safety: pure functions; any thread.

// The member `name` when it is a string, else null.
const std::string* StringMember(const nlohmann::json& message, const char* name);

// A device name as the person typed it, made safe to show and to log: no control or invisible
// format characters, no surrounding blanks, a bounded length; "unknown" when nothing is left.
std::string CleanDeviceName(const std::string& raw);

// A peer's message type as a log line may quote it.
std::string LoggedType(const std::string& type);

// The candidate part of an "ice" message, checked and rebuilt from known members only, or
// null when it is malformed.
nlohmann::json RelayedCandidate(const nlohmann::json& message);

// The "sdp" part of a message, checked, or null.
nlohmann::json RelayedDescription(const nlohmann::json& message);

// A connection state a browser may report, or "unknown".
std::string KnownConnectionState(const std::string& state);

// A window title the host page may ask for.
bool IsWindowTitle(const std::string& title);

// The host's "host:windows" {windows: [title, ...], current}.
struct WindowList {
    nlohmann::json titles;
    std::string current;
};
std::optional<WindowList> CheckedWindowList(const nlohmann::json& message);

// "host:stats" {encoderKbps, clients: [{clientId, estimateKbps, rttMs?, lossPercent?}]} with
// at most `maxClients` clients, rebuilt from the checked members only; null when malformed.
nlohmann::json CheckedStats(const nlohmann::json& message, std::size_t maxClients);

}  // namespace sk
