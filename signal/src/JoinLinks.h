#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sk {

// Where players join a session, and the log lines that tell the person at the PC.
//
// Thread safety: pure functions apart from logging (and what `show` does); any thread.

// The path of a session's join page: "/join/<token>".
std::string JoinPath(const std::string& token);

// Logs the join links of a session just opened, one per address in `bases` (best first),
// hands the first link another device can reach to `show` (a QR code on the terminal), and for
// a session of this PC logs where its host page is.
void AnnounceJoinLinks(const std::vector<std::string>& bases, const std::string& joinPath,
                       bool fromThisPc, const std::function<void(const std::string&)>& show);

}  // namespace sk
