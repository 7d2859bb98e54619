/*
 * Keeps the sessions and their players and answers host, player and host-page requests through the
 * LinkTable. Open stores a session under a random token and maps a separate key id back to that
 * token. Join adds a Pending player, whom Grant seats and whom Deny, Kick and Leave remove through
 * RemovePlayer. End drops the whole session and tells its players. Each change to a session's
 * players, and each change of a player's connection state, runs onPlayersChanged with that
 * session.
 */
#include "Roster.h"

#include <algorithm>
#include <vector>

#include "ConstantTimeEquals.h"
#include "JoinLinks.h"
#include "MessageValidation.h"
#include "RandomToken.h"
#include "log/Log.h"

namespace sk {

using Json = nlohmann::json;
using Role = LinkTable::Role;

// `links` is held by reference, so the LinkTable must outlive the Roster.
Roster::Roster(Limits limits, IceServerConfig ice, LinkTable& links,
               std::function<void(const Session&)> onPlayersChanged)
    : limits_(std::move(limits)),
      ice_(std::move(ice)),
      links_(links),
      onPlayersChanged_(std::move(onPlayersChanged)) {}

// ---- host --------------------------------------------------------------------------------

bool Roster::MayOpen(std::uint64_t linkId, const LinkTable::Link& link, const Json& message) {
    // A link from elsewhere must send a "secret" equal to limits_.hostSecret. With an empty
    // hostSecret no remote link passes at all. Every refusal sends an error, closes the link and
    // returns false.
    if (!link.info.thisPc) {
        const std::string* secret = StringMember(message, "secret");
        if (limits_.hostSecret.empty() || secret == nullptr ||
            !ConstantTimeEquals(*secret, limits_.hostSecret)) {
            Log(LogLevel::Warn, "Signal: refusing a host session from " + link.info.address +
                                    ": only this PC, or a host with the host secret, opens one");
            links_.SendAndClose(linkId, {{"type", "error"}, {"reason", "host-not-allowed"}});
            return false;
        }
    }
    // The overall cap counts this PC's sessions as well as remote ones.
    if (sessions_.size() >= limits_.maxSessions) {
        Log(LogLevel::Warn,
            "Signal: refusing a new session from " + link.info.address + ": too many sessions");
        links_.SendAndClose(linkId, {{"type", "error"}, {"reason", "too-many-sessions"}});
        return false;
    }
    if (!link.info.thisPc) {
        // Only remote sessions from the same address count here. With maxSessionsPerAddress at 4,
        // an address that already holds four is refused a fifth. This PC is never limited by this
        // check.
        const auto held = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
            return !entry.second.fromThisPc && entry.second.hostAddress == link.info.address;
        });
        if (static_cast<std::size_t>(held) >= limits_.maxSessionsPerAddress) {
            Log(LogLevel::Warn, "Signal: refusing a new session from " + link.info.address +
                                    ": too many sessions from that address");
            links_.SendAndClose(linkId, {{"type", "error"}, {"reason", "too-many-sessions"}});
            return false;
        }
    }
    return true;
}

Roster::Session* Roster::Open(std::uint64_t linkId, LinkTable::Link& link, const Json& message) {
    if (!MayOpen(linkId, link, message)) {
        return nullptr;
    }
    Session session;
    // The token is 16 random bytes, which gives 22 characters.
    session.token = RandomToken();
    // The key id is 6 random bytes, or 12 hex characters. It is drawn again while it is already in
    // use, so each key id maps to exactly one session.
    do {
        session.keyId = RandomHex(6);
    } while (tokenByKeyId_.contains(session.keyId));
    session.keySecret = RandomToken();
    session.hostLinkId = linkId;
    session.hostAddress = link.info.address;
    session.fromThisPc = link.info.thisPc;
    // openedOrder starts at 1 and rises with each session, which lets NewestOfThisPc pick the
    // latest. sessionsOpened_ counts every session ever opened and is exposed by opened().
    session.openedOrder = ++sessionsOpened_;
    // The link records its Host role and token, which later requests and End use to find the
    // session. Its flood limits are raised for a host.
    link.role = Role::Host;
    link.token = session.token;
    link.flood.RaiseForHost();
    // The token is copied before `session` is moved into the map, because the move empties
    // session.token.
    const std::string token = session.token;
    tokenByKeyId_[session.keyId] = token;
    Session& stored = sessions_.emplace(token, std::move(session)).first->second;

    // The host owns the session and may pass its host page on; nobody else sees the key here.
    links_.Send(linkId, {{"type", "host:created"},
                         {"token", token},
                         {"joinPath", JoinPath(token)},
                         {"hostKey", stored.keyId + "." + stored.keySecret}});
    // Only a short prefix of the token reaches the log. The address is added only for a remote
    // host.
    Log(LogLevel::Info, "Signal: session " + ShortId(token) + " opened by " +
                            (stored.fromThisPc ? "this PC" : "a host with the secret at ") +
                            (stored.fromThisPc ? "" : link.info.address));
    return &stored;
}

// `clientId` must be in the session, or `at` throws. The lowest free seat is used, so with seats 1
// and 3 taken the player gets seat 2. When all four seats are taken, the player is sent join:full
// and removed, and the host is not sent client:left.
void Roster::Grant(Session& session, const std::string& clientId) {
    Player& player = session.players.at(clientId);
    const int seat = LowestFreeSeat(session);
    if (seat == 0) {
        RemovePlayer(session, clientId, {{"type", "join:full"}}, /*tellHost=*/false);
        onPlayersChanged_(session);
        return;
    }
    player.state = PlayerState::Seated;
    player.slot = seat;
    // The player receives its seat together with ICE server entries made for its client id.
    links_.Send(
        player.linkId,
        {{"type", "join:granted"}, {"slot", seat}, {"iceServers", IceServersFor(ice_, clientId)}});
    links_.Send(session.hostLinkId,
                {{"type", "client:assigned"}, {"clientId", clientId}, {"slot", seat}});
    Log(LogLevel::Info, "Signal: " + ShortId(clientId) + " (" + player.device +
                            ") seated as Mando " + std::to_string(seat) + " in session " +
                            ShortId(session.token));
    onPlayersChanged_(session);
}

// The player is told join:denied and closed. The host is not sent client:left, because the denial
// came from the host.
void Roster::Deny(Session& session, const std::string& clientId) {
    RemovePlayer(session, clientId, {{"type", "join:denied"}}, /*tellHost=*/false);
    onPlayersChanged_(session);
}

// ---- player ------------------------------------------------------------------------------

void Roster::Join(std::uint64_t linkId, LinkTable::Link& link, const Json& message) {
    // A join without a token is ignored, and the link keeps its role.
    const std::string* token = StringMember(message, "token");
    if (token == nullptr) {
        links_.Ignore(linkId, link, "join without a token");
        return;
    }
    // The link becomes a Player before the checks, so even a refused link is marked as one. The
    // checks then run in order: an unknown token, four seated players, and then
    // maxPendingPerSession waiting players.
    link.role = Role::Player;
    Session* session = Find(*token);
    if (session == nullptr) {
        links_.SendAndClose(linkId, {{"type", "join:unknown"}});
        return;
    }
    if (CountState(*session, PlayerState::Seated) >= kSeats) {
        links_.SendAndClose(linkId, {{"type", "join:full"}});
        return;
    }
    if (CountState(*session, PlayerState::Pending) >= limits_.maxPendingPerSession) {
        links_.SendAndClose(linkId, {{"type", "join:busy"}});
        return;
    }
    const std::string* device = StringMember(message, "device");
    Player player;
    // The client id is 12 random bytes, or 24 hex characters. It is drawn again if it collides
    // within this session.
    do {
        player.id = RandomHex(12);
    } while (session->players.contains(player.id));
    player.linkId = linkId;
    // A missing "device" is cleaned as an empty name.
    player.device = CleanDeviceName(device ? *device : "");
    player.address = link.info.address;
    // nextOrder starts at 1 per session, and PlayersJson sorts players by this value.
    player.order = ++session->nextOrder;
    // The link records the session and client id so that its later messages and its close can find
    // this player.
    link.token = session->token;
    link.clientId = player.id;
    const std::string id = player.id;
    session->players.emplace(id, player);

    // The player learns its client id, and the host gets the pending request with the device name
    // and address.
    links_.Send(linkId, {{"type", "join:waiting"}, {"clientId", id}});
    links_.Send(session->hostLinkId, {{"type", "client:pending"},
                                      {"clientId", id},
                                      {"device", player.device},
                                      {"ip", player.address}});
    Log(LogLevel::Info, "Signal: " + ShortId(id) + " (" + player.device + ", " + player.address +
                            ") asks to join session " + ShortId(session->token));
    onPlayersChanged_(*session);
}

// Unknown browser states are mapped by KnownConnectionState. The callback runs only when the
// mapped state differs, so a repeated state reports nothing.
void Roster::SetConnection(Session& session, Player& player, const std::string& state) {
    const std::string known = KnownConnectionState(state);
    if (known != player.connection) {
        player.connection = known;
        onPlayersChanged_(session);
    }
}

// ---- host page ---------------------------------------------------------------------------

void Roster::Kick(Session& session, const std::string& clientId) {
    // The host is sent client:kick first. Then the player is sent "kicked" and closed, and
    // tellHost is false because the host already has the news.
    links_.Send(session.hostLinkId, {{"type", "client:kick"}, {"clientId", clientId}});
    Log(LogLevel::Info, "Signal: host page kicked " + ShortId(clientId) + " from session " +
                            ShortId(session.token));
    RemovePlayer(session, clientId, {{"type", "kicked"}}, /*tellHost=*/false);
    onPlayersChanged_(session);
}

// `clientId` must be in the session, since `at` throws otherwise, and `slot` is not range-checked
// here. Moving a player to the seat it already holds does nothing.
void Roster::Reseat(Session& session, const std::string& clientId, int slot) {
    Player& player = session.players.at(clientId);
    if (player.slot == slot) {
        return;
    }
    Player* occupant = nullptr;
    for (auto& [id, other] : session.players) {
        if (other.state == PlayerState::Seated && other.slot == slot) {
            occupant = &other;
        }
    }
    // Suppose A moves from seat 2 to seat 4, where B sits. A gets 4 and B gets 2, and the host and
    // both players are each sent the new seat. If seat 4 was free, seat 2 is simply left empty.
    const int oldSlot = player.slot;
    player.slot = slot;
    links_.Send(session.hostLinkId,
                {{"type", "client:assigned"}, {"clientId", player.id}, {"slot", slot}});
    links_.Send(player.linkId, {{"type", "seat"}, {"slot", slot}});
    if (occupant != nullptr) {  // the two players swap seats
        occupant->slot = oldSlot;
        links_.Send(session.hostLinkId,
                    {{"type", "client:assigned"}, {"clientId", occupant->id}, {"slot", oldSlot}});
        links_.Send(occupant->linkId, {{"type", "seat"}, {"slot", oldSlot}});
    }
    onPlayersChanged_(session);
}

// ---- leaving -----------------------------------------------------------------------------

void Roster::RemovePlayer(Session& session, const std::string& clientId, const Json& farewell,
                          bool tellHost) {
    // An unknown client id does nothing and sends nothing.
    auto it = session.players.find(clientId);
    if (it == session.players.end()) {
        return;
    }
    // The link id is saved first, because erasing the entry destroys the Player.
    const std::uint64_t playerLink = it->second.linkId;
    session.players.erase(it);
    // A null farewell sends nothing and closes nothing, which is Leave's case, where the player's
    // connection is already gone.
    if (!farewell.is_null()) {
        links_.SendAndClose(playerLink, farewell);
    }
    if (tellHost) {
        links_.Send(session.hostLinkId, {{"type", "client:left"}, {"clientId", clientId}});
    }
}

void Roster::Leave(Session& session, const std::string& clientId) {
    // The player's connection has closed, so no farewell is sent. Only the host is told, with
    // client:left.
    Log(LogLevel::Info, "Signal: " + ShortId(clientId) + " left session " + ShortId(session.token));
    RemovePlayer(session, clientId, Json(), /*tellHost=*/true);
    onPlayersChanged_(session);
}

void Roster::End(const std::string& token) {
    // An unknown token does nothing.
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
        return;
    }
    // The session is moved out and erased, and its key id is removed, before the players are told.
    // After this, neither Find nor FindByKey reaches it. Each player is sent host:gone and closed.
    Session session = std::move(it->second);
    sessions_.erase(it);
    tokenByKeyId_.erase(session.keyId);
    Log(LogLevel::Info, "Signal: session " + ShortId(token) + " ended (host gone, " +
                            std::to_string(session.players.size()) + " players told)");
    for (auto& [id, player] : session.players) {
        links_.SendAndClose(player.linkId, {{"type", "host:gone"}});
    }
}

// ---- lookups -----------------------------------------------------------------------------

Roster::Session* Roster::Find(const std::string& token) {
    // An empty token, as on a link that never joined or hosted, finds nothing.
    if (token.empty()) {
        return nullptr;
    }
    auto it = sessions_.find(token);
    return it == sessions_.end() ? nullptr : &it->second;
}

// For "abc.def", the id "abc" finds the token and "def" is compared with the session's keySecret.
// A key without a dot, an unknown id, or a key id whose session has ended gives null.
Roster::Session* Roster::FindByKey(const std::string& key) {
    // "<id>.<secret>": the id finds the session, so the secret is never a lookup key whose
    // hashing and probing could leak how close a guess came.
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
        return nullptr;
    }
    auto it = tokenByKeyId_.find(key.substr(0, dot));
    Session* session = it == tokenByKeyId_.end() ? nullptr : Find(it->second);
    if (session == nullptr ||
        !ConstantTimeEquals(std::string_view(key).substr(dot + 1), session->keySecret)) {
        return nullptr;
    }
    return session;
}

// Scans every session and returns the fromThisPc one with the highest openedOrder. It returns null
// when this PC hosts none.
Roster::Session* Roster::NewestOfThisPc() {
    Session* newest = nullptr;
    for (auto& [token, candidate] : sessions_) {
        if (candidate.fromThisPc &&
            (newest == nullptr || candidate.openedOrder > newest->openedOrder)) {
            newest = &candidate;
        }
    }
    return newest;
}

Roster::Player* Roster::FindPlayer(Session& session, const std::string& clientId) {
    auto it = session.players.find(clientId);
    return it == session.players.end() ? nullptr : &it->second;
}

// The players map is ordered by client id, so pointers are gathered and sorted by join order
// instead. A pending player shows slot 0.
Json Roster::PlayersJson(const Session& session) {
    std::vector<const Player*> ordered;
    for (const auto& [id, player] : session.players) {
        ordered.push_back(&player);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const Player* a, const Player* b) { return a->order < b->order; });
    Json players = Json::array();
    for (const Player* player : ordered) {
        players.push_back({{"clientId", player->id},
                           {"shortId", ShortId(player->id)},
                           {"device", player->device},
                           {"ip", player->address},
                           {"state", player->state == PlayerState::Seated ? "seated" : "pending"},
                           {"slot", player->slot},
                           {"connection", player->connection}});
    }
    return players;
}

// Tries seats 1 to kSeats in turn and returns the first one no seated player holds. It returns 0
// when all are taken.
int Roster::LowestFreeSeat(const Session& session) {
    for (int seat = 1; seat <= kSeats; ++seat) {
        const bool taken =
            std::any_of(session.players.begin(), session.players.end(), [&](const auto& entry) {
                return entry.second.state == PlayerState::Seated && entry.second.slot == seat;
            });
        if (!taken) {
            return seat;
        }
    }
    return 0;
}

// Counts the session's players in the given state.
std::size_t Roster::CountState(const Session& session, PlayerState state) {
    return static_cast<std::size_t>(
        std::count_if(session.players.begin(), session.players.end(),
                      [&](const auto& entry) { return entry.second.state == state; }));
}

}  // namespace sk
