/*
 * Attaches host pages to sessions and keeps, per session token, an Audience: the page links
 * watching it and the host's last window list. Attach decides which session a new page sees and
 * marks a page on this PC with no target as followNewest; OnSessionOpened and OnSessionEnded move
 * such pages as hosts come and go. HandleMessage checks a page's request against the Roster and
 * either acts through it or forwards it to the session's host link, and the Show methods fan the
 * host's updates out to the audience. A page's link token names its audience and has to stay in
 * step with audiences_.
 */
#include "HostPages.h"

#include "JoinLinks.h"
#include "RandomToken.h"
#include "log/Log.h"

namespace sk {

using Json = nlohmann::json;
using Role = LinkTable::Role;

HostPages::HostPages(Config config, LinkTable& links, Roster& roster)
    : config_(std::move(config)), links_(links), roster_(roster) {}

// ---- attaching ---------------------------------------------------------------------------

void HostPages::Attach(std::uint64_t linkId, LinkTable::Link& link, const Json& message) {
    const std::string* key = StringMember(message, "key");
    const std::string* token = StringMember(message, "token");
    Roster::Session* session = nullptr;
    // A key that matches no session refuses a page elsewhere at once; on this PC the bad key is
    // passed over and the page goes on as if it had sent none.
    if (key != nullptr && !key->empty()) {
        session = roster_.FindByKey(*key);
        if (session == nullptr && !link.info.thisPc) {
            Log(LogLevel::Warn,
                "Signal: host page from " + link.info.address + " refused: wrong key");
            links_.SendAndClose(linkId, {{"type", "panel:denied"}, {"reason", "key"}});
            return;
        }
    }
    if (session == nullptr && !link.info.thisPc) {
        Log(LogLevel::Warn, "Signal: host page from " + link.info.address +
                                " refused: only this PC, or a link with the host key");
        links_.SendAndClose(linkId, {{"type", "panel:denied"}, {"reason", "key"}});
        return;
    }
    // The role is set before the token lookup, so a page left waiting below is already a panel and
    // its later messages go to HandleMessage.
    link.role = Role::Panel;
    // A token is looked up only when no key found a session: a valid key wins over a token.
    if (session == nullptr && token != nullptr && !token->empty()) {
        session = roster_.Find(*token);
        if (session == nullptr) {
            links_.SendAndClose(linkId, {{"type", "panel:denied"}, {"reason", "unknown"}});
            return;
        }
    }
    if (session == nullptr) {
        // The newest session of this PC, and the next one whenever its host (re)starts.
        link.followNewest = true;
        session = roster_.NewestOfThisPc();
    }
    // No session of this PC is open yet: the page waits, and OnSessionOpened attaches it when a
    // host starts.
    if (session == nullptr) {
        links_.Send(linkId, {{"type", "panel:waiting"}});
        return;
    }
    AttachTo(linkId, link, *session);
}

void HostPages::AttachTo(std::uint64_t linkId, LinkTable::Link& link,
                         const Roster::Session& session) {
    link.token = session.token;
    // operator[] creates the audience with its first page; OnSessionEnded removes it.
    audiences_[session.token].pages.insert(linkId);
    // The key is shown only to the person at the PC, who may pass it on.
    links_.Send(linkId, AttachedJson(session, link.info.thisPc));
}

void HostPages::OnSessionOpened(Roster::Session& session) {
    // Pages on this PC that wait for a host (opened before it started, or following the
    // newest one).
    links_.ForEach([&](std::uint64_t otherId, LinkTable::Link& other) {
        if (other.role == Role::Panel && other.followNewest && other.info.thisPc) {
            // A following page is first taken out of the audience it watched, so it never receives
            // the messages of two sessions.
            if (auto previous = audiences_.find(other.token); previous != audiences_.end()) {
                previous->second.pages.erase(otherId);
            }
            AttachTo(otherId, other, session);
        }
    });
}

void HostPages::OnSessionEnded(const std::string& token) {
    auto it = audiences_.find(token);
    if (it == audiences_.end()) {
        return;
    }
    // The audience is moved out and erased before the loop, because AttachTo below may add an
    // entry to audiences_, which must not happen while a set inside the map is being iterated.
    const Audience audience = std::move(it->second);
    audiences_.erase(it);
    for (std::uint64_t pageId : audience.pages) {
        LinkTable::Link* page = links_.Find(pageId);
        if (page == nullptr) {
            continue;
        }
        // The page no longer names the ended session, so it cannot act on it.
        page->token.clear();
        links_.Send(pageId, {{"type", "panel:ended"}});
        if (page->followNewest) {
            // Attach to the next newest session if another host of this PC is still running.
            if (Roster::Session* newest = roster_.NewestOfThisPc()) {
                AttachTo(pageId, *page, *newest);
            }
        }
    }
}

void HostPages::OnPageClosed(std::uint64_t linkId, const std::string& token) {
    if (auto it = audiences_.find(token); it != audiences_.end()) {
        it->second.pages.erase(linkId);
    }
}

// ---- what a page decides -----------------------------------------------------------------

void HostPages::HandleMessage(std::uint64_t linkId, LinkTable::Link& link, const Json& message,
                              const std::string& type) {
    Roster::Session* session = roster_.Find(link.token);
    if (session == nullptr) {
        links_.Ignore(linkId, link,
                      "'" + LoggedType(type) + "' from a host page without a session");
        return;
    }
    const std::string* clientId = StringMember(message, "clientId");
    // Each branch acts only when its members check out; any failed check falls through to the
    // Ignore at the end, and the page gets no answer.
    if (type == "panel:kick" && clientId != nullptr && Roster::FindPlayer(*session, *clientId)) {
        roster_.Kick(*session, *clientId);
        return;
    }
    if (type == "panel:seat" && clientId != nullptr) {
        auto slot = message.find("slot");
        Roster::Player* player = Roster::FindPlayer(*session, *clientId);
        // Read wide, so that a huge number cannot wrap around into a seat.
        const std::int64_t wanted =
            slot != message.end() && slot->is_number_integer() ? slot->get<std::int64_t>() : 0;
        // Only a seated player moves, and only to seats 1 to kSeats; a missing or non-integer slot
        // reads as 0 and fails, and 4294967297 stays out of range here instead of becoming seat 1
        // as a 32-bit int would.
        if (player != nullptr && player->state == Roster::PlayerState::Seated && wanted >= 1 &&
            wanted <= Roster::kSeats) {
            roster_.Reseat(*session, *clientId, static_cast<int>(wanted));
            return;
        }
    }
    if (type == "panel:answer" && clientId != nullptr) {
        // The same question the host asks in its dialog or terminal: the host settles it (and
        // closes its own prompt), then grants or denies as if the person at the PC answered.
        auto approved = message.find("approved");
        Roster::Player* player = Roster::FindPlayer(*session, *clientId);
        // A player already granted or denied, or an approved member that is not true or false,
        // falls through to Ignore.
        if (player != nullptr && player->state == Roster::PlayerState::Pending &&
            approved != message.end() && approved->is_boolean()) {
            links_.Send(
                session->hostLinkId,
                {{"type", "client:answer"}, {"clientId", *clientId}, {"approved", *approved}});
            Log(LogLevel::Info, "Signal: host page at " + link.info.address +
                                    (approved->get<bool>() ? " lets in " : " turns away ") +
                                    ShortId(*clientId));
            return;
        }
    }
    if (type == "panel:setWindow") {
        const std::string* title = StringMember(message, "title");
        if (title != nullptr && IsWindowTitle(*title)) {
            links_.Send(session->hostLinkId, {{"type", "host:setWindow"}, {"title", *title}});
            return;
        }
    }
    links_.Ignore(linkId, link,
                  "unknown, malformed or out-of-turn '" + LoggedType(type) + "' from a host page");
}

// ---- what a page is shown ----------------------------------------------------------------

void HostPages::ShowPlayers(const Roster::Session& session) {
    // Nothing is built when no page watches, sparing PlayersJson for a session nobody sees.
    auto it = audiences_.find(session.token);
    if (it == audiences_.end() || it->second.pages.empty()) {
        return;
    }
    SendToPages(session.token,
                {{"type", "panel:players"}, {"players", Roster::PlayersJson(session)}});
}

void HostPages::ShowWindows(const Roster::Session& session, WindowList windows) {
    // operator[] creates the audience even with no page attached, so the list is kept and
    // AttachedJson hands it to a page that attaches later.
    Audience& audience = audiences_[session.token];
    audience.windows = std::move(windows.titles);
    audience.currentWindow = std::move(windows.current);
    audience.windowsKnown = true;
    SendToPages(session.token, {{"type", "host:windows"},
                                {"windows", audience.windows},
                                {"current", audience.currentWindow}});
}

void HostPages::ShowStats(Roster::Session& session, const Json& stats) {
    Json update = stats;
    Json& clients = update["clients"];
    Json seated = Json::array();
    // Each entry has to carry a string clientId, since get<std::string> throws otherwise; the
    // figures arrive checked (see CheckedStats).
    for (Json& figures : clients) {
        // A player who has just left may still be in the host's figures: not an error.
        const Roster::Player* player =
            Roster::FindPlayer(session, figures["clientId"].get<std::string>());
        if (player != nullptr && player->state == Roster::PlayerState::Seated) {
            seated.push_back(std::move(figures));
        }
    }
    // The host's list is replaced by the seated players' entries, in the host's order; the rest of
    // the figures pass through unchanged.
    clients = std::move(seated);
    SendToPages(session.token, update);
}

void HostPages::SendToPages(const std::string& token, const Json& message) {
    auto it = audiences_.find(token);
    if (it == audiences_.end()) {
        return;
    }
    for (std::uint64_t page : it->second.pages) {
        links_.Send(page, message);
    }
}

// A new page starts from the same state as the others: join path, base addresses and players, the
// host key as keyId.keySecret only when withKey, the fingerprint only when non-empty, and the
// windows only once the host has sent a list.
Json HostPages::AttachedJson(const Roster::Session& session, bool withKey) const {
    Json message = {{"type", "panel:attached"},
                    {"token", session.token},
                    {"joinPath", JoinPath(session.token)},
                    {"hostAddress", session.hostAddress},
                    {"bases", config_.baseUrls ? config_.baseUrls() : std::vector<std::string>{}},
                    {"players", Roster::PlayersJson(session)}};
    if (withKey) {
        message["hostKey"] = session.keyId + "." + session.keySecret;
    }
    if (config_.certificateFingerprint) {
        if (std::string fingerprint = config_.certificateFingerprint(); !fingerprint.empty()) {
            message["fingerprint"] = std::move(fingerprint);
        }
    }
    if (auto it = audiences_.find(session.token);
        it != audiences_.end() && it->second.windowsKnown) {
        message["windows"] = it->second.windows;
        message["current"] = it->second.currentWindow;
    }
    return message;
}

}  // namespace sk
