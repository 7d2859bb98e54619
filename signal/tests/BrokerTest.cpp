// The broker's rules without sockets: hostile and malformed input from every role, and links
// that close in any order. Runs under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "Broker.h"

#include <gtest/gtest.h>

namespace sk {
namespace {

using nlohmann::json;

struct FakeLink : IBrokerLink {
    std::vector<json> sent;
    bool closed = false;
    void Send(std::string text) override { sent.push_back(json::parse(text)); }
    void Close() override { closed = true; }
    std::vector<std::string> Types() const {
        std::vector<std::string> types;
        for (const json& message : sent)
            types.push_back(message.value("type", ""));
        return types;
    }
};

class BrokerTest : public ::testing::Test {
  protected:
    struct Peer {
        std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
        std::uint64_t id = 0;
    };

    Peer Connect(bool loopback = true) {
        Peer peer;
        peer.id = broker_.OnOpen(peer.link, {loopback ? "127.0.0.1" : "198.51.100.4", loopback});
        return peer;
    }
    void Say(const Peer& peer, const json& message) { broker_.OnMessage(peer.id, message.dump()); }

    Broker::Config Config() {
        Broker::Config config;
        config.messagesPerSecond = 1e6;
        return config;
    }

    Broker broker_{Config()};
};

TEST_F(BrokerTest, HostileInputFromEveryRoleIsIgnoredWithoutHarm) {
    Peer host = Connect();
    Say(host, {{"type", "host:create"}});
    const std::string token = host.link->sent.at(0).at("token");
    Peer player = Connect();
    Say(player, {{"type", "join"}, {"token", token}, {"device", std::string(300, 'x')}});
    const std::string id = player.link->sent.at(0).at("clientId");
    Peer panel = Connect();
    Say(panel, {{"type", "panel:attach"}});
    Peer stranger = Connect();

    const std::vector<std::string> junk = {
        "",
        "null",
        "0",
        "\"text\"",
        "[]",
        "{",
        "{}",
        "{\"type\":null}",
        "{\"type\":[]}",
        "{\"type\":\"sdp\",\"sdp\":{\"type\":1,\"sdp\":2},\"clientId\":\"" + id + "\"}",
        "{\"type\":\"ice\",\"candidate\":[],\"clientId\":\"" + id + "\"}",
        "{\"type\":\"host:grant\",\"clientId\":{}}",
        "{\"type\":\"panel:seat\",\"clientId\":\"" + id + "\",\"slot\":1.5}",
        "{\"type\":\"panel:seat\",\"clientId\":\"" + id + "\",\"slot\":\"2\"}",
        "{\"type\":\"panel:seat\",\"clientId\":\"" + id + "\",\"slot\":4294967297}",
        "{\"type\":\"panel:setWindow\",\"title\":7}",
        "{\"type\":\"player:connection\",\"state\":{}}",
        "{\"type\":\"host:windows\",\"windows\":\"a\",\"current\":\"\"}",
        std::string(32 * 1024, '[') +
            std::string(32 * 1024, ']'),  // deep nesting, within the size cap
        "{\"type\":\"join\",\"token\":\"" + std::string(10000, 'a') + "\"}",
        "\xff\xfe{\"type\":\"host:create\"}"};
    const std::size_t hostBefore = host.link->sent.size();
    const std::size_t playerBefore = player.link->sent.size();
    for (const Peer* peer : {&host, &player, &panel}) {
        for (const std::string& text : junk) {
            broker_.OnMessage(peer->id, text);
        }
    }
    EXPECT_EQ(host.link->sent.size(), hostBefore);
    EXPECT_EQ(player.link->sent.size(), playerBefore);
    EXPECT_FALSE(host.link->closed);
    EXPECT_FALSE(player.link->closed);
    EXPECT_GE(broker_.stats().ignored, 3 * junk.size() - 3);

    // Bytes that are not JSON leave a fresh connection without a role; a bad join closes it.
    for (const std::string& text : junk)
        broker_.OnMessage(stranger.id, text);
    EXPECT_EQ(stranger.link->Types(), std::vector<std::string>{"join:unknown"});
    EXPECT_TRUE(stranger.link->closed);

    // Messages for connections that are gone, and closing twice, do nothing.
    broker_.OnMessage(9999, "{\"type\":\"host:create\"}");
    broker_.OnClosed(9999);
    broker_.OnClosed(player.id);
    broker_.OnClosed(player.id);
    EXPECT_EQ(host.link->Types().back(), "client:left");
    Say(host, {{"type", "host:grant"}, {"clientId", id}});  // the player left
    EXPECT_EQ(host.link->Types().back(), "client:left");
}

TEST_F(BrokerTest, DeviceNamesAreBoundedAndCutOnCharacterBoundaries) {
    Peer host = Connect();
    Say(host, {{"type", "host:create"}});
    const std::string token = host.link->sent.at(0).at("token");
    struct {
        std::string device;
        std::string shown;
    } cases[] = {
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "\xc3\xa9", std::string(63, 'a')},  // "é" would straddle the limit
        {"\t\n", "unknown"},
        {"Sofá\x7f"
         "de Ana",
         "Sofá de Ana"},
    };
    for (const auto& c : cases) {
        Peer player = Connect();
        Say(player, {{"type", "join"}, {"token", token}, {"device", c.device}});
        EXPECT_EQ(host.link->sent.back().value("device", ""), c.shown);
    }
}

TEST_F(BrokerTest, EndOfASessionClosesItsPlayersAndFreesItsKey) {
    Peer host = Connect();
    Say(host, {{"type", "host:create"}});
    const std::string token = host.link->sent.at(0).at("token");
    Peer panel = Connect();
    Say(panel, {{"type", "panel:attach"}});
    const std::string key = panel.link->sent.at(0).at("hostKey");
    Peer player = Connect();
    Say(player, {{"type", "join"}, {"token", token}});
    Say(host, {{"type", "host:grant"}, {"clientId", player.link->sent.at(0).at("clientId")}});

    broker_.OnClosed(host.id);
    EXPECT_EQ(player.link->Types().back(), "host:gone");
    EXPECT_TRUE(player.link->closed);
    EXPECT_EQ(panel.link->Types().back(), "panel:ended");
    Say(player, {{"type", "sdp"}, {"sdp", {{"type", "answer"}, {"sdp", "x"}}}});  // after goodbye
    broker_.OnClosed(player.id);

    Peer remote = Connect(/*loopback=*/false);
    Say(remote, {{"type", "panel:attach"}, {"key", key}});
    EXPECT_EQ(remote.link->Types(), std::vector<std::string>{"panel:denied"});
    EXPECT_TRUE(remote.link->closed);
    EXPECT_EQ(broker_.stats().sessions, 0u);
}

TEST(BrokerJoinLinkTest, ANewSessionShowsTheLinkAnotherMachineCanOpen) {
    const struct {
        std::vector<std::string> bases;
        std::string shown;  // the base of the link shown, empty for none
    } cases[] = {
        {{"http://192.168.1.20:8080", "http://127.0.0.1:8080"}, "http://192.168.1.20:8080"},
        {{"http://127.0.0.1:8080", "http://[::1]:8080", "http://10.0.0.5:8080"},
         "http://10.0.0.5:8080"},
        {{"https://play.example.com", "http://192.168.1.20:8080"}, "https://play.example.com"},
        {{"http://127.0.0.1:8080"}, "http://127.0.0.1:8080"},  // nothing better: this PC's
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> shown;
        Broker::Config config;
        config.messagesPerSecond = 1e6;
        config.baseUrls = [&c] { return c.bases; };
        config.showJoinLink = [&shown](const std::string& url) { shown.push_back(url); };
        Broker broker(config);
        auto link = std::make_shared<FakeLink>();
        const auto id = broker.OnOpen(link, {"127.0.0.1", true});
        broker.OnMessage(id, json({{"type", "host:create"}, {"source", "native"}}).dump());
        std::string joinPath;
        for (const json& message : link->sent) {
            if (message.value("type", "") == "host:created") {
                joinPath = message.value("joinPath", "");
            }
        }
        ASSERT_FALSE(joinPath.empty());
        if (c.shown.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            EXPECT_EQ(shown, std::vector<std::string>{c.shown + joinPath}) << c.shown;
        }
    }
}

// The host's per-player figures reach the session's pages with only the members they know and
// only for seated players; a malformed message is relayed in no part.
TEST_F(BrokerTest, HostStatsReachThePagesCheckedMemberByMember) {
    Peer host = Connect();
    Say(host, {{"type", "host:create"}});
    const std::string token = host.link->sent.at(0).at("token");
    Peer panel = Connect();
    Say(panel, {{"type", "panel:attach"}});
    Peer seated = Connect();
    Say(seated, {{"type", "join"}, {"token", token}});
    const std::string id = seated.link->sent.at(0).at("clientId");
    Say(host, {{"type", "host:grant"}, {"clientId", id}});
    Peer waiting = Connect();
    Say(waiting, {{"type", "join"}, {"token", token}});
    const std::string waitingId = waiting.link->sent.at(0).at("clientId");

    const json entry = {
        {"clientId", id}, {"estimateKbps", 3500}, {"rttMs", 40}, {"lossPercent", 1.5}};
    struct Case {
        const char* name;
        json message;
        json relayed;  // null: nothing reaches the page
    };
    const std::vector<Case> cases = {
        {"all figures",
         {{"clients", {entry}}, {"encoderKbps", 3000}},
         {{"clients", {entry}}, {"encoderKbps", 3000}}},
        {"only the estimate, extra members dropped",
         {{"clients", {{{"clientId", id}, {"estimateKbps", 0}, {"device", "<b>x</b>"}}}},
          {"encoderKbps", 0},
          {"note", "x"}},
         {{"clients", {{{"clientId", id}, {"estimateKbps", 0}}}}, {"encoderKbps", 0}}},
        {"players not seated or unknown are left out",
         {{"clients",
           {entry,
            {{"clientId", waitingId}, {"estimateKbps", 9}},
            {{"clientId", "nobody"}, {"estimateKbps", 9}}}},
          {"encoderKbps", 3000}},
         {{"clients", {entry}}, {"encoderKbps", 3000}}},
        {"no encoder rate", {{"clients", {entry}}}, nullptr},
        {"clients not a list", {{"clients", entry}, {"encoderKbps", 1}}, nullptr},
        {"more entries than seats",
         {{"clients", json::array({entry, entry, entry, entry, entry})}, {"encoderKbps", 1}},
         nullptr},
        {"negative estimate",
         {{"clients", {{{"clientId", id}, {"estimateKbps", -1}}}}, {"encoderKbps", 1}},
         nullptr},
        {"estimate as text",
         {{"clients", {{{"clientId", id}, {"estimateKbps", "9"}}}}, {"encoderKbps", 1}},
         nullptr},
        {"estimate beyond 10 Gbit/s",
         {{"clients", {{{"clientId", id}, {"estimateKbps", 10'000'001}}}}, {"encoderKbps", 1}},
         nullptr},
        {"fractional round trip",
         {{"clients", {{{"clientId", id}, {"estimateKbps", 1}, {"rttMs", 1.5}}}},
          {"encoderKbps", 1}},
         nullptr},
        {"loss above 100 %",
         {{"clients", {{{"clientId", id}, {"estimateKbps", 1}, {"lossPercent", 100.5}}}},
          {"encoderKbps", 1}},
         nullptr},
        {"entry without a client id",
         {{"clients", {{{"estimateKbps", 1}}}}, {"encoderKbps", 1}},
         nullptr},
        {"entry not an object", {{"clients", {7}}, {"encoderKbps", 1}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = panel.link->sent.size();
        const std::uint64_t ignoredBefore = broker_.stats().ignored;
        json message = c.message;
        message["type"] = "host:stats";
        Say(host, message);
        if (c.relayed.is_null()) {
            EXPECT_EQ(panel.link->sent.size(), before);
            EXPECT_EQ(broker_.stats().ignored, ignoredBefore + 1);
        } else {
            ASSERT_EQ(panel.link->sent.size(), before + 1);
            json expected = c.relayed;
            expected["type"] = "host:stats";
            EXPECT_EQ(panel.link->sent.back(), expected);
        }
    }
    // Players never see the host's figures about them or others.
    for (const json& sent : seated.link->sent) {
        EXPECT_NE(sent.value("type", ""), "host:stats");
    }
    // A player cannot send them either.
    const std::size_t before = panel.link->sent.size();
    Say(seated, {{"type", "host:stats"}, {"clients", {entry}}, {"encoderKbps", 1}});
    EXPECT_EQ(panel.link->sent.size(), before);
}

}  // namespace
}  // namespace sk
