/*
 * Keeps the broker's connections in a map keyed by ids counted up from 1, and sends messages
 * through Send. Send counts each message and drops it for an unknown or Gone link. SendAndClose
 * marks a link Gone after its last message, so later sends to it are dropped until Remove takes it
 * out. Ignore counts rule-breaking messages in total and per link, and logs only each link's
 * first.
 */
#include "LinkTable.h"

#include "log/Log.h"

namespace sk {
namespace {

// Serialises compactly; the replace handler puts a replacement character where a string holds
// invalid UTF-8, instead of throwing from dump.
std::string Dump(const nlohmann::json& message) {
    // Strings come from parsed JSON and are valid UTF-8; replace guards against our own cuts.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::uint64_t LinkTable::Add(std::shared_ptr<IBrokerLink> link, LinkInfo info,
                             double messagesPerSecond) {
    // Ids only grow, so an id kept after its link was removed finds nothing rather than another
    // link.
    const std::uint64_t id = nextLinkId_++;
    links_.emplace(id, Link(std::move(link), std::move(info), messagesPerSecond));
    return id;
}

LinkTable::Link* LinkTable::Find(std::uint64_t linkId) {
    auto it = links_.find(linkId);
    return it == links_.end() ? nullptr : &it->second;
}

const LinkTable::Link* LinkTable::Find(std::uint64_t linkId) const {
    auto it = links_.find(linkId);
    return it == links_.end() ? nullptr : &it->second;
}

std::optional<LinkTable::Link> LinkTable::Remove(std::uint64_t linkId) {
    auto it = links_.find(linkId);
    if (it == links_.end()) {
        return std::nullopt;
    }
    // Moved out before erasing, so the caller still gets the link's IBrokerLink, role and token.
    Link link = std::move(it->second);
    links_.erase(it);
    return link;
}

void LinkTable::Send(std::uint64_t linkId, const nlohmann::json& message) {
    auto it = links_.find(linkId);
    if (it == links_.end() || it->second.role == Role::Gone) {
        return;
    }
    ++messagesOut_;
    it->second.link->Send(Dump(message));
}

void LinkTable::SendAndClose(std::uint64_t linkId, const nlohmann::json& message) {
    auto it = links_.find(linkId);
    if (it == links_.end() || it->second.role == Role::Gone) {
        return;
    }
    // Send runs while the role is still the old one; marking the link Gone first would make Send
    // drop this last message.
    Send(linkId, message);
    it->second.role = Role::Gone;
    it->second.link->Close();
}

void LinkTable::Ignore(std::uint64_t linkId, Link& link, std::string_view reason) {
    ++ignored_;
    // The post-increment tests the count from before this message, so only the 0 to 1 step logs.
    if (link.ignored++ == 0) {
        Log(LogLevel::Warn, "Signal: ignoring a message from " + link.info.address + " (link " +
                                std::to_string(linkId) + "): " + std::string(reason) +
                                "; further ones are counted, not logged");
    }
}

}  // namespace sk
