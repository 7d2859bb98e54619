#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/SignalingCallbacks.h"

// The JSON messages between the host and the signaling server, apart from any socket.
namespace sk::signaling {

// Messages the host sends. A signaling server elsewhere than this PC lets the host open a
// session only with the server's host secret; an empty secret is left out.
nlohmann::json HostCreate(const std::string& secret = "");
nlohmann::json Grant(const std::string& clientId);
nlohmann::json Deny(const std::string& clientId);
// "clientId" is left out when the id is empty (a single-peer host).
nlohmann::json Description(const std::string& sdp, const std::string& type,
                           const std::string& clientId);
nlohmann::json Candidate(const std::string& candidate, const std::string& mid,
                         const std::string& clientId);
nlohmann::json Windows(const std::vector<std::string>& windows, const std::string& current);
// "rttMs" and "lossPercent" are left out of a client's entry when unknown; a loss share
// outside 0..100 (or not a number) counts as unknown.
nlohmann::json Stats(const std::vector<ClientEstimate>& clients, std::uint32_t encoderKbps);

// The compact text of a message (no spaces, no line breaks). Bytes that are not valid UTF-8
// (a window title can hold anything) are replaced by U+FFFD instead of failing.
std::string Serialize(const nlohmann::json& message);

// Turns one received text frame into the matching callback, invoked synchronously. Text that
// is not a JSON object, an unknown "type", or a member of the wrong JSON type drops the whole
// message without a callback or a log line. Returns true when a callback ran.
bool Dispatch(std::string_view text, const SignalingCallbacks& callbacks);

}  // namespace sk::signaling
