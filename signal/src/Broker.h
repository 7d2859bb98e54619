#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace sk {

// One WebSocket as the broker sees it. The transport implements it.
class IBrokerLink {
  public:
    virtual ~IBrokerLink() = default;
    // Queues one text frame.
    virtual void Send(std::string text) = 0;
    // Sends what is queued, then closes. The transport later reports OnClosed.
    virtual void Close() = 0;
};

// What the transport learnt about a connection when it was opened.
struct LinkInfo {
    std::string address;  // the client's address as text (a trusted proxy's word for it)
    bool thisPc = false;  // the game PC itself (see AccessPolicy): never because of a header
};

// Counters for logs, tests and the benchmark.
struct BrokerStats {
    std::uint64_t messagesIn = 0;
    std::uint64_t messagesOut = 0;
    std::uint64_t ignored = 0;
    std::uint64_t sessionsOpened = 0;
    std::size_t sessions = 0;
    std::size_t links = 0;
};

// The signaling rules: host sessions with their token, players waiting for approval and
// seated on controller seats 1 to 4, host pages watching a session, and the relaying of
// descriptions and candidates between a host and its players.
//
// Roles, fixed by a connection's first accepted message:
//   host   "host:create" {secret?}           -> "host:created" {token, joinPath, hostKey}, or
//          "error" {reason: "host-not-allowed" | "too-many-sessions"}; only this PC, or a
//          host that knows the configured host secret, may open a session
//   player "join" {token, device}            -> "join:waiting" {clientId}, then one of
//          "join:granted" {slot, iceServers}, "join:denied", "join:full", "join:busy",
//          "join:unknown"; later "seat" {slot}, "kicked", "host:gone", and "sdp"/"ice"
//   page   "panel:attach" {token?, key?}     -> "panel:attached" {...}, "panel:waiting" or
//          "panel:denied" {reason}; later "panel:players", "host:windows", "host:stats",
//          "panel:ended"; it sends "panel:kick" {clientId}, "panel:seat" {clientId, slot},
//          "panel:setWindow" {title} and "panel:answer" {clientId, approved} (a waiting player
//          let in or turned away, passed to the host as "client:answer": the host settles its
//          own prompt)
// Anything else (bad JSON, unknown type, wrong member types, out of turn) is ignored and
// counted; the first one per connection is logged, its peer-supplied parts made printable.
//
// A host key ("<id>.<secret>") opens the host page from another device: the session is found
// by the id, and the secret compared in constant time. Keys never reach the log.
//
// Thread safety: none. Every call comes from the server's single I/O thread.
class Broker {
  public:
    struct Config {
        std::vector<std::string> iceServers;
        std::string iceUsername;
        std::string iceCredential;
        // With a secret shared with the relay, each admitted player gets a login of its own
        // that expires after turnTtlSeconds (see TurnCredentials) instead of the fixed one.
        std::string turnSecret;
        std::int64_t turnTtlSeconds = 12 * 3600;
        // Unix time in seconds (tests set it); default: the system clock.
        std::function<std::int64_t()> unixTime;
        // A host elsewhere opens sessions by sending this; empty: only this PC may.
        std::string hostSecret;
        double messagesPerSecond = 50;
        std::size_t maxSessions = 64;
        // Sessions one address other than this PC may hold at once.
        std::size_t maxSessionsPerAddress = 4;
        std::size_t maxPendingPerSession = 8;
        // The addresses the pages can be reached at ("http://192.168.1.20:8080"), best first:
        // the join links offered to the person at the PC are built from them.
        std::function<std::vector<std::string>()> baseUrls;
        // Shows a new session's join link for another device (a QR code on the terminal).
        std::function<void(const std::string& joinUrl)> showJoinLink;
        // The SHA-256 fingerprint of the server's certificate, shown on the host page so that
        // a friend can check what their browser warns about; empty without HTTPS.
        std::function<std::string()> certificateFingerprint;
    };

    static constexpr int kSeats = 4;

    explicit Broker(Config config);

    std::uint64_t OnOpen(std::shared_ptr<IBrokerLink> link, LinkInfo info);
    void OnMessage(std::uint64_t linkId, std::string_view text);
    void OnClosed(std::uint64_t linkId);
    // True once the connection said who it is; the transport drops silent ones.
    bool HasRole(std::uint64_t linkId) const;

    BrokerStats stats() const;

  private:
    using Clock = std::chrono::steady_clock;
    using Json = nlohmann::json;

    enum class Role { None, Host, Player, Panel, Gone };
    enum class PlayerState { Pending, Seated };

    struct Link {
        std::shared_ptr<IBrokerLink> link;
        LinkInfo info;
        Role role = Role::None;
        std::string token;          // the session of a host, player or page
        std::string clientId;       // players only
        bool followNewest = false;  // pages opened without a session: follow the newest one
        // Token bucket for the message rate.
        double allowance = 0;
        Clock::time_point lastRefill;
        std::uint64_t floodDrops = 0;  // consecutive messages dropped for the rate
        std::uint64_t ignored = 0;
    };

    struct Player {
        std::string id;
        std::uint64_t linkId = 0;
        std::string device;
        std::string address;
        PlayerState state = PlayerState::Pending;
        int slot = 0;
        std::string connection = "new";  // the browser's WebRTC connection state
        std::uint64_t order = 0;         // join order, for the page's list
    };

    struct Session {
        std::string token;
        std::string keyId;      // not secret: finds the session for a host key
        std::string keySecret;  // compared in constant time
        std::uint64_t hostLinkId = 0;
        std::string hostAddress;
        bool fromThisPc = false;                // host pages on the PC follow only these sessions
        std::map<std::string, Player> players;  // by client id
        std::set<std::uint64_t> panels;
        Json windows = Json::array();
        std::string currentWindow;
        bool windowsKnown = false;
        std::uint64_t nextOrder = 0;
        std::uint64_t openedOrder = 0;
    };

    void Dispatch(std::uint64_t linkId, Link& link, const Json& message, const std::string& type);
    void HandleUnassigned(std::uint64_t linkId, Link& link, const Json& message,
                          const std::string& type);
    void HandleHost(Link& link, const Json& message, const std::string& type);
    void HandlePlayer(Link& link, const Json& message, const std::string& type);
    void HandlePanel(std::uint64_t linkId, Link& link, const Json& message,
                     const std::string& type);
    // "host:stats" {encoderKbps, clients: [{clientId, estimateKbps, rttMs?, lossPercent?}]}
    // to the session's pages, only the checked members and only seated players; false when
    // the message is malformed (nothing is relayed then).
    bool RelayStats(Session& session, const Json& message);

    void CreateSession(std::uint64_t linkId, Link& link, const Json& message);
    bool MayOpenSession(std::uint64_t linkId, const Link& link, const Json& message);
    void Join(std::uint64_t linkId, Link& link, const Json& message);
    void AttachPanel(std::uint64_t linkId, Link& link, const Json& message);
    void Grant(Session& session, const std::string& clientId);
    void Deny(Session& session, const std::string& clientId);
    void Kick(Session& session, const std::string& clientId);
    void Reseat(Session& session, const std::string& clientId, int slot);
    void RemovePlayer(Session& session, const std::string& clientId, const Json& farewell,
                      bool tellHost);
    void EndSession(const std::string& token);
    void AttachPanelTo(std::uint64_t linkId, Link& link, Session& session);

    bool TakeRateToken(Link& link);
    void Ignore(std::uint64_t linkId, Link& link, std::string_view reason);
    void Send(std::uint64_t linkId, const Json& message);
    void SendAndClose(std::uint64_t linkId, const Json& message);
    void BroadcastPlayers(Session& session);
    Json PlayersJson(const Session& session) const;
    Json AttachedJson(const Session& session, bool withKey) const;
    Session* FindSession(const std::string& token);
    Session* FindSessionByKey(const std::string& key);
    Session* NewestSessionOfThisPc();
    Json IceServersFor(const std::string& clientId) const;
    Player* FindPlayer(Session& session, const std::string& clientId);
    int LowestFreeSeat(const Session& session) const;
    std::size_t CountState(const Session& session, PlayerState state) const;

    Config config_;
    std::uint64_t nextLinkId_ = 1;
    std::unordered_map<std::uint64_t, Link> links_;
    std::unordered_map<std::string, Session> sessions_;          // by token
    std::unordered_map<std::string, std::string> tokenByKeyId_;  // host key id -> token
    std::uint64_t sessionsOpened_ = 0;
    std::uint64_t messagesIn_ = 0;
    std::uint64_t messagesOut_ = 0;
    std::uint64_t ignored_ = 0;
};

}  // namespace sk
