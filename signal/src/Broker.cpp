#include "Broker.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "ConstantTimeEquals.h"
#include "RandomToken.h"
#include "TurnCredentials.h"
#include "log/Log.h"
#include "log/PrintableText.h"

namespace sk {
namespace {

using Json = nlohmann::json;

// A host sends candidates and descriptions for up to four players at once and its window list
// every two seconds: it gets a larger budget than a player or a page.
constexpr double kHostRateFactor = 10;
// Bursts of this many seconds' worth of messages pass (a browser gathers candidates in bursts).
constexpr double kBurstSeconds = 4;
// A connection still flooding after this many dropped messages in a row is closed.
constexpr std::uint64_t kFloodDropsBeforeClose = 500;
constexpr std::size_t kMaxDeviceBytes = 64;
constexpr std::size_t kMaxWindows = 500;
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kShortIdLength = 6;
// Bounds of the figures in "host:stats": 10 Gbit/s, a minute of round trip.
constexpr std::uint64_t kMaxKbps = 10'000'000;
constexpr std::uint64_t kMaxRttMs = 60'000;
constexpr const char* kJoinPathPrefix = "/join/";
// How much of a peer's message type a log line quotes.
constexpr std::size_t kLoggedTypeCharacters = 40;
// A media id is an SDP token (RFC 4566); browsers and webrtcbin use short ones.
constexpr std::size_t kMaxMidBytes = 32;
constexpr std::size_t kMaxCandidateBytes = 1024;

const std::string* StringMember(const Json& message, const char* name) {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string()) {
        return nullptr;
    }
    return it->get_ptr<const std::string*>();
}

const Json* ObjectMember(const Json& message, const char* name) {
    auto it = message.find(name);
    if (it == message.end() || !it->is_object()) {
        return nullptr;
    }
    return &*it;
}

// A whole number from 0 to `limit`, as JSON writes counts.
bool BoundedCount(const Json& value, std::uint64_t limit) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= limit;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// A device name as the person typed it, made safe to show and to log with the filter every
// peer string goes through: no control or invisible format characters, no surrounding blanks,
// a bounded length.
std::string CleanDeviceName(const std::string& raw) {
    std::string clean = PrintableText(CutUtf8(raw, 4 * kMaxDeviceBytes), kMaxDeviceBytes);
    if (clean.ends_with("…")) {
        clean.resize(clean.size() - std::string_view("…").size());
    }
    const auto first = clean.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "unknown";
    }
    clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
    return CutUtf8(clean, kMaxDeviceBytes);
}

// A peer's message type as a log line may quote it.
std::string LoggedType(const std::string& type) {
    return PrintableText(type, kLoggedTypeCharacters);
}

// RTCSdpType values; anything else is not a description.
bool KnownSdpType(const std::string& type) {
    return type == "offer" || type == "answer" || type == "pranswer" || type == "rollback";
}

// An SDP token: what a media id may be.
bool IsSdpToken(const std::string& text, std::size_t maxBytes) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`{|}~";
    return text.size() <= maxBytes && std::all_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return std::isalnum(byte) || kSymbols.find(c) != std::string_view::npos;
           });
}

// A candidate line is printable ASCII (RFC 8839); an empty one ends the candidates.
bool IsCandidateLine(const std::string& line) {
    return line.size() <= kMaxCandidateBytes && std::all_of(line.begin(), line.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 0x20 && byte < 0x7f;
           });
}

// The candidate part of an "ice" message, checked and rebuilt from known members only, or
// null when it is malformed.
Json RelayedCandidate(const Json& message) {
    const Json* candidate = ObjectMember(message, "candidate");
    const std::string* line = candidate ? StringMember(*candidate, "candidate") : nullptr;
    if (line == nullptr || !IsCandidateLine(*line)) {
        return nullptr;
    }
    Json relayed = {{"candidate", *line}};
    if (const std::string* mid = StringMember(*candidate, "sdpMid")) {
        if (!IsSdpToken(*mid, kMaxMidBytes)) {
            return nullptr;
        }
        relayed["sdpMid"] = *mid;
    }
    auto index = candidate->find("sdpMLineIndex");
    if (index != candidate->end() && index->is_number_unsigned()) {
        relayed["sdpMLineIndex"] = *index;
    }
    return relayed;
}

// The "sdp" part of a message, checked, or null.
Json RelayedDescription(const Json& message) {
    const Json* sdp = ObjectMember(message, "sdp");
    const std::string* sdpType = sdp ? StringMember(*sdp, "type") : nullptr;
    const std::string* sdpText = sdp ? StringMember(*sdp, "sdp") : nullptr;
    if (sdpType == nullptr || sdpText == nullptr || !KnownSdpType(*sdpType)) {
        return nullptr;
    }
    return {{"type", *sdpType}, {"sdp", *sdpText}};
}

std::int64_t SystemUnixTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ShortId(const std::string& id) {
    return id.substr(0, kShortIdLength);
}

std::string Dump(const Json& message) {
    // Strings come from parsed JSON and are valid UTF-8; replace guards against our own cuts.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Connection states a browser may report; anything else shows as "unknown".
std::string KnownConnectionState(const std::string& state) {
    static const char* const kStates[] = {"new",          "connecting", "connected",
                                          "disconnected", "failed",     "closed"};
    for (const char* known : kStates) {
        if (state == known) {
            return state;
        }
    }
    return "unknown";
}

}  // namespace

Broker::Broker(Config config) : config_(std::move(config)) {}

std::uint64_t Broker::OnOpen(std::shared_ptr<IBrokerLink> link, LinkInfo info) {
    const std::uint64_t id = nextLinkId_++;
    Link& entry = links_[id];
    entry.link = std::move(link);
    entry.info = std::move(info);
    entry.lastRefill = Clock::now();
    entry.allowance = config_.messagesPerSecond * kBurstSeconds;
    return id;
}

bool Broker::HasRole(std::uint64_t linkId) const {
    auto it = links_.find(linkId);
    return it != links_.end() && it->second.role != Role::None;
}

BrokerStats Broker::stats() const {
    return {messagesIn_, messagesOut_, ignored_, sessionsOpened_, sessions_.size(), links_.size()};
}

void Broker::OnMessage(std::uint64_t linkId, std::string_view text) {
    auto it = links_.find(linkId);
    if (it == links_.end()) {
        return;
    }
    Link& link = it->second;
    ++messagesIn_;
    if (link.role == Role::Gone) {
        return;  // already told goodbye; its last words do not count
    }
    if (!TakeRateToken(link)) {
        ++link.floodDrops;
        Ignore(linkId, link, "too many messages per second");
        if (link.floodDrops == kFloodDropsBeforeClose) {
            Log(LogLevel::Warn, "Signal: closing " + link.info.address + ": message flood");
            link.link->Close();
        }
        return;
    }
    link.floodDrops = 0;
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) {
        Ignore(linkId, link, "not a JSON object");
        return;
    }
    const std::string* type = StringMember(message, "type");
    if (type == nullptr) {
        Ignore(linkId, link, "no type");
        return;
    }
    Dispatch(linkId, link, message, *type);
}

void Broker::Dispatch(std::uint64_t linkId, Link& link, const Json& message,
                      const std::string& type) {
    switch (link.role) {
        case Role::None:
            HandleUnassigned(linkId, link, message, type);
            break;
        case Role::Host:
            HandleHost(link, message, type);
            break;
        case Role::Player:
            HandlePlayer(link, message, type);
            break;
        case Role::Panel:
            HandlePanel(linkId, link, message, type);
            break;
        case Role::Gone:
            break;
    }
}

void Broker::HandleUnassigned(std::uint64_t linkId, Link& link, const Json& message,
                              const std::string& type) {
    if (type == "host:create") {
        CreateSession(linkId, link, message);
    } else if (type == "join") {
        Join(linkId, link, message);
    } else if (type == "panel:attach") {
        AttachPanel(linkId, link, message);
    } else {
        Ignore(linkId, link, "unknown or out-of-turn type '" + LoggedType(type) + "'");
    }
}

// ---- host --------------------------------------------------------------------------------

bool Broker::MayOpenSession(std::uint64_t linkId, const Link& link, const Json& message) {
    if (!link.info.thisPc) {
        const std::string* secret = StringMember(message, "secret");
        if (config_.hostSecret.empty() || secret == nullptr ||
            !ConstantTimeEquals(*secret, config_.hostSecret)) {
            Log(LogLevel::Warn, "Signal: refusing a host session from " + link.info.address +
                                    ": only this PC, or a host with the host secret, opens one");
            SendAndClose(linkId, {{"type", "error"}, {"reason", "host-not-allowed"}});
            return false;
        }
    }
    if (sessions_.size() >= config_.maxSessions) {
        Log(LogLevel::Warn,
            "Signal: refusing a new session from " + link.info.address + ": too many sessions");
        SendAndClose(linkId, {{"type", "error"}, {"reason", "too-many-sessions"}});
        return false;
    }
    if (!link.info.thisPc) {
        const auto held = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
            return !entry.second.fromThisPc && entry.second.hostAddress == link.info.address;
        });
        if (static_cast<std::size_t>(held) >= config_.maxSessionsPerAddress) {
            Log(LogLevel::Warn, "Signal: refusing a new session from " + link.info.address +
                                    ": too many sessions from that address");
            SendAndClose(linkId, {{"type", "error"}, {"reason", "too-many-sessions"}});
            return false;
        }
    }
    return true;
}

void Broker::CreateSession(std::uint64_t linkId, Link& link, const Json& message) {
    if (!MayOpenSession(linkId, link, message)) {
        return;
    }
    Session session;
    session.token = RandomToken();
    do {
        session.keyId = RandomHex(6);
    } while (tokenByKeyId_.contains(session.keyId));
    session.keySecret = RandomToken();
    session.hostLinkId = linkId;
    session.hostAddress = link.info.address;
    session.fromThisPc = link.info.thisPc;
    session.openedOrder = ++sessionsOpened_;
    link.role = Role::Host;
    link.token = session.token;
    link.allowance *= kHostRateFactor;
    const std::string token = session.token;
    const std::string joinPath = kJoinPathPrefix + token;
    tokenByKeyId_[session.keyId] = token;
    Session& stored = sessions_.emplace(token, std::move(session)).first->second;

    // The host owns the session and may pass its host page on; nobody else sees the key here.
    Send(linkId, {{"type", "host:created"},
                  {"token", token},
                  {"joinPath", joinPath},
                  {"hostKey", stored.keyId + "." + stored.keySecret}});

    const std::vector<std::string> bases =
        config_.baseUrls ? config_.baseUrls() : std::vector<std::string>{};
    Log(LogLevel::Info, "Signal: session " + ShortId(token) + " opened by " +
                            (stored.fromThisPc ? "this PC" : "a host with the secret at ") +
                            (stored.fromThisPc ? "" : link.info.address));
    for (const std::string& base : bases) {
        Log(LogLevel::Info, "Signal:   players join at " + base + joinPath);
    }
    std::string otherDeviceBase;  // the first address another machine can reach
    for (const std::string& base : bases) {
        if (base.find("://127.") == std::string::npos &&
            base.find("://[::1]") == std::string::npos) {
            otherDeviceBase = base;
            break;
        }
    }
    if (config_.showJoinLink && (!otherDeviceBase.empty() || !bases.empty())) {
        config_.showJoinLink((otherDeviceBase.empty() ? bases.front() : otherDeviceBase) +
                             joinPath);
    }
    if (!stored.fromThisPc) {
        return;
    }
    for (const std::string& base : bases) {
        if (base.find("://127.") != std::string::npos) {
            Log(LogLevel::Info, "Signal:   host page on this PC: " + base +
                                    "/host (it shows the link for other devices)");
            break;
        }
    }
    // Pages on this PC that wait for a host (opened before it started, or following the
    // newest one).
    for (auto& [otherId, other] : links_) {
        if (other.role == Role::Panel && other.followNewest && other.info.thisPc) {
            if (Session* previous = FindSession(other.token)) {
                previous->panels.erase(otherId);
            }
            AttachPanelTo(otherId, other, stored);
        }
    }
}

void Broker::HandleHost(Link& link, const Json& message, const std::string& type) {
    const std::uint64_t linkId = sessions_.at(link.token).hostLinkId;
    Session& session = sessions_.at(link.token);
    if (type == "host:grant" || type == "host:deny") {
        const std::string* clientId = StringMember(message, "clientId");
        Player* player = clientId ? FindPlayer(session, *clientId) : nullptr;
        if (player == nullptr || player->state != PlayerState::Pending) {
            Ignore(linkId, link, type + " for a client that is not waiting");
            return;
        }
        if (type == "host:grant") {
            Grant(session, *clientId);
        } else {
            Deny(session, *clientId);
        }
        return;
    }
    if (type == "sdp" || type == "ice") {
        const std::string* clientId = StringMember(message, "clientId");
        Player* player = clientId ? FindPlayer(session, *clientId) : nullptr;
        if (player == nullptr || player->state != PlayerState::Seated) {
            Ignore(linkId, link, type + " for a client that is not seated");
            return;
        }
        if (type == "sdp") {
            Json description = RelayedDescription(message);
            if (description.is_null()) {
                Ignore(linkId, link, "sdp without a valid description");
                return;
            }
            Send(player->linkId, {{"type", "sdp"}, {"sdp", std::move(description)}});
        } else {
            Json relayed = RelayedCandidate(message);
            if (relayed.is_null()) {
                Ignore(linkId, link, "ice without a valid candidate");
                return;
            }
            Send(player->linkId, {{"type", "ice"}, {"candidate", std::move(relayed)}});
        }
        return;
    }
    if (type == "host:windows") {
        auto windows = message.find("windows");
        const std::string* current = StringMember(message, "current");
        if (windows == message.end() || !windows->is_array() || windows->size() > kMaxWindows ||
            current == nullptr ||
            !std::all_of(windows->begin(), windows->end(), [](const Json& title) {
                return title.is_string() &&
                       title.get_ref<const std::string&>().size() <= kMaxTitleBytes;
            })) {
            Ignore(linkId, link, "malformed host:windows");
            return;
        }
        session.windows = *windows;
        session.currentWindow = *current;
        session.windowsKnown = true;
        const Json update = {{"type", "host:windows"},
                             {"windows", session.windows},
                             {"current", session.currentWindow}};
        for (std::uint64_t panel : session.panels) {
            Send(panel, update);
        }
        return;
    }
    if (type == "host:stats") {
        if (!RelayStats(session, message)) {
            Ignore(linkId, link, "malformed host:stats");
        }
        return;
    }
    Ignore(linkId, link, "unknown or out-of-turn type '" + LoggedType(type) + "' from a host");
}

bool Broker::RelayStats(Session& session, const Json& message) {
    auto clients = message.find("clients");
    auto encoderKbps = message.find("encoderKbps");
    if (clients == message.end() || !clients->is_array() || clients->size() > kSeats ||
        encoderKbps == message.end() || !BoundedCount(*encoderKbps, kMaxKbps)) {
        return false;
    }
    Json relayed = Json::array();
    for (const Json& entry : *clients) {
        const std::string* clientId = entry.is_object() ? StringMember(entry, "clientId") : nullptr;
        auto estimate = clientId ? entry.find("estimateKbps") : entry.end();
        if (clientId == nullptr || estimate == entry.end() || !BoundedCount(*estimate, kMaxKbps)) {
            return false;
        }
        Json figures = {{"clientId", *clientId}, {"estimateKbps", *estimate}};
        if (auto rtt = entry.find("rttMs"); rtt != entry.end()) {
            if (!BoundedCount(*rtt, kMaxRttMs)) {
                return false;
            }
            figures["rttMs"] = *rtt;
        }
        if (auto loss = entry.find("lossPercent"); loss != entry.end()) {
            if (!loss->is_number() || !(loss->get<double>() >= 0 && loss->get<double>() <= 100)) {
                return false;
            }
            figures["lossPercent"] = loss->get<double>();
        }
        // A player who has just left may still be in the host's figures: not an error.
        const Player* player = FindPlayer(session, *clientId);
        if (player != nullptr && player->state == PlayerState::Seated) {
            relayed.push_back(std::move(figures));
        }
    }
    const Json update = {
        {"type", "host:stats"}, {"encoderKbps", *encoderKbps}, {"clients", std::move(relayed)}};
    for (std::uint64_t panel : session.panels) {
        Send(panel, update);
    }
    return true;
}

void Broker::Grant(Session& session, const std::string& clientId) {
    Player& player = session.players.at(clientId);
    const int seat = LowestFreeSeat(session);
    if (seat == 0) {
        RemovePlayer(session, clientId, {{"type", "join:full"}}, /*tellHost=*/false);
        BroadcastPlayers(session);
        return;
    }
    player.state = PlayerState::Seated;
    player.slot = seat;
    Send(player.linkId,
         {{"type", "join:granted"}, {"slot", seat}, {"iceServers", IceServersFor(clientId)}});
    Send(session.hostLinkId, {{"type", "client:assigned"}, {"clientId", clientId}, {"slot", seat}});
    Log(LogLevel::Info, "Signal: " + ShortId(clientId) + " (" + player.device +
                            ") seated as Mando " + std::to_string(seat) + " in session " +
                            ShortId(session.token));
    BroadcastPlayers(session);
}

Json Broker::IceServersFor(const std::string& clientId) const {
    Json ice = Json::array();
    std::optional<TurnCredential> login;
    if (!config_.turnSecret.empty()) {
        const std::int64_t now = config_.unixTime ? config_.unixTime() : SystemUnixTime();
        login = MintTurnCredential(config_.turnSecret, clientId, now + config_.turnTtlSeconds);
    } else if (!config_.iceUsername.empty()) {
        login = TurnCredential{config_.iceUsername, config_.iceCredential};
    }
    for (const std::string& url : config_.iceServers) {
        Json server = {{"urls", url}};
        if (!url.starts_with("stun:") && login) {
            server["username"] = login->username;
            server["credential"] = login->credential;
        }
        ice.push_back(server);
    }
    return ice;
}

void Broker::Deny(Session& session, const std::string& clientId) {
    RemovePlayer(session, clientId, {{"type", "join:denied"}}, /*tellHost=*/false);
    BroadcastPlayers(session);
}

// ---- player ------------------------------------------------------------------------------

void Broker::Join(std::uint64_t linkId, Link& link, const Json& message) {
    const std::string* token = StringMember(message, "token");
    if (token == nullptr) {
        Ignore(linkId, link, "join without a token");
        return;
    }
    link.role = Role::Player;
    Session* session = FindSession(*token);
    if (session == nullptr) {
        SendAndClose(linkId, {{"type", "join:unknown"}});
        return;
    }
    if (CountState(*session, PlayerState::Seated) >= kSeats) {
        SendAndClose(linkId, {{"type", "join:full"}});
        return;
    }
    if (CountState(*session, PlayerState::Pending) >= config_.maxPendingPerSession) {
        SendAndClose(linkId, {{"type", "join:busy"}});
        return;
    }
    const std::string* device = StringMember(message, "device");
    Player player;
    do {
        player.id = RandomHex(12);
    } while (session->players.contains(player.id));
    player.linkId = linkId;
    player.device = CleanDeviceName(device ? *device : "");
    player.address = link.info.address;
    player.order = ++session->nextOrder;
    link.token = session->token;
    link.clientId = player.id;
    const std::string id = player.id;
    session->players.emplace(id, player);

    Send(linkId, {{"type", "join:waiting"}, {"clientId", id}});
    Send(session->hostLinkId, {{"type", "client:pending"},
                               {"clientId", id},
                               {"device", player.device},
                               {"ip", player.address}});
    Log(LogLevel::Info, "Signal: " + ShortId(id) + " (" + player.device + ", " + player.address +
                            ") asks to join session " + ShortId(session->token));
    BroadcastPlayers(*session);
}

void Broker::HandlePlayer(Link& link, const Json& message, const std::string& type) {
    Session* session = FindSession(link.token);
    Player* player = session ? FindPlayer(*session, link.clientId) : nullptr;
    const std::uint64_t linkId = player ? player->linkId : 0;
    if (player == nullptr) {
        return;  // its session is gone; the connection is closing
    }
    if (type == "sdp" && player->state == PlayerState::Seated) {
        Json description = RelayedDescription(message);
        if (!description.is_null()) {
            // The id is always ours: whatever "clientId" the player wrote is not read.
            Send(session->hostLinkId,
                 {{"type", "sdp"}, {"clientId", player->id}, {"sdp", std::move(description)}});
            return;
        }
    } else if (type == "ice" && player->state == PlayerState::Seated) {
        Json relayed = RelayedCandidate(message);
        if (!relayed.is_null()) {
            if (!relayed.contains("sdpMid")) {
                relayed["sdpMid"] = "";  // the host reads a string there
            }
            Send(session->hostLinkId,
                 {{"type", "ice"}, {"clientId", player->id}, {"candidate", std::move(relayed)}});
            return;
        }
    } else if (type == "player:connection") {
        if (const std::string* state = StringMember(message, "state")) {
            const std::string known = KnownConnectionState(*state);
            if (known != player->connection) {
                player->connection = known;
                BroadcastPlayers(*session);
            }
            return;
        }
    }
    Ignore(linkId, link,
           "unknown, malformed or out-of-turn '" + LoggedType(type) + "' from a player");
}

// ---- host page ---------------------------------------------------------------------------

void Broker::AttachPanel(std::uint64_t linkId, Link& link, const Json& message) {
    const std::string* key = StringMember(message, "key");
    const std::string* token = StringMember(message, "token");
    Session* session = nullptr;
    if (key != nullptr && !key->empty()) {
        session = FindSessionByKey(*key);
        if (session == nullptr && !link.info.thisPc) {
            Log(LogLevel::Warn,
                "Signal: host page from " + link.info.address + " refused: wrong key");
            SendAndClose(linkId, {{"type", "panel:denied"}, {"reason", "key"}});
            return;
        }
    }
    if (session == nullptr && !link.info.thisPc) {
        Log(LogLevel::Warn, "Signal: host page from " + link.info.address +
                                " refused: only this PC, or a link with the host key");
        SendAndClose(linkId, {{"type", "panel:denied"}, {"reason", "key"}});
        return;
    }
    link.role = Role::Panel;
    if (session == nullptr && token != nullptr && !token->empty()) {
        session = FindSession(*token);
        if (session == nullptr) {
            SendAndClose(linkId, {{"type", "panel:denied"}, {"reason", "unknown"}});
            return;
        }
    }
    if (session == nullptr) {
        // The newest session of this PC, and the next one whenever its host (re)starts.
        link.followNewest = true;
        session = NewestSessionOfThisPc();
    }
    if (session == nullptr) {
        Send(linkId, {{"type", "panel:waiting"}});
        return;
    }
    AttachPanelTo(linkId, link, *session);
}

void Broker::AttachPanelTo(std::uint64_t linkId, Link& link, Session& session) {
    link.token = session.token;
    session.panels.insert(linkId);
    // The key is shown only to the person at the PC, who may pass it on.
    Send(linkId, AttachedJson(session, link.info.thisPc));
}

void Broker::HandlePanel(std::uint64_t linkId, Link& link, const Json& message,
                         const std::string& type) {
    Session* session = FindSession(link.token);
    if (session == nullptr) {
        Ignore(linkId, link, "'" + LoggedType(type) + "' from a host page without a session");
        return;
    }
    const std::string* clientId = StringMember(message, "clientId");
    if (type == "panel:kick" && clientId != nullptr && FindPlayer(*session, *clientId)) {
        Kick(*session, *clientId);
        return;
    }
    if (type == "panel:seat" && clientId != nullptr) {
        auto slot = message.find("slot");
        Player* player = FindPlayer(*session, *clientId);
        // Read wide, so that a huge number cannot wrap around into a seat.
        const std::int64_t wanted =
            slot != message.end() && slot->is_number_integer() ? slot->get<std::int64_t>() : 0;
        if (player != nullptr && player->state == PlayerState::Seated && wanted >= 1 &&
            wanted <= kSeats) {
            Reseat(*session, *clientId, static_cast<int>(wanted));
            return;
        }
    }
    if (type == "panel:answer" && clientId != nullptr) {
        // The same question the host asks in its dialog or terminal: the host settles it (and
        // closes its own prompt), then grants or denies as if the person at the PC answered.
        auto approved = message.find("approved");
        Player* player = FindPlayer(*session, *clientId);
        if (player != nullptr && player->state == PlayerState::Pending &&
            approved != message.end() && approved->is_boolean()) {
            Send(session->hostLinkId,
                 {{"type", "client:answer"}, {"clientId", *clientId}, {"approved", *approved}});
            Log(LogLevel::Info, "Signal: host page at " + link.info.address +
                                    (approved->get<bool>() ? " lets in " : " turns away ") +
                                    ShortId(*clientId));
            return;
        }
    }
    if (type == "panel:setWindow") {
        const std::string* title = StringMember(message, "title");
        if (title != nullptr && title->size() <= kMaxTitleBytes) {
            Send(session->hostLinkId, {{"type", "host:setWindow"}, {"title", *title}});
            return;
        }
    }
    Ignore(linkId, link,
           "unknown, malformed or out-of-turn '" + LoggedType(type) + "' from a host page");
}

void Broker::Kick(Session& session, const std::string& clientId) {
    Send(session.hostLinkId, {{"type", "client:kick"}, {"clientId", clientId}});
    Log(LogLevel::Info, "Signal: host page kicked " + ShortId(clientId) + " from session " +
                            ShortId(session.token));
    RemovePlayer(session, clientId, {{"type", "kicked"}}, /*tellHost=*/false);
    BroadcastPlayers(session);
}

void Broker::Reseat(Session& session, const std::string& clientId, int slot) {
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
    const int oldSlot = player.slot;
    player.slot = slot;
    Send(session.hostLinkId,
         {{"type", "client:assigned"}, {"clientId", player.id}, {"slot", slot}});
    Send(player.linkId, {{"type", "seat"}, {"slot", slot}});
    if (occupant != nullptr) {  // the two players swap seats
        occupant->slot = oldSlot;
        Send(session.hostLinkId,
             {{"type", "client:assigned"}, {"clientId", occupant->id}, {"slot", oldSlot}});
        Send(occupant->linkId, {{"type", "seat"}, {"slot", oldSlot}});
    }
    BroadcastPlayers(session);
}

// ---- leaving -----------------------------------------------------------------------------

void Broker::RemovePlayer(Session& session, const std::string& clientId, const Json& farewell,
                          bool tellHost) {
    auto it = session.players.find(clientId);
    if (it == session.players.end()) {
        return;
    }
    const std::uint64_t playerLink = it->second.linkId;
    session.players.erase(it);
    if (!farewell.is_null()) {
        SendAndClose(playerLink, farewell);
    }
    if (tellHost) {
        Send(session.hostLinkId, {{"type", "client:left"}, {"clientId", clientId}});
    }
}

void Broker::OnClosed(std::uint64_t linkId) {
    auto it = links_.find(linkId);
    if (it == links_.end()) {
        return;
    }
    Link link = std::move(it->second);
    links_.erase(it);
    if (link.ignored > 0) {
        Log(LogLevel::Info, "Signal: connection from " + link.info.address + " closed; " +
                                std::to_string(link.ignored) + " messages ignored");
    }
    Session* session = FindSession(link.token);
    if (session == nullptr) {
        return;
    }
    switch (link.role) {
        case Role::Host:
            if (session->hostLinkId == linkId) {
                EndSession(link.token);
            }
            break;
        case Role::Player:
            if (Player* player = FindPlayer(*session, link.clientId);
                player != nullptr && player->linkId == linkId) {
                Log(LogLevel::Info, "Signal: " + ShortId(link.clientId) + " left session " +
                                        ShortId(session->token));
                RemovePlayer(*session, link.clientId, Json(), /*tellHost=*/true);
                BroadcastPlayers(*session);
            }
            break;
        case Role::Panel:
            session->panels.erase(linkId);
            break;
        default:
            break;
    }
}

void Broker::EndSession(const std::string& token) {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
        return;
    }
    Session session = std::move(it->second);
    sessions_.erase(it);
    tokenByKeyId_.erase(session.keyId);
    Log(LogLevel::Info, "Signal: session " + ShortId(token) + " ended (host gone, " +
                            std::to_string(session.players.size()) + " players told)");
    for (auto& [id, player] : session.players) {
        SendAndClose(player.linkId, {{"type", "host:gone"}});
    }
    for (std::uint64_t panelId : session.panels) {
        auto panel = links_.find(panelId);
        if (panel == links_.end()) {
            continue;
        }
        panel->second.token.clear();
        Send(panelId, {{"type", "panel:ended"}});
        if (panel->second.followNewest) {
            // Attach to the next newest session if another host of this PC is still running.
            if (Session* newest = NewestSessionOfThisPc()) {
                AttachPanelTo(panelId, panel->second, *newest);
            }
        }
    }
}

// ---- helpers -----------------------------------------------------------------------------

bool Broker::TakeRateToken(Link& link) {
    const double rate =
        config_.messagesPerSecond * (link.role == Role::Host ? kHostRateFactor : 1.0);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - link.lastRefill).count();
    link.lastRefill = now;
    link.allowance = std::min(rate * kBurstSeconds, link.allowance + elapsed * rate);
    if (link.allowance < 1.0) {
        return false;
    }
    link.allowance -= 1.0;
    return true;
}

void Broker::Ignore(std::uint64_t linkId, Link& link, std::string_view reason) {
    ++ignored_;
    if (link.ignored++ == 0) {
        Log(LogLevel::Warn, "Signal: ignoring a message from " + link.info.address + " (link " +
                                std::to_string(linkId) + "): " + std::string(reason) +
                                "; further ones are counted, not logged");
    }
}

void Broker::Send(std::uint64_t linkId, const Json& message) {
    auto it = links_.find(linkId);
    if (it == links_.end() || it->second.role == Role::Gone) {
        return;
    }
    ++messagesOut_;
    it->second.link->Send(Dump(message));
}

void Broker::SendAndClose(std::uint64_t linkId, const Json& message) {
    auto it = links_.find(linkId);
    if (it == links_.end() || it->second.role == Role::Gone) {
        return;
    }
    Send(linkId, message);
    it->second.role = Role::Gone;
    it->second.link->Close();
}

void Broker::BroadcastPlayers(Session& session) {
    if (session.panels.empty()) {
        return;
    }
    const Json update = {{"type", "panel:players"}, {"players", PlayersJson(session)}};
    for (std::uint64_t panel : session.panels) {
        Send(panel, update);
    }
}

Json Broker::PlayersJson(const Session& session) const {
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

Json Broker::AttachedJson(const Session& session, bool withKey) const {
    Json message = {{"type", "panel:attached"},
                    {"token", session.token},
                    {"joinPath", kJoinPathPrefix + session.token},
                    {"hostAddress", session.hostAddress},
                    {"bases", config_.baseUrls ? config_.baseUrls() : std::vector<std::string>{}},
                    {"players", PlayersJson(session)}};
    if (withKey) {
        message["hostKey"] = session.keyId + "." + session.keySecret;
    }
    if (config_.certificateFingerprint) {
        if (std::string fingerprint = config_.certificateFingerprint(); !fingerprint.empty()) {
            message["fingerprint"] = std::move(fingerprint);
        }
    }
    if (session.windowsKnown) {
        message["windows"] = session.windows;
        message["current"] = session.currentWindow;
    }
    return message;
}

Broker::Session* Broker::FindSession(const std::string& token) {
    if (token.empty()) {
        return nullptr;
    }
    auto it = sessions_.find(token);
    return it == sessions_.end() ? nullptr : &it->second;
}

Broker::Session* Broker::FindSessionByKey(const std::string& key) {
    // "<id>.<secret>": the id finds the session, so the secret is never a lookup key whose
    // hashing and probing could leak how close a guess came.
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
        return nullptr;
    }
    auto it = tokenByKeyId_.find(key.substr(0, dot));
    Session* session = it == tokenByKeyId_.end() ? nullptr : FindSession(it->second);
    if (session == nullptr ||
        !ConstantTimeEquals(std::string_view(key).substr(dot + 1), session->keySecret)) {
        return nullptr;
    }
    return session;
}

Broker::Session* Broker::NewestSessionOfThisPc() {
    Session* newest = nullptr;
    for (auto& [token, candidate] : sessions_) {
        if (candidate.fromThisPc &&
            (newest == nullptr || candidate.openedOrder > newest->openedOrder)) {
            newest = &candidate;
        }
    }
    return newest;
}

Broker::Player* Broker::FindPlayer(Session& session, const std::string& clientId) {
    auto it = session.players.find(clientId);
    return it == session.players.end() ? nullptr : &it->second;
}

int Broker::LowestFreeSeat(const Session& session) const {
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

std::size_t Broker::CountState(const Session& session, PlayerState state) const {
    return static_cast<std::size_t>(
        std::count_if(session.players.begin(), session.players.end(),
                      [&](const auto& entry) { return entry.second.state == state; }));
}

}  // namespace sk
