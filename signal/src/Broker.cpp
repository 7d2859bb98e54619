/*
 * Routes the messages of signalling connections between hosts, players and panel pages. A link
 * starts with no role; its first accepted message ("host:create", "join" or "panel:attach") lets
 * `roster_` or `pages_` give it one. After that, each message is dispatched by role. Hosts grant
 * or deny waiting players and relay SDP and ICE to seated ones, and players relay back with an id
 * the broker fills in. `links_`, `roster_` and `pages_` share link state, and the roster reports
 * player changes to the pages through a callback. Closing a link ends its session, removes its
 * player or detaches its page.
 */
#include "Broker.h"

#include <optional>

#include "JoinLinks.h"
#include "MessageValidation.h"
#include "log/Log.h"

namespace sk {
namespace {

using Json = nlohmann::json;

Roster::Limits RosterLimits(const Broker::Config& config) {
    return {config.hostSecret, config.maxSessions, config.maxSessionsPerAddress,
            config.maxPendingPerSession};
}

IceServerConfig IceServers(const Broker::Config& config) {
    return {config.iceServers, config.iceUsername,    config.iceCredential,
            config.turnSecret, config.turnTtlSeconds, config.unixTime};
}

}  // namespace

// `roster_` and `pages_` read `config_`, so `config_` must be declared before them. Members are
// built in declaration order, so the roster callback must not fire before `pages_` exists.
Broker::Broker(Config config)
    : config_(std::move(config)),
      roster_(RosterLimits(config_), IceServers(config_), links_,
              [this](const Roster::Session& session) { pages_.ShowPlayers(session); }),
      pages_({config_.baseUrls, config_.certificateFingerprint}, links_, roster_) {}

// The returned id is the key for all later calls for this link; `messagesPerSecond` sets its flood
// allowance.
std::uint64_t Broker::OnOpen(std::shared_ptr<IBrokerLink> link, LinkInfo info) {
    return links_.Add(std::move(link), std::move(info), config_.messagesPerSecond);
}

bool Broker::HasRole(std::uint64_t linkId) const {
    const LinkTable::Link* link = links_.Find(linkId);
    return link != nullptr && link->role != Role::None;
}

// `messagesIn_` counts every message for a known link, including ignored ones and those from links
// that are gone.
BrokerStats Broker::stats() const {
    return {messagesIn_,      links_.messagesOut(), links_.ignored(),
            roster_.opened(), roster_.size(),       links_.size()};
}

void Broker::OnMessage(std::uint64_t linkId, std::string_view text) {
    LinkTable::Link* found = links_.Find(linkId);
    if (found == nullptr) {
        return;
    }
    LinkTable::Link& link = *found;
    ++messagesIn_;
    if (link.role == Role::Gone) {
        return;  // already told goodbye; its last words do not count
    }
    // The flood check comes before parsing, so excess messages cost no JSON work. Any verdict
    // other than Pass drops the message, and Close also closes the link.
    if (const FloodControl::Verdict verdict = link.flood.Take();
        verdict != FloodControl::Verdict::Pass) {
        links_.Ignore(linkId, link, "too many messages per second");
        if (verdict == FloodControl::Verdict::Close) {
            Log(LogLevel::Warn, "Signal: closing " + link.info.address + ": message flood");
            link.link->Close();
        }
        return;
    }
    // Parsing without exceptions marks bad JSON as discarded instead of throwing out of the
    // message handler.
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) {
        links_.Ignore(linkId, link, "not a JSON object");
        return;
    }
    const std::string* type = StringMember(message, "type");
    if (type == nullptr) {
        links_.Ignore(linkId, link, "no type");
        return;
    }
    Dispatch(linkId, link, message, *type);
}

void Broker::Dispatch(std::uint64_t linkId, LinkTable::Link& link, const Json& message,
                      const std::string& type) {
    switch (link.role) {
        case Role::None:
            HandleUnassigned(linkId, link, message, type);
            break;
        case Role::Host:
            HandleHost(linkId, link, message, type);
            break;
        case Role::Player:
            HandlePlayer(linkId, link, message, type);
            break;
        case Role::Panel:
            pages_.HandleMessage(linkId, link, message, type);
            break;
        case Role::Gone:
            break;
    }
}

// Only these three types are accepted before a link has a role; anything else is ignored and
// counted.
void Broker::HandleUnassigned(std::uint64_t linkId, LinkTable::Link& link, const Json& message,
                              const std::string& type) {
    if (type == "host:create") {
        CreateSession(linkId, link, message);
    } else if (type == "join") {
        roster_.Join(linkId, link, message);
    } else if (type == "panel:attach") {
        pages_.Attach(linkId, link, message);
    } else {
        links_.Ignore(linkId, link, "unknown or out-of-turn type '" + LoggedType(type) + "'");
    }
}

// A null session means `Open` created none, so there is nothing to announce. `baseUrls` is
// optional and gives no URLs when unset. Panel pages hear only of sessions opened from this PC.
void Broker::CreateSession(std::uint64_t linkId, LinkTable::Link& link, const Json& message) {
    Roster::Session* session = roster_.Open(linkId, link, message);
    if (session == nullptr) {
        return;
    }
    AnnounceJoinLinks(config_.baseUrls ? config_.baseUrls() : std::vector<std::string>{},
                      JoinPath(session->token), session->fromThisPc, config_.showJoinLink);
    if (session->fromThisPc) {
        pages_.OnSessionOpened(*session);
    }
}

// ---- from a host -------------------------------------------------------------------------

void Broker::HandleHost(std::uint64_t linkId, LinkTable::Link& link, const Json& message,
                        const std::string& type) {
    // The reference assumes a host link's token always names a live session.
    Roster::Session& session = roster_.HostSession(link.token);
    if (type == "host:grant" || type == "host:deny") {
        const std::string* clientId = StringMember(message, "clientId");
        Roster::Player* player = clientId ? Roster::FindPlayer(session, *clientId) : nullptr;
        // Grant and deny apply only to players still Pending, and relays below only to Seated
        // ones; other states are ignored and counted.
        if (player == nullptr || player->state != Roster::PlayerState::Pending) {
            links_.Ignore(linkId, link, type + " for a client that is not waiting");
            return;
        }
        if (type == "host:grant") {
            roster_.Grant(session, *clientId);
        } else {
            roster_.Deny(session, *clientId);
        }
        return;
    }
    if (type == "sdp" || type == "ice") {
        const std::string* clientId = StringMember(message, "clientId");
        Roster::Player* player = clientId ? Roster::FindPlayer(session, *clientId) : nullptr;
        if (player == nullptr || player->state != Roster::PlayerState::Seated) {
            links_.Ignore(linkId, link, type + " for a client that is not seated");
            return;
        }
        if (type == "sdp") {
            Json description = RelayedDescription(message);
            if (description.is_null()) {
                links_.Ignore(linkId, link, "sdp without a valid description");
                return;
            }
            // The relayed message carries no clientId, because a player link talks only to its own
            // host.
            links_.Send(player->linkId, {{"type", "sdp"}, {"sdp", std::move(description)}});
        } else {
            Json relayed = RelayedCandidate(message);
            if (relayed.is_null()) {
                links_.Ignore(linkId, link, "ice without a valid candidate");
                return;
            }
            links_.Send(player->linkId, {{"type", "ice"}, {"candidate", std::move(relayed)}});
        }
        return;
    }
    if (type == "host:windows") {
        std::optional<WindowList> windows = CheckedWindowList(message);
        if (!windows) {
            links_.Ignore(linkId, link, "malformed host:windows");
            return;
        }
        pages_.ShowWindows(session, std::move(*windows));
        return;
    }
    if (type == "host:stats") {
        const Json stats = CheckedStats(message, Roster::kSeats);
        if (stats.is_null()) {
            links_.Ignore(linkId, link, "malformed host:stats");
            return;
        }
        pages_.ShowStats(session, stats);
        return;
    }
    links_.Ignore(linkId, link,
                  "unknown or out-of-turn type '" + LoggedType(type) + "' from a host");
}

// ---- from a player -----------------------------------------------------------------------

void Broker::HandlePlayer(std::uint64_t linkId, LinkTable::Link& link, const Json& message,
                          const std::string& type) {
    // `Find` may return null here, unlike the host path, since the session can end while a
    // player's messages are still arriving.
    Roster::Session* session = roster_.Find(link.token);
    Roster::Player* player = session ? Roster::FindPlayer(*session, link.clientId) : nullptr;
    if (player == nullptr) {
        return;  // its session is gone; the connection is closing
    }
    if (type == "sdp" && player->state == Roster::PlayerState::Seated) {
        Json description = RelayedDescription(message);
        if (!description.is_null()) {
            // The id is always ours: whatever "clientId" the player wrote is not read.
            links_.Send(
                session->hostLinkId,
                {{"type", "sdp"}, {"clientId", player->id}, {"sdp", std::move(description)}});
            return;
        }
    } else if (type == "ice" && player->state == Roster::PlayerState::Seated) {
        Json relayed = RelayedCandidate(message);
        if (!relayed.is_null()) {
            if (!relayed.contains("sdpMid")) {
                relayed["sdpMid"] = "";  // the host reads a string there
            }
            links_.Send(
                session->hostLinkId,
                {{"type", "ice"}, {"clientId", player->id}, {"candidate", std::move(relayed)}});
            return;
        }
    } else if (type == "player:connection") {
        if (const std::string* state = StringMember(message, "state")) {
            roster_.SetConnection(*session, *player, *state);
            return;
        }
    }
    // Reached by unknown types, relays from a player that is not seated, invalid descriptions or
    // candidates, and a "player:connection" without a string state.
    links_.Ignore(linkId, link,
                  "unknown, malformed or out-of-turn '" + LoggedType(type) + "' from a player");
}

// ---- leaving -----------------------------------------------------------------------------

void Broker::OnClosed(std::uint64_t linkId) {
    // `Remove` hands back the link itself, so its role and token stay readable after it leaves the
    // table.
    std::optional<LinkTable::Link> link = links_.Remove(linkId);
    if (!link) {
        return;
    }
    if (link->ignored > 0) {
        Log(LogLevel::Info, "Signal: connection from " + link->info.address + " closed; " +
                                std::to_string(link->ignored) + " messages ignored");
    }
    Roster::Session* session = roster_.Find(link->token);
    if (session == nullptr) {
        return;
    }
    switch (link->role) {
        case Role::Host:
            // The session ends only if this link is still the one the session records as its host;
            // the player branch applies the same rule.
            if (session->hostLinkId == linkId) {
                const std::string token = link->token;
                roster_.End(token);
                pages_.OnSessionEnded(token);
            }
            break;
        case Role::Player:
            if (Roster::Player* player = Roster::FindPlayer(*session, link->clientId);
                player != nullptr && player->linkId == linkId) {
                roster_.Leave(*session, link->clientId);
            }
            break;
        case Role::Panel:
            pages_.OnPageClosed(linkId, link->token);
            break;
        default:
            break;
    }
}

}  // namespace sk
