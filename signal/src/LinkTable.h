#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "BrokerLink.h"
#include "FloodControl.h"

namespace sk {

// The broker's connections by id: who each one is, and the one way messages leave for them
// (never to a connection that was told goodbye). Ignored messages are counted here, and the
// first one per connection logged.
//
// Thread safety: none. Every call comes from the server's single I/O thread.
class LinkTable {
  public:
    // Fixed by a connection's first accepted message; Gone once it was told goodbye.
    enum class Role { None, Host, Player, Panel, Gone };

    struct Link {
        Link(std::shared_ptr<IBrokerLink> link, LinkInfo info, double messagesPerSecond)
            : link(std::move(link)), info(std::move(info)), flood(messagesPerSecond) {}

        std::shared_ptr<IBrokerLink> link;
        LinkInfo info;
        FloodControl flood;
        Role role = Role::None;
        std::string token;          // the session of a host, player or page
        std::string clientId;       // players only
        bool followNewest = false;  // pages opened without a session: follow the newest one
        std::uint64_t ignored = 0;
    };

    std::uint64_t Add(std::shared_ptr<IBrokerLink> link, LinkInfo info, double messagesPerSecond);
    Link* Find(std::uint64_t linkId);
    const Link* Find(std::uint64_t linkId) const;
    // Removes a connection and hands back what was known of it.
    std::optional<Link> Remove(std::uint64_t linkId);
    template <class Visit>
    void ForEach(Visit&& visit) {
        for (auto& [id, link] : links_) {
            visit(id, link);
        }
    }

    void Send(std::uint64_t linkId, const nlohmann::json& message);
    // Sends a last message and closes; the connection is Gone from then on.
    void SendAndClose(std::uint64_t linkId, const nlohmann::json& message);
    // Counts a message that breaks the rules; logs the first one of each connection.
    void Ignore(std::uint64_t linkId, Link& link, std::string_view reason);

    std::size_t size() const { return links_.size(); }
    std::uint64_t messagesOut() const { return messagesOut_; }
    std::uint64_t ignored() const { return ignored_; }

  private:
    std::uint64_t nextLinkId_ = 1;
    std::unordered_map<std::uint64_t, Link> links_;
    std::uint64_t messagesOut_ = 0;
    std::uint64_t ignored_ = 0;
};

}  // namespace sk
