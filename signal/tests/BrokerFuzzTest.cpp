// Bounded random scripts through the broker's fuzz body: connections opening and closing in
// any order, sending messages built from the protocol's own shapes (with the tokens, ids and
// keys the broker handed out), some of them with random bytes changed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BrokerFuzzTarget.h"

namespace sk {
namespace {

// Each script is one independent run of the fuzz body, so this bounds the test's time; with the
// fixed seed below, every run sees the same 20000 scripts.
constexpr int kScripts = 20000;
// Forty events give connections time to open, win a role, exchange messages and close again within
// one script.
constexpr int kEventsPerScript = 40;

// Templates are used as they stand, or with a few bytes changed; "$T", "$C" and "$K" are filled in
// by the fuzz body, so joins, grants and attaches can name a real session, client or key.
const std::vector<std::string>& Shapes() {
    static const std::vector<std::string> shapes = {
        R"({"type":"host:create"})",
        R"({"type":"host:create","secret":"s3"})",
        R"({"type":"host:create","secret":"s"})",
        R"({"type":"join","token":"$T","device":"Pad"})",
        R"({"type":"join","token":"$T","device":"\u202e\u001b[2J"})",
        R"({"type":"panel:attach"})",
        R"({"type":"panel:attach","key":"$K"})",
        R"({"type":"panel:attach","token":"$T"})",
        R"({"type":"host:grant","clientId":"$C"})",
        R"({"type":"host:deny","clientId":"$C"})",
        R"({"type":"sdp","clientId":"$C","sdp":{"type":"offer","sdp":"v=0"}})",
        R"({"type":"sdp","sdp":{"type":"answer","sdp":"v=0"}})",
        R"({"type":"ice","clientId":"$C","candidate":{"candidate":"candidate:1","sdpMid":"0"}})",
        R"({"type":"ice","candidate":{"candidate":"","sdpMid":"x","sdpMLineIndex":0}})",
        R"({"type":"player:connection","state":"connected"})",
        R"({"type":"host:windows","windows":["A","B"],"current":"A"})",
        R"({"type":"panel:seat","clientId":"$C","slot":2})",
        R"({"type":"panel:kick","clientId":"$C"})",
        R"({"type":"panel:setWindow","title":"A"})",
    };
    return shapes;
}

// Builds a script in the format FuzzBrokerMessages reads: two tenths of the events open a
// connection, one tenth closes one, and the rest send a template.
std::vector<std::uint8_t> RandomScript(std::mt19937& random) {
    std::vector<std::uint8_t> script;
    for (int event = 0; event < kEventsPerScript; ++event) {
        // Only six connections are used, so the same ones open, close and reopen often.
        const unsigned connection = random() % 6;
        const unsigned kind = random() % 10;
        if (kind < 2) {
            // The top two bits stay zero for an open; bit 0x10, set half the time, marks the
            // connection as this PC.
            script.push_back(static_cast<std::uint8_t>(connection | (random() % 2 ? 0x10 : 0)));
        } else if (kind < 3) {
            script.push_back(static_cast<std::uint8_t>(0x40 | connection));
        } else {
            // The text is copied, so changing bytes below never alters the shared template.
            std::string text = Shapes()[random() % Shapes().size()];
            // One message in four gets one to three random bytes, which may break the JSON or a
            // "$" placeholder; the same position can be hit twice.
            if (random() % 4 == 0) {
                for (int changes = 1 + random() % 3; changes > 0; --changes) {
                    text[random() % text.size()] = static_cast<char>(random());
                }
            }
            // Changes keep the length, so this only holds the rule that the length fits in the
            // single byte written below.
            text.resize(std::min<std::size_t>(text.size(), 255));
            script.push_back(static_cast<std::uint8_t>(0xC0 | connection));
            script.push_back(static_cast<std::uint8_t>(text.size()));
            script.insert(script.end(), text.begin(), text.end());
        }
    }
    return script;
}

TEST(BrokerFuzz, RandomScriptsHoldTheBrokersInvariants) {
    // A fixed seed keeps every run identical, so a broken invariant always shows up in the same
    // script.
    std::mt19937 random(20261213);
    for (int i = 0; i < kScripts; ++i) {
        std::vector<std::uint8_t> script;
        // One script in eight is raw random bytes of length 0 to 199, including the empty input,
        // to exercise the header decoding itself.
        if (i % 8 == 0) {
            script.resize(random() % 200);
            for (std::uint8_t& byte : script) {
                byte = static_cast<std::uint8_t>(random());
            }
        } else {
            script = RandomScript(random);
        }
        test::FuzzBrokerMessages(script.data(), script.size());
    }
    // The test has nothing to check itself: it passes once all scripts have run without an abort.
    SUCCEED();  // the body aborts on a broken invariant
}

}  // namespace
}  // namespace sk
