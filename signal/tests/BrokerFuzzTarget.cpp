/*
 * Replays a fuzzer-made byte script against a real Broker and aborts the process when a checked
 * rule breaks. Each step opens, closes or messages one of sixteen numbered connections; each is a
 * CheckedLink that inspects what the broker sends it and records the token, client id and host key
 * into one shared Learnt, which later messages can splice in.
 */
#include "BrokerFuzzTarget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Broker.h"

namespace sk::test {
namespace {

using nlohmann::json;

// Small limits so short inputs reach the full-session and per-address limits.
constexpr std::size_t kMaxSessions = 3;
constexpr const char* kHostSecret = "s3";

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broker invariant broken: %s\n", what);
        std::abort();
    }
}

struct Learnt {
    std::string token;
    std::string clientId;
    std::string hostKey;
};

// A connection that checks what the broker does with it.
struct CheckedLink : IBrokerLink {
    CheckedLink(bool pc, Learnt& learnt) : thisPc(pc), learnt(learnt) {}

    void Send(std::string text) override {
        Check(!closed, "a message after Close");
        const json message = json::parse(text, nullptr, false);
        Check(message.is_object() && message.contains("type"), "a message that is not ours");
        const std::string type = message.value("type", "");
        if (type == "host:created") {
            // A host:created reply is allowed only to a link on this PC or to one whose last
            // message contained the host secret.
            Check(thisPc || lastText.find(kHostSecret) != std::string::npos,
                  "a session opened from elsewhere without the secret");
            learnt.token = message.value("token", "");
            learnt.hostKey = message.value("hostKey", "");
        } else if (type == "join:waiting") {
            learnt.clientId = message.value("clientId", "");
        } else if (type == "panel:attached") {
            Check(thisPc || !message.contains("hostKey"), "a host key for a remote page");
        }
    }
    void Close() override { closed = true; }

    bool thisPc;
    Learnt& learnt;
    bool closed = false;
    std::string lastText;
};

std::string Expand(std::string text, const Learnt& learnt) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"$T", &learnt.token}, {"$C", &learnt.clientId}, {"$K", &learnt.hostKey}};
    for (const auto& [mark, value] : fields) {
        // The search resumes past the inserted value, so a value containing the mark cannot make
        // it loop.
        for (auto at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value->size())) {
            text.replace(at, 2, *value);
        }
    }
    return text;
}

}  // namespace

void FuzzBrokerMessages(const std::uint8_t* data, std::size_t size) {
    Broker::Config config;
    // Rate limiting is effectively off, so every message reaches the handling code.
    config.messagesPerSecond = 1e9;
    config.maxSessions = kMaxSessions;
    config.maxSessionsPerAddress = 1;
    config.maxPendingPerSession = 2;
    config.hostSecret = kHostSecret;
    config.turnSecret = "relay";
    config.iceServers = {"turn:relay.example.com"};
    // A fixed clock makes minted TURN logins repeat from run to run.
    config.unixTime = [] { return std::int64_t{1'700'000'000}; };
    Broker broker(config);
    Learnt learnt;
    struct Open {
        std::shared_ptr<CheckedLink> link;
        std::uint64_t id;
    };
    std::map<unsigned, Open> links;  // by the script's connection number
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t head = data[i++];
        // Head byte: top two bits pick the event (0 open, 1 close, 2 message, 3 message with
        // $T/$C/$K expanded), bit 0x10 marks an open as this PC, low four bits pick the
        // connection; 0x93 is a message on connection 3.
        const unsigned event = head >> 6;
        const unsigned number = head & 0x0f;
        if (event == 0) {
            if (!links.contains(number)) {
                const bool pc = (head & 0x10) != 0;
                auto link = std::make_shared<CheckedLink>(pc, learnt);
                const std::uint64_t id = broker.OnOpen(
                    link, {pc ? "127.0.0.1" : "198.51.100." + std::to_string(number), pc});
                links[number] = {link, id};
            }
            continue;
        }
        if (event == 1) {
            if (auto it = links.find(number); it != links.end()) {
                broker.OnClosed(it->second.id);
                links.erase(it);
            }
            continue;
        }
        // A message event needs a length byte; a script that ends before it stops here.
        if (i >= size) {
            break;
        }
        const std::size_t wanted = data[i++];
        // The length byte asks for up to 255 bytes; a shorter remainder is sent as it is.
        const std::size_t length = std::min(wanted, size - i);
        std::string text(reinterpret_cast<const char*>(data + i), length);
        i += length;
        if (event == 3) {
            text = Expand(std::move(text), learnt);
        }
        // A message to a connection number that is not open is consumed from the script but
        // dropped.
        if (auto it = links.find(number); it != links.end()) {
            it->second.link->lastText = text;
            broker.OnMessage(it->second.id, text);
        }
        Check(broker.stats().sessions <= kMaxSessions, "more sessions than allowed");
    }
    // Closing every remaining link must leave the broker with no sessions and no links.
    for (auto& [number, open] : links) {
        broker.OnClosed(open.id);
    }
    Check(broker.stats().sessions == 0 && broker.stats().links == 0, "state left after closing");
}

}  // namespace sk::test
