#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "LinkTable.h"
#include "TurnCredentials.h"

namespace sk {

// The sessions and their players: a host opens a session; a player joins it and waits
// (Pending) until the host grants a seat (Seated, on controller seats 1 to 4) or denies it;
// the host page moves seated players between seats and kicks them; a session ends when its
// host leaves. Every change of a session's players is reported through onPlayersChanged.
//
// A host key ("<id>.<secret>") finds a session for the host page on another device: the
// session is found by the id, and the secret compared in constant time. Keys never reach the
// log.
//
// Thread safety: none. Every call comes from the server's single I/O thread.
class Roster {
  public:
    static constexpr int kSeats = 4;

    enum class PlayerState { Pending, Seated };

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
        std::uint64_t nextOrder = 0;
        std::uint64_t openedOrder = 0;
    };

    struct Limits {
        // A host elsewhere opens sessions by sending this; empty: only this PC may.
        std::string hostSecret;
        std::size_t maxSessions = 64;
        // Sessions one address other than this PC may hold at once.
        std::size_t maxSessionsPerAddress = 4;
        std::size_t maxPendingPerSession = 8;
    };

    Roster(Limits limits, IceServerConfig ice, LinkTable& links,
           std::function<void(const Session&)> onPlayersChanged);

    // "host:create": opens a session for the link, which becomes its host, and answers
    // "host:created"; refuses (and closes) a host that may not open one. The new session or
    // null.
    Session* Open(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message);
    // "join": the link becomes a player waiting in the session it names, or is told why not.
    void Join(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message);
    void Grant(Session& session, const std::string& clientId);
    void Deny(Session& session, const std::string& clientId);
    void Kick(Session& session, const std::string& clientId);
    // Moves a seated player to `slot`, swapping with the player seated there.
    void Reseat(Session& session, const std::string& clientId, int slot);
    void SetConnection(Session& session, Player& player, const std::string& state);
    // The player's connection closed.
    void Leave(Session& session, const std::string& clientId);
    // The host's connection closed: its players are told, and the session is gone.
    void End(const std::string& token);

    Session* Find(const std::string& token);
    // The session of a host's own link (which lives exactly as long as it).
    Session& HostSession(const std::string& token) { return sessions_.at(token); }
    Session* FindByKey(const std::string& key);
    Session* NewestOfThisPc();
    static Player* FindPlayer(Session& session, const std::string& clientId);
    // The players for the host page, in join order.
    static nlohmann::json PlayersJson(const Session& session);

    std::size_t size() const { return sessions_.size(); }
    std::uint64_t opened() const { return sessionsOpened_; }

  private:
    bool MayOpen(std::uint64_t linkId, const LinkTable::Link& link, const nlohmann::json& message);
    void RemovePlayer(Session& session, const std::string& clientId, const nlohmann::json& farewell,
                      bool tellHost);
    static int LowestFreeSeat(const Session& session);
    static std::size_t CountState(const Session& session, PlayerState state);

    Limits limits_;
    IceServerConfig ice_;
    LinkTable& links_;
    std::function<void(const Session&)> onPlayersChanged_;
    std::unordered_map<std::string, Session> sessions_;          // by token
    std::unordered_map<std::string, std::string> tokenByKeyId_;  // host key id -> token
    std::uint64_t sessionsOpened_ = 0;
};

}  // namespace sk
