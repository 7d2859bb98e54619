/*
 * Builds the JSON messages the host sends and turns each received text message into at most one
 * callback. The builders return nlohmann::json values that Serialize writes as compact text.
 * Dispatch parses without exceptions and branches on "type". Within each branch a MemberReader
 * reads members with defaults, and a member of the wrong JSON type invalidates the message.
 * Dispatch returns true only when the message was well formed, of a known type, and its callback
 * was set and ran.
 */
#include "net/SignalingProtocol.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace sk::signaling {
namespace {

using nlohmann::json;

// Reads members of one received object with their defaults. A member present with another
// JSON type than expected makes the whole message invalid (ok() turns false); a missing one
// takes the default.
class MemberReader {
  public:
    explicit MemberReader(const json& object) : object_(object) {}

    // ok_ only ever turns false. This lets callers read every member first and check ok() once.
    bool ok() const { return ok_; }

    // The fallback applies only to a missing member. A present member that is not a string yields
    // an empty string and fails the reader.
    std::string String(const char* name, const char* fallback = "") {
        const auto it = object_.find(name);
        if (it == object_.end()) {
            return fallback;
        }
        if (!it->is_string()) {
            ok_ = false;
            return {};
        }
        return it->get<std::string>();
    }

    // `name` must be present and a JSON boolean.
    bool RequiredBool(const char* name) {
        const auto it = object_.find(name);
        if (it == object_.end() || !it->is_boolean()) {
            ok_ = false;
            return false;
        }
        return it->get<bool>();
    }

    int Int32(const char* name, int fallback) {
        const auto it = object_.find(name);
        if (it == object_.end()) {
            return fallback;
        }
        // Unsigned is tested first because is_number_integer also holds for unsigned values.
        // Examples: 3 gives 3, -1 gives -1; 3.5, "3" and 5000000000 all fail.
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                return static_cast<int>(value);
            }
        } else if (it->is_number_integer()) {
            const auto value = it->get<std::int64_t>();
            if (value >= std::numeric_limits<int>::min() &&
                value <= std::numeric_limits<int>::max()) {
                return static_cast<int>(value);
            }
        }
        ok_ = false;  // a fraction, another type, or out of the 32-bit range
        return 0;
    }

    // The nested object `name`; it must be present.
    const json* Object(const char* name) {
        const auto it = object_.find(name);
        if (it == object_.end() || !it->is_object()) {
            ok_ = false;
            return nullptr;
        }
        // Points into the parsed object, so it is valid only while that object lives.
        return &*it;
    }

  private:
    const json& object_;
    bool ok_ = true;
};

// Returns false for an empty callback, so Dispatch reports the message as unhandled.
template <typename Callback, typename... Args>
bool Invoke(const Callback& callback, Args&&... args) {
    if (!callback) {
        return false;
    }
    callback(std::forward<Args>(args)...);
    return true;
}

bool OnDescription(MemberReader& message, const SignalingCallbacks& callbacks) {
    const std::string clientId = message.String("clientId");
    const json* description = message.Object("sdp");
    // Checked before dereferencing `description`, which is null when "sdp" is missing or not an
    // object.
    if (!message.ok()) {
        return false;
    }
    MemberReader inner(*description);
    const std::string type = inner.String("type");
    const std::string sdp = inner.String("sdp");
    if (!inner.ok()) {
        return false;
    }
    // Example: {"type":"sdp","clientId":"a","sdp":{"type":"offer","sdp":"..."}} calls
    // onClientDescription("a", "...", "offer"). Note that sdp comes before type.
    return Invoke(callbacks.onClientDescription, clientId, sdp, type);
}

bool OnCandidate(MemberReader& message, const SignalingCallbacks& callbacks) {
    const std::string clientId = message.String("clientId");
    const json* candidate = message.Object("candidate");
    if (!message.ok()) {
        return false;
    }
    MemberReader inner(*candidate);
    const std::string line = inner.String("candidate");
    const std::string mid = inner.String("sdpMid");
    if (!inner.ok()) {
        return false;
    }
    return Invoke(callbacks.onClientCandidate, clientId, line, mid);
}

}  // namespace

json HostCreate(const std::string& secret) {
    json message = {{"type", "host:create"}, {"source", "native"}};
    // The "secret" member is included only when a secret was given.
    if (!secret.empty()) {
        message["secret"] = secret;
    }
    return message;
}

json Grant(const std::string& clientId) {
    return {{"type", "host:grant"}, {"clientId", clientId}};
}

json Deny(const std::string& clientId) {
    return {{"type", "host:deny"}, {"clientId", clientId}};
}

json Description(const std::string& sdp, const std::string& type, const std::string& clientId) {
    json message = {{"type", "sdp"}, {"sdp", {{"type", type}, {"sdp", sdp}}}};
    // The "clientId" member is omitted when empty.
    if (!clientId.empty()) {
        message["clientId"] = clientId;
    }
    return message;
}

json Candidate(const std::string& candidate, const std::string& mid, const std::string& clientId) {
    json message = {{"type", "ice"}, {"candidate", {{"candidate", candidate}, {"sdpMid", mid}}}};
    if (!clientId.empty()) {
        message["clientId"] = clientId;
    }
    return message;
}

json Windows(const std::vector<std::string>& windows, const std::string& current) {
    return {{"type", "host:windows"}, {"windows", windows}, {"current", current}};
}

json Stats(const std::vector<ClientEstimate>& clients, std::uint32_t encoderKbps) {
    json entries = json::array();
    for (const ClientEstimate& client : clients) {
        json entry = {{"clientId", client.clientId}, {"estimateKbps", client.estimateKbps}};
        // rttMs is written only when known.
        if (client.rttMs) {
            entry["rttMs"] = *client.rttMs;
        }
        // A NaN fails both comparisons, so it is omitted along with out-of-range values. Example:
        // 12.34 times 10 is 123.4, rounded to 123, divided by 10 gives 12.3.
        if (client.lossPercent && *client.lossPercent >= 0 && *client.lossPercent <= 100) {
            // One decimal is all a page shows; it keeps the message short.
            entry["lossPercent"] = std::round(*client.lossPercent * 10) / 10;
        }
        entries.push_back(std::move(entry));
    }
    return {{"type", "host:stats"}, {"encoderKbps", encoderKbps}, {"clients", std::move(entries)}};
}

std::string Serialize(const json& message) {
    // Indent -1 gives one compact line. Invalid UTF-8 in a string is replaced rather than thrown
    // on, and non-ASCII text is kept as it is.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Dispatch(std::string_view text, const SignalingCallbacks& callbacks) {
    // With exceptions off, malformed text yields a discarded value, which is not an object.
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false,
                                    /*ignore_comments=*/false);
    if (!parsed.is_object()) {  // also what a parse failure gives (a discarded value)
        return false;
    }
    MemberReader message(parsed);
    // A missing "type" reads as empty, which matches no branch and ends in false.
    const std::string type = message.String("type");
    if (!message.ok()) {
        return false;
    }

    if (type == "host:created") {
        const std::string token = message.String("token");
        const std::string joinPath = message.String("joinPath");
        return message.ok() && Invoke(callbacks.onHostCreated, token, joinPath);
    }
    if (type == "client:pending") {
        const std::string clientId = message.String("clientId");
        ClientInfo info;
        // "device" falls back to "unknown" and "ip" to empty, as ClientInfo documents.
        info.device = message.String("device", "unknown");
        info.ip = message.String("ip");
        return message.ok() && Invoke(callbacks.onClientPending, info, clientId);
    }
    if (type == "sdp") {
        return OnDescription(message, callbacks);
    }
    if (type == "ice") {
        return OnCandidate(message, callbacks);
    }
    if (type == "client:assigned") {
        const std::string clientId = message.String("clientId");
        // A missing slot becomes 0. A fraction or a value outside int range invalidates the
        // message.
        const int slot = message.Int32("slot", 0);
        return message.ok() && Invoke(callbacks.onClientAssigned, clientId, slot);
    }
    if (type == "client:left") {
        const std::string clientId = message.String("clientId");
        return message.ok() && Invoke(callbacks.onClientLeft, clientId);
    }
    if (type == "host:setWindow") {
        const std::string title = message.String("title");
        return message.ok() && Invoke(callbacks.onSetWindow, title);
    }
    if (type == "client:answer") {
        // Anything but an explicit true or false settles nothing: the prompt stays open.
        const std::string clientId = message.String("clientId");
        const bool approved = message.RequiredBool("approved");
        return message.ok() && Invoke(callbacks.onClientAnswer, clientId, approved);
    }
    if (type == "client:kick") {
        const std::string clientId = message.String("clientId");
        return message.ok() && Invoke(callbacks.onKick, clientId);
    }
    // Unknown types are dropped and reported as unhandled.
    return false;
}

}  // namespace sk::signaling
