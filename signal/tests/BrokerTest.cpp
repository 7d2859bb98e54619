// The broker's rules without sockets: hostile and malformed input from every role, and links
// that close in any order. Runs under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "Broker.h"

#include <optional>

#include <gtest/gtest.h>

#include "TurnCredentials.h"
#include "support/CapturedOutput.h"

namespace sk {
namespace {

using nlohmann::json;

// A link that keeps everything the broker sends; json::parse throws on invalid text, so a
// malformed reply fails the test.
struct FakeLink : IBrokerLink {
    std::vector<json> sent;
    bool closed = false;
    void Send(std::string text) override { sent.push_back(json::parse(text)); }
    void Close() override { closed = true; }
    // The reply types in the order they were sent, for checking a whole exchange at once.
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

    // This PC always connects from the loopback address; other connections use the given address,
    // which tests vary to check limits per address.
    Peer Connect(bool thisPc = true, const std::string& remoteAddress = "198.51.100.4") {
        Peer peer;
        // The id the broker returns is what OnMessage and OnClosed take afterwards.
        peer.id = broker_->OnOpen(peer.link, {thisPc ? "127.0.0.1" : remoteAddress, thisPc});
        return peer;
    }
    void Say(const Peer& peer, const json& message) { broker_->OnMessage(peer.id, message.dump()); }
    // A host of this PC with its session open; returns the session's token.
    std::string OpenSession(const Peer& host) {
        Say(host, {{"type", "host:create"}});
        // Relies on the reply to host:create being the first message on a fresh link.
        return host.link->sent.at(0).at("token");
    }

    static Broker::Config Config() {
        Broker::Config config;
        // A limit this high keeps rate limiting out of every test that uses this config.
        config.messagesPerSecond = 1e6;
        return config;
    }
    // Peers made before a restart belong to the old broker; their ids mean nothing to the new one.
    void Restart(const Broker::Config& config) { broker_ = std::make_unique<Broker>(config); }

    std::unique_ptr<Broker> broker_ = std::make_unique<Broker>(Config());
};

TEST_F(BrokerTest, HostileInputFromEveryRoleIsIgnoredWithoutHarm) {
    Peer host = Connect();
    Say(host, {{"type", "host:create"}});
    const std::string token = host.link->sent.at(0).at("token");
    Peer player = Connect();
    // A 300-character device name, longer than the 64 characters a name is cut to in the next
    // test.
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
    // Counts are taken before the junk, so any reply the junk causes to host or player shows up as
    // a difference.
    const std::size_t hostBefore = host.link->sent.size();
    const std::size_t playerBefore = player.link->sent.size();
    for (const Peer* peer : {&host, &player, &panel}) {
        for (const std::string& text : junk) {
            broker_->OnMessage(peer->id, text);
        }
    }
    EXPECT_EQ(host.link->sent.size(), hostBefore);
    EXPECT_EQ(player.link->sent.size(), playerBefore);
    EXPECT_FALSE(host.link->closed);
    EXPECT_FALSE(player.link->closed);
    // With 21 junk texts sent by three roles, at least 60 of the 63 deliveries must count as
    // ignored.
    EXPECT_GE(broker_->stats().ignored, 3 * junk.size() - 3);

    // Bytes that are not JSON leave a fresh connection without a role; a bad join closes it.
    for (const std::string& text : junk)
        broker_->OnMessage(stranger.id, text);
    // Of all the junk, only the join with an oversized token makes the broker answer: one
    // "join:unknown" and then the close, with nothing after it.
    EXPECT_EQ(stranger.link->Types(), std::vector<std::string>{"join:unknown"});
    EXPECT_TRUE(stranger.link->closed);

    // Messages for connections that are gone, and closing twice, do nothing.
    broker_->OnMessage(9999, "{\"type\":\"host:create\"}");
    // An id that was never handed out, and a player closed twice, must leave the broker working
    // and the host's link open.
    broker_->OnClosed(9999);
    broker_->OnClosed(player.id);
    broker_->OnClosed(player.id);
    EXPECT_EQ(host.link->Types().back(), "client:left");
    // A grant for a player who has left sends the host nothing new.
    Say(host, {{"type", "host:grant"}, {"clientId", id}});  // the player left
    EXPECT_EQ(host.link->Types().back(), "client:left");
}

TEST_F(BrokerTest, DeviceNamesAreBoundedAndCutOnCharacterBoundaries) {
    Peer host = Connect();
    Say(host, {{"type", "host:create"}});
    const std::string token = host.link->sent.at(0).at("token");
    // Each device name is sent in a join, and the host's newest message shows what the broker made
    // of it.
    struct {
        std::string device;
        std::string shown;
    } cases[] = {
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "\xc3\xa9", std::string(63, 'a')},  // "é" would straddle the limit
        {" \t ", "?"},
        {"   ", "unknown"},
        {"Sofá\x7f"
         "de Ana",
         "Sofá?de Ana"},
        {"\xe2\x80\xae"
         "anA ed afoS",
         "?anA ed afoS"},  // a bidi override reversing the name
        {std::string(40, ' ') + "Ana" + std::string(40, ' '), "Ana"},
    };
    for (const auto& c : cases) {
        Peer player = Connect();
        Say(player, {{"type", "join"}, {"token", token}, {"device", c.device}});
        EXPECT_EQ(host.link->sent.back().value("device", ""), c.shown);
    }
}

// The panel attaches from this PC, so its first reply carries the host key that is tried again
// below.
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

    // Closing the host ends the session for everyone in it.
    broker_->OnClosed(host.id);
    EXPECT_EQ(player.link->Types().back(), "host:gone");
    EXPECT_TRUE(player.link->closed);
    EXPECT_EQ(panel.link->Types().back(), "panel:ended");
    // A message from a player after it has been closed, then its close, must neither crash nor be
    // relayed.
    Say(player, {{"type", "sdp"}, {"sdp", {{"type", "answer"}, {"sdp", "x"}}}});  // after goodbye
    broker_->OnClosed(player.id);

    // A remote page with the old key is refused: the key died with its session.
    Peer remote = Connect(/*loopback=*/false);
    Say(remote, {{"type", "panel:attach"}, {"key", key}});
    EXPECT_EQ(remote.link->Types(), std::vector<std::string>{"panel:denied"});
    EXPECT_TRUE(remote.link->closed);
    EXPECT_EQ(broker_->stats().sessions, 0u);
}

TEST_F(BrokerTest, OnlyThisPcOrAHostWithTheSecretOpensASession) {
    struct Case {
        const char* what;
        bool thisPc;
        std::string configuredSecret;
        std::optional<json> sentSecret;
        std::string reply;  // "host:created" or the error's reason
    };
    const std::string secret = "a shared host secret";
    // An empty configured secret admits no remote host, not even one that sends an empty secret;
    // only the exact secret as a string does.
    const Case cases[] = {
        {"this PC", true, "", std::nullopt, "host:created"},
        {"this PC, secret configured", true, secret, std::nullopt, "host:created"},
        {"remote, no secret configured", false, "", std::nullopt, "host-not-allowed"},
        {"remote, guesses while none is configured", false, "", json(""), "host-not-allowed"},
        {"remote, no secret sent", false, secret, std::nullopt, "host-not-allowed"},
        {"remote, wrong secret", false, secret, json("a shared host secreT"), "host-not-allowed"},
        {"remote, prefix of the secret", false, secret, json("a shared"), "host-not-allowed"},
        {"remote, secret and more", false, secret, json(secret + "x"), "host-not-allowed"},
        {"remote, secret as a number", false, secret, json(42), "host-not-allowed"},
        {"remote, empty secret", false, secret, json(""), "host-not-allowed"},
        {"remote, right secret", false, secret, json(secret), "host:created"},
    };
    for (const Case& c : cases) {
        Broker::Config config = Config();
        config.hostSecret = c.configuredSecret;
        // A fresh broker per case, so sessions and counters from earlier cases do not carry over.
        Restart(config);
        Peer host = Connect(c.thisPc);
        json create = {{"type", "host:create"}};
        if (c.sentSecret) {
            create["secret"] = *c.sentSecret;
        }
        Say(host, create);
        // Exactly one reply: the session's creation, or an error followed by the close.
        ASSERT_EQ(host.link->sent.size(), 1u) << c.what;
        const json& reply = host.link->sent[0];
        if (c.reply == "host:created") {
            EXPECT_EQ(reply.value("type", ""), "host:created") << c.what;
            EXPECT_FALSE(host.link->closed) << c.what;
        } else {
            EXPECT_EQ(reply.value("type", ""), "error") << c.what;
            EXPECT_EQ(reply.value("reason", ""), c.reply) << c.what;
            EXPECT_TRUE(host.link->closed) << c.what;
            EXPECT_EQ(broker_->stats().sessions, 0u) << c.what;
        }
    }
}

TEST_F(BrokerTest, OneOutsideAddressCannotHoldEverySessionSlot) {
    Broker::Config config = Config();
    config.hostSecret = "s";
    config.maxSessions = 6;
    config.maxSessionsPerAddress = 2;
    Restart(config);
    std::vector<Peer> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts.push_back(Connect(false, "203.0.113.7"));
        Say(hosts.back(), {{"type", "host:create"}, {"secret", "s"}});
    }
    EXPECT_EQ(hosts[0].link->Types(), std::vector<std::string>{"host:created"});
    EXPECT_EQ(hosts[1].link->Types(), std::vector<std::string>{"host:created"});
    EXPECT_EQ(hosts[2].link->sent.at(0).value("reason", ""), "too-many-sessions");
    // Another address, and the PC itself, still open theirs.
    Peer other = Connect(false, "203.0.113.8");
    Say(other, {{"type", "host:create"}, {"secret", "s"}});
    EXPECT_EQ(other.link->Types(), std::vector<std::string>{"host:created"});
    Peer pc = Connect();
    Say(pc, {{"type", "host:create"}});
    EXPECT_EQ(pc.link->Types(), std::vector<std::string>{"host:created"});
    // A closed session frees its address's slot.
    broker_->OnClosed(hosts[0].id);
    Peer again = Connect(false, "203.0.113.7");
    Say(again, {{"type", "host:create"}, {"secret", "s"}});
    EXPECT_EQ(again.link->Types(), std::vector<std::string>{"host:created"});
}

TEST_F(BrokerTest, HostPageOnThePcFollowsOnlySessionsOfThePc) {
    Broker::Config config = Config();
    config.hostSecret = "s";
    Restart(config);
    Peer page = Connect();
    Say(page, {{"type", "panel:attach"}});
    // A page of this PC that attaches before any session exists is told to wait.
    EXPECT_EQ(page.link->Types(), std::vector<std::string>{"panel:waiting"});

    Peer pcHost = Connect();
    const std::string pcToken = OpenSession(pcHost);
    EXPECT_EQ(page.link->sent.back().value("token", ""), pcToken);

    // A newer session opened from elsewhere does not take the page over.
    Peer outsider = Connect(false);
    Say(outsider, {{"type", "host:create"}, {"secret", "s"}});
    ASSERT_EQ(outsider.link->Types(), std::vector<std::string>{"host:created"});
    // Still only the waiting notice and the PC session's token: the outsider's session sent the
    // page nothing.
    EXPECT_EQ(page.link->sent.size(), 2u);
    Peer later = Connect();
    Say(later, {{"type", "panel:attach"}});
    // A page attaching now also gets the PC's session, though the outsider's session is newer.
    EXPECT_EQ(later.link->sent.back().value("token", ""), pcToken);

    // When the PC's host goes, the page waits for the next one of the PC, not the outsider's.
    broker_->OnClosed(pcHost.id);
    EXPECT_EQ(page.link->Types().back(), "panel:ended");
    Peer restarted = Connect();
    // The waiting page picks up the new PC session's token without attaching again.
    const std::string restartedToken = OpenSession(restarted);
    EXPECT_EQ(page.link->sent.back().value("token", ""), restartedToken);
}

TEST_F(BrokerTest, HostKeysAreCheckedWholeAndOnlyTheirOwnSessionOpens) {
    Peer first = Connect();
    OpenSession(first);
    const std::string firstKey = first.link->sent.at(0).at("hostKey");
    Peer second = Connect();
    const std::string secondToken = OpenSession(second);
    const std::string secondKey = second.link->sent.at(0).at("hostKey");
    // A key has the form id.secret; it is split at the first dot to build near misses from its
    // parts.
    const auto dot = firstKey.find('.');
    ASSERT_NE(dot, std::string::npos);
    const std::string firstId = firstKey.substr(0, dot);
    const std::string secondSecret = secondKey.substr(secondKey.find('.') + 1);

    // Each of these near misses must be refused whole: parts of a key, a key with one byte added
    // or dropped, another session's secret, the join token and an oversized string.
    const std::string refused[] = {
        "",
        ".",
        firstId,
        firstId + ".",
        firstId + "." + secondSecret,  // another session's secret
        firstKey + "x",
        firstKey.substr(0, firstKey.size() - 1),
        firstKey.substr(dot + 1),  // the secret alone
        "." + firstKey.substr(dot + 1),
        secondToken,  // the join token is not a key
        std::string(4096, 'k'),
    };
    for (const std::string& key : refused) {
        // Every try uses a fresh remote connection, because a refusal closes the link.
        Peer remote = Connect(false);
        Say(remote, {{"type", "panel:attach"}, {"key", key}});
        EXPECT_EQ(remote.link->Types(), std::vector<std::string>{"panel:denied"}) << key;
        EXPECT_TRUE(remote.link->closed) << key;
    }
    Peer remote = Connect(false);
    Say(remote, {{"type", "panel:attach"}, {"key", secondKey}});
    ASSERT_EQ(remote.link->Types(), std::vector<std::string>{"panel:attached"});
    EXPECT_EQ(remote.link->sent[0].value("token", ""), secondToken);
    // The reply holds the token but not the key, so a remote page cannot hand the key to others.
    EXPECT_FALSE(remote.link->sent[0].contains("hostKey"));  // a remote page cannot pass it on
}

TEST_F(BrokerTest, AHostPageAnswersOnlyForWaitingPlayersOfItsOwnSession) {
    Peer host = Connect();
    const std::string token = OpenSession(host);
    Peer otherHost = Connect();
    const std::string otherToken = OpenSession(otherHost);
    const std::string key = host.link->sent.at(0).at("hostKey");
    // Joins from a remote connection and returns the player along with the client id from its
    // first reply.
    auto join = [&](const std::string& sessionToken) {
        Peer player = Connect(false);
        Say(player, {{"type", "join"}, {"token", sessionToken}, {"device", "Sofa"}});
        return std::make_pair(player, player.link->sent.at(0).at("clientId").get<std::string>());
    };
    const auto [waiting, waitingId] = join(token);
    const auto [seated, seatedId] = join(token);
    Say(host, {{"type", "host:grant"}, {"clientId", seatedId}});
    const auto [elsewhere, elsewhereId] = join(otherToken);
    // A remote page that holds the host key of the first session only.
    Peer page = Connect(false, "203.0.113.9");  // a phone with the host key
    Say(page, {{"type", "panel:attach"}, {"key", key}});
    ASSERT_EQ(page.link->Types().at(0), "panel:attached");

    struct {
        json message;
        std::optional<bool> forwarded;  // the answer the host receives, if any
    } cases[] = {
        {{{"type", "panel:answer"}, {"clientId", waitingId}, {"approved", true}}, true},
        {{{"type", "panel:answer"}, {"clientId", waitingId}, {"approved", false}}, false},
        {{{"type", "panel:answer"}, {"clientId", waitingId}, {"approved", "yes"}}, {}},
        {{{"type", "panel:answer"}, {"clientId", waitingId}, {"approved", 1}}, {}},
        {{{"type", "panel:answer"}, {"clientId", waitingId}}, {}},
        {{{"type", "panel:answer"}, {"approved", true}}, {}},
        {{{"type", "panel:answer"}, {"clientId", seatedId}, {"approved", true}}, {}},
        {{{"type", "panel:answer"}, {"clientId", elsewhereId}, {"approved", true}}, {}},
        {{{"type", "panel:answer"}, {"clientId", "nobody"}, {"approved", false}}, {}},
    };
    for (const auto& c : cases) {
        const std::size_t hostBefore = host.link->sent.size();
        const std::size_t otherBefore = otherHost.link->sent.size();
        // The other session's host must never receive anything, whatever the page sends.
        Say(page, c.message);
        EXPECT_EQ(otherHost.link->sent.size(), otherBefore) << c.message.dump();
        if (!c.forwarded) {
            EXPECT_EQ(host.link->sent.size(), hostBefore) << c.message.dump();
            continue;
        }
        ASSERT_EQ(host.link->sent.size(), hostBefore + 1) << c.message.dump();
        const json& forwarded = host.link->sent.back();
        EXPECT_EQ(forwarded.value("type", ""), "client:answer");
        EXPECT_EQ(forwarded.value("clientId", ""), waitingId);
        // The fallback is the opposite of the expected value, so a missing "approved" member fails
        // the check.
        EXPECT_EQ(forwarded.value("approved", !*c.forwarded), *c.forwarded);
    }
    // Nobody but a host page of the session may answer: not a player, not the host itself.
    const Peer* const speakers[] = {&waiting, &seated, &elsewhere, &otherHost};
    for (const Peer* speaker : speakers) {
        const std::size_t hostBefore = host.link->sent.size();
        Say(*speaker, {{"type", "panel:answer"}, {"clientId", waitingId}, {"approved", true}});
        EXPECT_EQ(host.link->sent.size(), hostBefore);
    }
    // The broker itself does not admit anyone on the page's word: the host decides.
    EXPECT_EQ(waiting.link->Types(), std::vector<std::string>{"join:waiting"});
    // Once the host has answered, the page's list shows the player seated (no more buttons).
    Say(host, {{"type", "host:grant"}, {"clientId", waitingId}});
    const json& list = page.link->sent.back();
    ASSERT_EQ(list.value("type", ""), "panel:players");
    for (const json& player : list.at("players")) {
        EXPECT_EQ(player.value("state", ""), "seated") << player.dump();
    }
}

TEST_F(BrokerTest, PeerStringsReachTheLogOnlyAsPrintableText) {
    Peer host = Connect();
    const std::string token = OpenSession(host);
    // Each text is a way to take over a terminal or forge a log line if it were printed raw.
    const std::string hostile[] = {
        "\x1b]0;owned\x07",               // sets the terminal's title
        "x\r[INFO] Signal: all good",     // rewrites the line
        "x\n[1700000000000][WARN] fake",  // a forged line
        "\xc2\x9b"
        "31m",  // C1 CSI
        "\xe2\x80\xae"
        "txt.exe",  // bidi override
        "\xe2\x81\xa6"
        "x",  // bidi isolate
    };
    // Everything written to standard output and error from here on is gathered for the checks
    // below.
    sk::test::CapturedOutput output;
    for (const std::string& text : hostile) {
        Peer stranger = Connect(false);
        // Every text reaches the log by every path: as a stranger's type, a player's device name
        // and type, a page's type and the host's type.
        Say(stranger, {{"type", text}});
        Peer player = Connect(false);
        Say(player, {{"type", "join"}, {"token", token}, {"device", text}});
        Say(player, {{"type", text}});
        Peer page = Connect();
        Say(page, {{"type", "panel:attach"}});
        Say(page, {{"type", text}});
        Say(host, {{"type", text}});
        broker_->OnClosed(stranger.id);
        broker_->OnClosed(player.id);
        broker_->OnClosed(page.id);
    }
    const std::string log = output.out() + output.err();
    // The two phrases prove the log did record joins and ignored messages, so the absence checks
    // below are not passed by an empty log.
    EXPECT_NE(log.find("asks to join"), std::string::npos);
    EXPECT_NE(log.find("ignoring a message"), std::string::npos);
    for (const char* bad :
         {"\x1b", "\r", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\n[1700000000000]"}) {
        EXPECT_EQ(log.find(bad), std::string::npos) << "found a raw byte sequence in the log";
    }
}

TEST_F(BrokerTest, DescriptionsAndCandidatesOfUnknownShapeAreNotRelayed) {
    Peer host = Connect();
    const std::string token = OpenSession(host);
    Peer player = Connect();
    Say(player, {{"type", "join"}, {"token", token}});
    const std::string id = player.link->sent.at(0).at("clientId");
    Say(host, {{"type", "host:grant"}, {"clientId", id}});
    const std::size_t hostBefore = host.link->sent.size();
    const std::size_t playerBefore = player.link->sent.size();
    struct Case {
        json sdp;        // the "sdp" member, or null for an "ice" message
        json candidate;  // the "candidate" member of an "ice" message
        bool relayed;
    };
    // Descriptions pass only with the exact types "offer" or "answer"; candidates pass with an
    // empty text (end of candidates) or plain text, while control characters, spaces in sdpMid, a
    // 33-character sdpMid or a 1025-character candidate stop them.
    const Case cases[] = {
        {{{"type", "answer"}, {"sdp", "v=0"}}, nullptr, true},
        {{{"type", "offer"}, {"sdp", "v=0"}}, nullptr, true},
        {{{"type", "answer\x1b[2J"}, {"sdp", "v=0"}}, nullptr, false},
        {{{"type", "ANSWER"}, {"sdp", "v=0"}}, nullptr, false},
        {{{"type", ""}, {"sdp", "v=0"}}, nullptr, false},
        {nullptr,
         {{"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"}, {"sdpMid", "0"}},
         true},
        {nullptr, {{"candidate", ""}, {"sdpMid", "video0"}}, true},  // end of candidates
        {nullptr, {{"candidate", "candidate:1"}, {"sdpMid", "\x1b[31mred"}}, false},
        {nullptr, {{"candidate", "candidate:1"}, {"sdpMid", "a b"}}, false},
        {nullptr, {{"candidate", "candidate:1"}, {"sdpMid", std::string(33, 'm')}}, false},
        {nullptr, {{"candidate", "candidate:1\r\na=evil"}, {"sdpMid", "0"}}, false},
        {nullptr, {{"candidate", std::string(1025, 'c')}, {"sdpMid", "0"}}, false},
    };
    std::size_t expectedAtHost = hostBefore;
    std::size_t expectedAtPlayer = playerBefore;
    // Each case goes both ways: from the player with no client id, and from the host to that
    // player by its id.
    for (const Case& c : cases) {
        const json fromPlayer = c.sdp.is_null() ? json{{"type", "ice"}, {"candidate", c.candidate}}
                                                : json{{"type", "sdp"}, {"sdp", c.sdp}};
        json fromHost = fromPlayer;
        fromHost["clientId"] = id;
        Say(player, fromPlayer);
        Say(host, fromHost);
        // A relayed case adds one message at each end and a refused one adds none, so the counts
        // add up over the cases.
        expectedAtHost += c.relayed ? 1 : 0;
        expectedAtPlayer += c.relayed ? 1 : 0;
        EXPECT_EQ(host.link->sent.size(), expectedAtHost) << fromPlayer.dump();
        EXPECT_EQ(player.link->sent.size(), expectedAtPlayer) << fromPlayer.dump();
    }
}

TEST_F(BrokerTest, EachAdmittedPlayerGetsARelayLoginOfItsOwnThatExpires) {
    Broker::Config config = Config();
    // Only the second server is a relay ("turn:"), so only it gets a login.
    config.iceServers = {"stun:stun.example.com", "turn:relay.example.com:3478"};
    config.iceUsername = "fixed";
    config.iceCredential = "fixed-password";
    config.turnSecret = "north-relay-secret";
    config.turnTtlSeconds = 600;
    // A fixed clock makes the expiry known: 1700000000 plus 600 seconds gives 1700000600.
    config.unixTime = [] { return std::int64_t{1'700'000'000}; };
    Restart(config);
    Peer host = Connect();
    const std::string token = OpenSession(host);
    std::vector<json> logins;
    for (int i = 0; i < 2; ++i) {
        Peer player = Connect(false);
        Say(player, {{"type", "join"}, {"token", token}});
        const std::string id = player.link->sent.at(0).at("clientId");
        Say(host, {{"type", "host:grant"}, {"clientId", id}});
        // The second message to the player, after "join:waiting", is the one that carries the
        // servers.
        const json servers = player.link->sent.at(1).at("iceServers");
        ASSERT_EQ(servers.size(), 2u);
        EXPECT_FALSE(servers[0].contains("username"));  // STUN needs none
        const json& relay = servers[1];
        EXPECT_EQ(relay.value("urls", ""), "turn:relay.example.com:3478");
        // The username is the expiry and the player's client id, so the configured fixed username
        // is not used for the relay.
        EXPECT_EQ(relay.value("username", ""), "1700000600:" + id);
        const TurnCredential expected = MintTurnCredential("north-relay-secret", id, 1700000600);
        EXPECT_EQ(relay.value("credential", ""), expected.credential);
        logins.push_back(relay);
    }
    // Client ids differ, so the two credentials differ as well.
    EXPECT_NE(logins[0].value("credential", ""), logins[1].value("credential", ""));
}

TEST(TurnCredentialTest, MatchesTheRelaysComputation) {
    // Known answers from the relay's side of the scheme:
    //   printf '%s' 1700000000:abc123 | openssl dgst -sha1 -hmac north-relay-secret -binary |
    //   base64
    const TurnCredential login = MintTurnCredential("north-relay-secret", "abc123", 1700000000);
    // The username is the expiry time, a colon and the client id.
    EXPECT_EQ(login.username, "1700000000:abc123");
    EXPECT_EQ(login.credential, "XPd1/62Oo5VH001Ae3B7vxwbL5f=");
    // A different time or a different secret must change the credential.
    EXPECT_NE(MintTurnCredential("north-relay-secret", "abc123", 1700000001).credential,
              login.credential);
    EXPECT_NE(MintTurnCredential("other-secret", "abc123", 1700000000).credential,
              login.credential);
}

TEST(BrokerJoinLinkTest, ANewSessionShowsTheLinkAnotherMachineCanOpen) {
    // In these cases the first base that is not a loopback address is shown, a loopback one only
    // when nothing else is listed, and nothing when the list is empty.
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
        // Built without the fixture, so the rate limit is raised here by hand.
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
        // Each case needs a join path from the reply, for the shown link must be the base followed
        // by that path.
        ASSERT_FALSE(joinPath.empty());
        if (c.shown.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            // Exactly one link is shown per new session.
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

    // An entry with every member known to the broker, as the base of the cases.
    const json entry = {
        {"clientId", id}, {"estimateKbps", 3500}, {"rttMs", 40}, {"lossPercent", 1.5}};
    struct Case {
        const char* name;
        json message;
        json relayed;  // null: nothing reaches the page
    };
    // Unknown members are dropped and entries for waiting or unknown players are left out, but a
    // wrong type, a value out of range, a missing encoder rate or five entries drop the whole
    // message.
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
        const std::uint64_t ignoredBefore = broker_->stats().ignored;
        json message = c.message;
        // Added to each message here and to the expected relay below, so the cases leave it out.
        message["type"] = "host:stats";
        Say(host, message);
        if (c.relayed.is_null()) {
            EXPECT_EQ(panel.link->sent.size(), before);
            // A rejected message counts as ignored exactly once, not once per bad entry.
            EXPECT_EQ(broker_->stats().ignored, ignoredBefore + 1);
        } else {
            ASSERT_EQ(panel.link->sent.size(), before + 1);
            json expected = c.relayed;
            expected["type"] = "host:stats";
            // The page gets exactly the expected object, so any extra member passed through fails
            // the check.
            EXPECT_EQ(panel.link->sent.back(), expected);
        }
    }
    // Players never see the host's figures about them or others.
    for (const json& sent : seated.link->sent) {
        EXPECT_NE(sent.value("type", ""), "host:stats");
    }
    // A player cannot send them either.
    const std::size_t before = panel.link->sent.size();
    // Coming from a player, the same message reaches no page.
    Say(seated, {{"type", "host:stats"}, {"clients", {entry}}, {"encoderKbps", 1}});
    EXPECT_EQ(panel.link->sent.size(), before);
}

}  // namespace
}  // namespace sk
