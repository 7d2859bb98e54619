#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrokerLink.h"
#include "HostPages.h"
#include "LinkTable.h"
#include "Roster.h"

namespace sk {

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
// seated on controller seats 1 to 4 (see Roster), host pages watching a session (see
// HostPages), and the relaying of descriptions and candidates between a host and its players.
// The broker takes each message through flood control and validation (see FloodControl,
// MessageValidation) and hands it to the part that owns it.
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

    static constexpr int kSeats = Roster::kSeats;

    explicit Broker(Config config);

    std::uint64_t OnOpen(std::shared_ptr<IBrokerLink> link, LinkInfo info);
    void OnMessage(std::uint64_t linkId, std::string_view text);
    void OnClosed(std::uint64_t linkId);
    // True once the connection said who it is; the transport drops silent ones.
    bool HasRole(std::uint64_t linkId) const;

    BrokerStats stats() const;

  private:
    using Role = LinkTable::Role;

    void Dispatch(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message,
                  const std::string& type);
    void HandleUnassigned(std::uint64_t linkId, LinkTable::Link& link,
                          const nlohmann::json& message, const std::string& type);
    void HandleHost(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message,
                    const std::string& type);
    void HandlePlayer(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message,
                      const std::string& type);
    void CreateSession(std::uint64_t linkId, LinkTable::Link& link, const nlohmann::json& message);

    Config config_;
    LinkTable links_;
    Roster roster_;
    HostPages pages_;
    std::uint64_t messagesIn_ = 0;
};

}  // namespace sk
