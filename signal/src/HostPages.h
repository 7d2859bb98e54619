#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkTable.h"
#include "MessageValidation.h"
#include "Roster.h"

namespace sk {

// The host pages ("panel" links): attaching one to a session (by its token, by the host key
// from another device, or on this PC to the newest session, following the next one whenever a
// host of this PC starts), showing it the players, the host's windows and its figures, and
// passing on what the person at the page decides.
//
// A page on this PC may attach without a key; elsewhere only with the host key, which only a
// page on this PC is shown.
//
// Thread safety: none. Every call comes from the server's single I/O thread.
class HostPages {
  public:
    struct Config {
        // The addresses the pages can be reached at, best first (shown with the join link).
        std::function<std::vector<std::string>()> baseUrls;
        // The server certificate's SHA-256 fingerprint; empty without HTTPS.
        std::function<std::string()> certificateFingerprint;
    };

    HostPages(Config config, LinkTable& links, Roster& roster);

    // "panel:attach" {token?, key?} from a link without a role.
    void Attach(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message);
    // Anything a page sends once it is one.
    void HandleMessage(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message,
                       const std::string& type);

    // A session of this PC opened: the pages following the newest one move to it.
    void OnSessionOpened(Roster::Session& session);
    // The session's host left: its pages are told, and those following move on.
    void OnSessionEnded(const std::string& token);
    void OnPageClosed(std::uint64_t linkId, const std::string& token);

    void ShowPlayers(const Roster::Session& session);
    void ShowWindows(const Roster::Session& session, WindowList windows);
    // Relays the host's checked figures (see CheckedStats), only those of seated players.
    void ShowStats(Roster::Session& session, const nlohmann::json& stats);

  private:
    // What the pages of one session share.
    struct Audience {
        std::set<std::uint64_t> pages;
        nlohmann::json windows = nlohmann::json::array();
        std::string currentWindow;
        bool windowsKnown = false;
    };

    void AttachTo(std::uint64_t linkId, LinkTable::Link& link, const Roster::Session& session);
    nlohmann::json AttachedJson(const Roster::Session& session, bool withKey) const;
    void SendToPages(const std::string& token, const nlohmann::json& message);

    Config config_;
    LinkTable& links_;
    Roster& roster_;
    std::unordered_map<std::string, Audience> audiences_;  // by session token
};

}  // namespace sk
