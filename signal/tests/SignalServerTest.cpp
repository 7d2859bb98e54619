// skylark-signal over real WebSocket connections on loopback: the whole exchange between a
// host, its players and the host page, and the limits that keep one peer from hurting others.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "WsTestClient.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace sk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;

// True once something accepts a TCP connection on the loopback port. It is used as the readiness
// check after a server starts.
bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The status, body and Content-Type of one HTTP reply; a status of 0 stands for no answer.
struct HttpReply {
    int status = 0;
    std::string body;
    std::string contentType;
};

struct HttpOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // "Host" replaces the default
    std::string source;                                        // local address; empty: any
};

// One request; status 0 when the connection failed or was closed without an answer.
HttpReply HttpRequest(int port, http::verb method, const std::string& target,
                      const HttpOptions& options = {}) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::error_code error;
    if (!options.source.empty()) {
        stream.socket().open(boost::asio::ip::tcp::v4(), error);
        stream.socket().bind({boost::asio::ip::make_address(options.source), 0}, error);
    }
    // One deadline covers connect, write and read, so a server that never answers gives status 0
    // instead of a hung test.
    stream.expires_after(10s);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
                   error);
    if (error) {
        return {};
    }
    // 11 selects HTTP/1.1.
    http::request<http::empty_body> request{method, target, 11};
    // The default Host is set first; headers from options are set after it, so a "Host" entry
    // replaces it, and an empty value sends an empty Host.
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : options.headers) {
        request.set(name, value);
    }
    http::write(stream, request, error);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A reply to HEAD announces a body it does not send, so the parser must not wait for one.
    parser.skip(method == http::verb::head);
    http::read(stream, buffer, parser, error);
    if (error) {
        return {};
    }
    const auto& response = parser.get();
    // contentType stays empty when the reply has no Content-Type header.
    return {static_cast<int>(response.result_int()), response.body(),
            std::string(response[http::field::content_type])};
}

// Writes `secret` to a private file and returns its path.
std::string SecretFile(const TempDir& dir, const std::string& name, const std::string& secret,
                       mode_t mode = 0600) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path) << secret << "\n";
    // The default mode 0600 is what the server accepts; callers pass 0644 or 0640 to test refusal.
    chmod(path.c_str(), mode);
    return path;
}

// A host's connection and what host:created gave it: the join token, the join path and the
// session's host key.
struct Host {
    std::unique_ptr<WsTestClient> ws;
    std::string token;
    std::string joinPath;
    std::string hostKey;
};

// A player's connection and the client id the server assigned it in join:waiting.
struct Player {
    std::unique_ptr<WsTestClient> ws;
    std::string id;
};

class SignalServerTest : public ::testing::Test {
  protected:
    // Every test starts with a server on default options. Tests that need other options call
    // StartServer again, which replaces this one.
    void SetUp() override { StartServer({}); }

    // `wrapper`: a program that starts the server (e.g. prlimit with its options).
    void StartServer(const std::vector<std::string>& extra,
                     const std::vector<std::string>& wrapper = {}) {
        server_ = ChildProcess();
        port_ = FreeLoopbackPort();
        // The wrapper goes first so that it runs the server as its argument list, for example
        // prlimit --nofile=64:64 skylark-signal ....
        std::vector<std::string> argv = wrapper;
        const std::vector<std::string> own = {BuiltProgram("skylark-signal"),
                                              "--port",
                                              std::to_string(port_),
                                              "--bind",
                                              "127.0.0.1",
                                              "--ice-server",
                                              "none"};
        argv.insert(argv.end(), own.begin(), own.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        ChildProcess::Options options;
        options.stdoutPath = (dir_.path() / "out.log").string();
        options.stderrPath = (dir_.path() / "err.log").string();
        server_ = ChildProcess(argv, options);
        // The server counts as started once a plain TCP connection succeeds, within 10 s.
        ASSERT_TRUE(WaitUntil([&] { return CanConnect(port_); }, 10s)) << "server did not start";
    }

    // A failed handshake is recorded, not fatal; the unconnected client is still returned, so the
    // test's later checks report what went wrong.
    std::unique_ptr<WsTestClient> Open(WsTestClient::Options options = {}) {
        auto client = std::make_unique<WsTestClient>(static_cast<std::uint16_t>(port_), options);
        EXPECT_TRUE(client->connected());
        return client;
    }

    // The next message, which must be of `type`.
    static json Expect(WsTestClient& client, const std::string& type) {
        std::optional<json> message = client.Receive();
        if (!message) {
            ADD_FAILURE() << "expected \"" << type << "\", got nothing";
            return json::object();
        }
        EXPECT_EQ(message->value("type", ""), type) << message->dump();
        return *message;
    }

    // Passes only if nothing arrives within the quiet window, 300 ms by default. A message sent
    // later than that goes unseen.
    static void ExpectSilence(WsTestClient& client, std::chrono::milliseconds quiet = 300ms) {
        std::optional<json> message = client.Receive(quiet);
        EXPECT_FALSE(message.has_value()) << "unexpected " << message->dump();
    }

    // Creates a session as a native host and keeps the token, join path and host key from
    // host:created.
    Host CreateHost() {
        Host host{Open(), "", "", ""};
        host.ws->Send({{"type", "host:create"}, {"source", "native"}});
        const json created = Expect(*host.ws, "host:created");
        host.token = created.value("token", "");
        host.joinPath = created.value("joinPath", "");
        host.hostKey = created.value("hostKey", "");
        return host;
    }

    // Leaves the player pending. It checks both sides: the player's join:waiting first, then the
    // host's client:pending with the same id and device.
    Player Join(Host& host, const std::string& device, WsTestClient::Options options = {}) {
        Player player{Open(options), ""};
        player.ws->Send({{"type", "join"}, {"token", host.token}, {"device", device}});
        player.id = Expect(*player.ws, "join:waiting").value("clientId", "");
        const json pending = Expect(*host.ws, "client:pending");
        EXPECT_EQ(pending.value("clientId", ""), player.id);
        EXPECT_EQ(pending.value("device", ""), device);
        return player;
    }

    // The slot comes from the player's join:granted. The default of -1 on the host side differs
    // from the player's default of 0, so two missing fields cannot pass as equal.
    int Grant(Host& host, Player& player) {
        host.ws->Send({{"type", "host:grant"}, {"clientId", player.id}});
        const int slot = Expect(*player.ws, "join:granted").value("slot", 0);
        const json assigned = Expect(*host.ws, "client:assigned");
        EXPECT_EQ(assigned.value("clientId", ""), player.id);
        EXPECT_EQ(assigned.value("slot", -1), slot);
        return slot;
    }

    // Sends the attach without reading the reply; callers expect panel:attached or panel:waiting
    // themselves.
    std::unique_ptr<WsTestClient> AttachPanel(const json& attach = {{"type", "panel:attach"}}) {
        auto panel = Open();
        panel->Send(attach);
        return panel;
    }

    // Rereads both log files in full on every call, so each search covers everything logged so
    // far.
    std::string ServerLog() {
        std::ifstream out(dir_.path() / "out.log"), err(dir_.path() / "err.log");
        std::stringstream text;
        text << out.rdbuf() << err.rdbuf();
        return text.str();
    }

    TempDir dir_;
    ChildProcess server_;
    int port_ = 0;
};

TEST_F(SignalServerTest, HostCreatesSessionWithUnguessableTokenAndJoinPath) {
    Host first = CreateHost();
    Host second = CreateHost();
    for (const Host* host : {&first, &second}) {
        // 128 bits need ceil(128 / 6) = 22 base64 characters without padding.
        EXPECT_GE(host->token.size(), 22u);  // 128 random bits in URL-safe base64
        // Only letters, digits, '-' and '_' are allowed, so the token can sit in a URL path as it
        // is.
        EXPECT_EQ(host->token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(host->joinPath, "/join/" + host->token);
    }
    EXPECT_NE(first.token, second.token);
    // The host gets its session's host key; the log never shows one.
    for (const Host* host : {&first, &second}) {
        ASSERT_FALSE(host->hostKey.empty());
        // Only the part of the host key after its first '.' is required to stay out of the log;
        // what comes before it may appear.
        EXPECT_EQ(ServerLog().find(host->hostKey.substr(host->hostKey.find('.') + 1)),
                  std::string::npos);
    }
    EXPECT_NE(ServerLog().find("/host (it shows the link for other devices)"), std::string::npos);
}

TEST_F(SignalServerTest, GrantSeatsPlayersInOrderAndTheFifthIsToldFull) {
    Host host = CreateHost();
    std::vector<Player> players;
    // Four players granted in turn get seats 1 to 4.
    for (int i = 1; i <= 4; ++i) {
        players.push_back(Join(host, "Device " + std::to_string(i)));
        EXPECT_EQ(Grant(host, players.back()), i);
    }
    // The fifth is turned away at join time with join:full and closed, without ever becoming
    // pending.
    Player fifth{Open(), ""};
    fifth.ws->Send({{"type", "join"}, {"token", host.token}, {"device", "Late"}});
    Expect(*fifth.ws, "join:full");
    EXPECT_TRUE(fifth.ws->WaitClosed());
    ExpectSilence(*host.ws);  // the host never hears of a player it could not seat

    // A player leaving frees its seat, and the next player takes the lowest free one.
    players[1].ws->Close();
    EXPECT_EQ(Expect(*host.ws, "client:left").value("clientId", ""), players[1].id);
    Player next = Join(host, "Next");
    EXPECT_EQ(Grant(host, next), 2);
}

TEST_F(SignalServerTest, PendingShowsAddressAndCleanDeviceAndOnlyDenyOrGrantOnce) {
    Host host = CreateHost();
    Player player{Open(), ""};
    player.ws->Send(
        {{"type", "join"}, {"token", host.token}, {"device", "  Tablet\n\x01 de Ana  "}});
    player.id = Expect(*player.ws, "join:waiting").value("clientId", "");
    const json pending = Expect(*host.ws, "client:pending");
    EXPECT_EQ(pending.value("device", ""), "Tablet?? de Ana");
    // The address shown is the player's peer address; without a trusted proxy that is 127.0.0.1.
    EXPECT_EQ(pending.value("ip", ""), "127.0.0.1");
    // At least six characters, since the host page shows the first six as shortId.
    EXPECT_GE(player.id.size(), 6u);

    host.ws->Send({{"type", "host:deny"}, {"clientId", player.id}});
    Expect(*player.ws, "join:denied");
    EXPECT_TRUE(player.ws->WaitClosed());
    // Once a player is denied its id is gone, so a later grant for it produces nothing on the
    // host's side.
    host.ws->Send({{"type", "host:grant"}, {"clientId", player.id}});  // too late: ignored
    ExpectSilence(*host.ws);

    Player nameless{Open(), ""};
    // A join with no device field is shown as "unknown".
    nameless.ws->Send({{"type", "join"}, {"token", host.token}});
    Expect(*nameless.ws, "join:waiting");
    EXPECT_EQ(Expect(*host.ws, "client:pending").value("device", ""), "unknown");
}

TEST_F(SignalServerTest, RelaysDescriptionsAndCandidatesWithServerSetIds) {
    Host host = CreateHost();
    Player player = Join(host, "Phone");
    Player other = Join(host, "Laptop");

    // Before being seated a player cannot reach the host.
    player.ws->Send(
        {{"type", "ice"}, {"candidate", {{"candidate", "candidate:early"}, {"sdpMid", "0"}}}});
    ExpectSilence(*host.ws);
    Grant(host, player);
    Grant(host, other);

    // The host names the player by clientId. The player receives the message without any clientId,
    // as the exact comparison below shows.
    host.ws->Send({{"type", "sdp"},
                   {"clientId", player.id},
                   {"sdp", {{"type", "offer"}, {"sdp", "v=0 offer"}}}});
    const json offer = Expect(*player.ws, "sdp");
    EXPECT_EQ(offer, json({{"type", "sdp"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0 offer"}}}}));
    host.ws->Send(
        {{"type", "ice"},
         {"clientId", player.id},
         {"candidate",
          {{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMid", "video"}}}});
    const json hostCandidate = Expect(*player.ws, "ice");
    EXPECT_FALSE(hostCandidate.contains("clientId"));
    EXPECT_EQ(hostCandidate["candidate"]["sdpMid"], "video");
    // The other seated player in the same session receives nothing.
    ExpectSilence(*other.ws);  // nothing of one player reaches another

    // A player claiming another id still speaks as itself.
    player.ws->Send({{"type", "sdp"},
                     {"clientId", other.id},
                     {"sdp", {{"type", "answer"}, {"sdp", "v=0 answer"}}}});
    const json answer = Expect(*host.ws, "sdp");
    EXPECT_EQ(answer.value("clientId", ""), player.id);
    EXPECT_EQ(answer["sdp"]["type"], "answer");
    EXPECT_EQ(answer["sdp"]["sdp"], "v=0 answer");
    player.ws->Send(
        {{"type", "ice"},
         {"clientId", other.id},
         {"candidate", {{"candidate", "candidate:2"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
    const json playerCandidate = Expect(*host.ws, "ice");
    EXPECT_EQ(playerCandidate.value("clientId", ""), player.id);
    EXPECT_EQ(playerCandidate["candidate"]["candidate"], "candidate:2");
    EXPECT_EQ(playerCandidate["candidate"]["sdpMid"], "0");
    ExpectSilence(*other.ws);

    // A host cannot address a client of another session.
    Host stranger = CreateHost();
    stranger.ws->Send(
        {{"type", "sdp"}, {"clientId", player.id}, {"sdp", {{"type", "offer"}, {"sdp", "x"}}}});
    ExpectSilence(*player.ws);
}

TEST_F(SignalServerTest, HostGoingAwayEndsItsSessionAndTellsPlayersAndPage) {
    Host host = CreateHost();
    Host otherHost = CreateHost();
    Player seated = Join(host, "A");
    Grant(host, seated);
    Player waiting = Join(host, "B");
    auto panel = AttachPanel({{"type", "panel:attach"}, {"token", host.token}});
    Expect(*panel, "panel:attached");

    // When the host leaves, seated and waiting players alike get host:gone and are closed, and the
    // attached page gets panel:ended.
    host.ws->Close();
    Expect(*seated.ws, "host:gone");
    Expect(*waiting.ws, "host:gone");
    EXPECT_TRUE(seated.ws->WaitClosed());
    EXPECT_TRUE(waiting.ws->WaitClosed());
    Expect(*panel, "panel:ended");

    Player late{Open(), ""};
    // The token dies with the session, so a later join gets join:unknown.
    late.ws->Send({{"type", "join"}, {"token", host.token}, {"device", "C"}});
    Expect(*late.ws, "join:unknown");

    // The other session is untouched.
    Player fine = Join(otherHost, "D");
    EXPECT_EQ(Grant(otherHost, fine), 1);
}

TEST_F(SignalServerTest, HostPageListsPlayersKicksReseatsAndPicksWindows) {
    Host host = CreateHost();
    // With no token and no key, a page from this PC attaches to the newest session and is told its
    // host key.
    auto panel = AttachPanel();  // from this PC, no key needed; the newest session
    json attached = Expect(*panel, "panel:attached");
    EXPECT_EQ(attached.value("token", ""), host.token);
    EXPECT_EQ(attached.value("joinPath", ""), host.joinPath);
    EXPECT_FALSE(attached.value("hostKey", "").empty());

    Player a = Join(host, "Ana");
    // Every change to the players pushes a fresh panel:players list; a player not yet granted
    // shows as "pending".
    EXPECT_EQ(Expect(*panel, "panel:players")["players"][0]["state"], "pending");
    Grant(host, a);
    json players = Expect(*panel, "panel:players")["players"];
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0]["device"], "Ana");
    EXPECT_EQ(players[0]["ip"], "127.0.0.1");
    EXPECT_EQ(players[0]["slot"], 1);
    // shortId is the first six characters of the client id.
    EXPECT_EQ(players[0]["shortId"], a.id.substr(0, 6));
    // A player's own connection report is stored and shown in the list.
    a.ws->Send({{"type", "player:connection"}, {"state", "connected"}});
    EXPECT_EQ(Expect(*panel, "panel:players")["players"][0]["connection"], "connected");

    Player b = Join(host, "Bea");
    // Each join and grant pushes a list; reading them here keeps the later Expects in step.
    Expect(*panel, "panel:players");
    Grant(host, b);
    Expect(*panel, "panel:players");

    // Moving to a free seat.
    panel->Send({{"type", "panel:seat"}, {"clientId", a.id}, {"slot", 3}});
    json moved = Expect(*host.ws, "client:assigned");
    EXPECT_EQ(moved.value("clientId", ""), a.id);
    EXPECT_EQ(moved.value("slot", 0), 3);
    EXPECT_EQ(Expect(*a.ws, "seat").value("slot", 0), 3);
    Expect(*panel, "panel:players");
    // Moving onto an occupied seat swaps the two players.
    panel->Send({{"type", "panel:seat"}, {"clientId", a.id}, {"slot", 2}});
    EXPECT_EQ(Expect(*host.ws, "client:assigned"),
              json({{"type", "client:assigned"}, {"clientId", a.id}, {"slot", 2}}));
    EXPECT_EQ(Expect(*host.ws, "client:assigned"),
              json({{"type", "client:assigned"}, {"clientId", b.id}, {"slot", 3}}));
    EXPECT_EQ(Expect(*b.ws, "seat").value("slot", 0), 3);
    Expect(*a.ws, "seat");
    Expect(*panel, "panel:players");
    // There are only four seats, so slot 5 is ignored and the host hears nothing.
    panel->Send({{"type", "panel:seat"}, {"clientId", a.id}, {"slot", 5}});  // no such seat
    ExpectSilence(*host.ws);

    // Windows: the host's list reaches the page, the page's choice reaches the host.
    host.ws->Send(
        {{"type", "host:windows"}, {"windows", {"Juego", "Editor"}}, {"current", "Juego"}});
    json windows = Expect(*panel, "host:windows");
    EXPECT_EQ(windows["windows"], json({"Juego", "Editor"}));
    EXPECT_EQ(windows["current"], "Juego");
    for (const std::string title : {"Editor", "", "__AUTO__"}) {
        panel->Send({{"type", "panel:setWindow"}, {"title", title}});
        EXPECT_EQ(Expect(*host.ws, "host:setWindow"),
                  json({{"type", "host:setWindow"}, {"title", title}}));
    }

    // Kick: the host is told first, then the player, who is disconnected.
    panel->Send({{"type", "panel:kick"}, {"clientId", b.id}});
    EXPECT_EQ(Expect(*host.ws, "client:kick"), json({{"type", "client:kick"}, {"clientId", b.id}}));
    Expect(*b.ws, "kicked");
    EXPECT_TRUE(b.ws->WaitClosed());
    // The kicked player drops out of the list, leaving one.
    EXPECT_EQ(Expect(*panel, "panel:players")["players"].size(), 1u);
    ExpectSilence(*host.ws);  // no "client:left" on top of the kick

    // A page opened later gets the current state at once.
    auto late = AttachPanel();
    attached = Expect(*late, "panel:attached");
    EXPECT_EQ(attached["windows"], json({"Juego", "Editor"}));
    EXPECT_EQ(attached["players"].size(), 1u);
}

TEST_F(SignalServerTest, HostPageWaitsForAHostAndFollowsTheNewestSession) {
    // A page that attaches before any host waits. It follows each new session and reports when one
    // ends.
    auto panel = AttachPanel();
    Expect(*panel, "panel:waiting");
    Host host = CreateHost();
    EXPECT_EQ(Expect(*panel, "panel:attached").value("token", ""), host.token);
    host.ws->Close();
    Expect(*panel, "panel:ended");
    Host restarted = CreateHost();
    EXPECT_EQ(Expect(*panel, "panel:attached").value("token", ""), restarted.token);
}

TEST_F(SignalServerTest, ForeignOriginIsRefusedAndOwnOriginAccepted) {
    // The options are path, extra headers, Host and source address, in that order. Only the
    // server's own origin passes, and a suffix appended to it is refused, so the match is on the
    // whole origin.
    WsTestClient foreign(static_cast<std::uint16_t>(port_),
                         {"/ws", {{"Origin", "http://evil.example"}}, "", ""});
    EXPECT_FALSE(foreign.connected());
    WsTestClient lookalike(
        static_cast<std::uint16_t>(port_),
        {"/ws",
         {{"Origin", "http://127.0.0.1:" + std::to_string(port_) + ".evil.example"}},
         "",
         ""});
    EXPECT_FALSE(lookalike.connected());
    WsTestClient own(static_cast<std::uint16_t>(port_),
                     {"/ws", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, "", ""});
    EXPECT_TRUE(own.connected());
    // Only /ws takes WebSocket handshakes.
    WsTestClient wrongPath(static_cast<std::uint16_t>(port_), {"/other", {}, "", ""});
    EXPECT_FALSE(wrongPath.connected());
}

TEST_F(SignalServerTest, RemoteHostPageNeedsTheKeyAndForwardedAddressNeedsTrust) {
    // The header names two hops. Without --trust-proxy the server ignores it, so this "remote"
    // page is treated as local and attaches without a key.
    WsTestClient::Options remote{"/ws", {{"X-Forwarded-For", "10.1.1.1, 203.0.113.9"}}, "", ""};
    // Without --trust-proxy the header means nothing: the page is on this PC.
    Host host = CreateHost();
    Player player = Join(host, "Phone", remote);
    {
        auto panel = Open(remote);
        panel->Send({{"type", "panel:attach"}});
        Expect(*panel, "panel:attached");
    }

    // A proxy on an address of its own: the PC keeps connecting as itself.
    StartServer({"--trust-proxy", "127.0.0.2"});
    remote.source = "127.0.0.2";
    // The host of the previous server is replaced by one on the new server.
    host = CreateHost();
    Player proxied{Open(remote), ""};
    proxied.ws->Send({{"type", "join"}, {"token", host.token}, {"device", "Phone"}});
    Expect(*proxied.ws, "join:waiting");
    EXPECT_EQ(Expect(*host.ws, "client:pending").value("ip", ""), "203.0.113.9");

    // A remote page with only a token is refused for want of a key and closed.
    auto refused = Open(remote);
    refused->Send({{"type", "panel:attach"}, {"token", host.token}});
    EXPECT_EQ(Expect(*refused, "panel:denied").value("reason", ""), "key");
    EXPECT_TRUE(refused->WaitClosed());

    // Only a page from this PC learns the key. A remote page with the key plus one character is
    // denied; with the exact key it attaches.
    auto local = AttachPanel();
    const std::string key = Expect(*local, "panel:attached").value("hostKey", "");
    ASSERT_FALSE(key.empty());
    auto wrongKey = Open(remote);
    wrongKey->Send({{"type", "panel:attach"}, {"key", key + "x"}});
    Expect(*wrongKey, "panel:denied");
    auto withKey = Open(remote);
    withKey->Send({{"type", "panel:attach"}, {"key", key}});
    const json attached = Expect(*withKey, "panel:attached");
    EXPECT_EQ(attached.value("token", ""), host.token);
    EXPECT_FALSE(attached.contains("hostKey"));  // a remote page cannot pass the key on
}

TEST_F(SignalServerTest, BadMessagesAreIgnoredAndTheConnectionKeepsWorking) {
    Host host = CreateHost();
    Player player = Join(host, "Phone");
    // Each entry breaks a different rule: not JSON, not an object, a type that is not a string, no
    // type, the wrong case, a trailing space, a wrong field type, sdp that is not an object, ice
    // without a candidate, window titles that are not strings, a join from a host, and a second
    // create. All of them must be ignored.
    const std::vector<std::string> junk = {
        "not json",
        "[1,2]",
        "{\"type\":5}",
        "{}",
        "{\"type\":\"HOST:GRANT\"}",
        "{\"type\":\"host:grant \"}",
        "{\"type\":\"host:grant\",\"clientId\":7}",
        "{\"type\":\"sdp\",\"clientId\":\"" + player.id + "\",\"sdp\":\"text\"}",
        "{\"type\":\"ice\",\"clientId\":\"" + player.id + "\"}",
        "{\"type\":\"host:windows\",\"windows\":[1],\"current\":\"\"}",
        "{\"type\":\"join\",\"token\":\"" + host.token + "\"}",  // a host cannot also be a player
        "{\"type\":\"host:create\"}"};
    for (const std::string& text : junk) {
        host.ws->SendText(text);
    }
    ExpectSilence(*host.ws);
    ExpectSilence(*player.ws);

    // A player trying host messages, or to pick its own seat.
    player.ws->Send({{"type", "host:grant"}, {"clientId", player.id}});
    player.ws->Send({{"type", "host:setWindow"}, {"title", "x"}});
    player.ws->Send({{"type", "panel:kick"}, {"clientId", player.id}});
    player.ws->Send({{"type", "client:assigned"}, {"clientId", player.id}, {"slot", 1}});
    ExpectSilence(*host.ws);
    EXPECT_EQ(Grant(host, player), 1);  // both still work
    const std::string log = ServerLog();
    // Sixteen bad messages on two connections leave exactly two log lines: one for the host's
    // connection and one for the player's.
    EXPECT_NE(log.find("ignoring a message"), std::string::npos);
    // Logged once per connection, not once per message.
    std::size_t count = 0;
    for (std::size_t at = log.find("ignoring a message"); at != std::string::npos;
         at = log.find("ignoring a message", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
}

TEST_F(SignalServerTest, OversizedMessageClosesOnlyThatConnection) {
    Host host = CreateHost();
    Player player = Join(host, "Phone");
    Player big = Join(host, "Big");
    // A 200 KiB frame closes only that connection. Since that player was pending, the host hears
    // client:left for it, and the other pending player can still be granted.
    big.ws->SendText(std::string(200 * 1024, 'x'));
    EXPECT_TRUE(big.ws->WaitClosed());
    EXPECT_EQ(Expect(*host.ws, "client:left").value("clientId", ""), big.id);
    EXPECT_EQ(Grant(host, player), 1);
}

TEST_F(SignalServerTest, FloodIsCappedAndTheFlooderDroppedWhileOthersAreServed) {
    // At 20 messages a second a burst of four seconds comes to 80 messages. The bounds of 60 to
    // 120 allow for refill while the 2000 messages are sent and for timing.
    StartServer({"--rate", "20"});
    Host host = CreateHost();
    Player flooder = Join(host, "Flooder");
    Grant(host, flooder);
    Host otherHost = CreateHost();
    const json candidate = {{"type", "ice"},
                            {"candidate", {{"candidate", "candidate:x"}, {"sdpMid", "0"}}}};
    for (int i = 0; i < 2000; ++i) {
        flooder.ws->Send(candidate);
    }
    // The burst allowance passes (four seconds' worth), the rest is dropped.
    int relayed = 0;
    // Counting stops after 500 ms without a message.
    while (host.ws->Receive(500ms)) {
        ++relayed;
    }
    EXPECT_GE(relayed, 60);
    EXPECT_LE(relayed, 120);
    // The flooder is closed within 5 s, and a player of another session is still served.
    EXPECT_TRUE(flooder.ws->WaitClosed(5s));
    Player fine = Join(otherHost, "Fine");
    EXPECT_EQ(Grant(otherHost, fine), 1);
}

TEST_F(SignalServerTest, AHostSendsTenTimesWhatAPlayerMay) {
    // A host may send ten times the player rate, 200 a second, for a burst of 800. The 400
    // candidates, five times a player's burst of 80, all pass and nothing is logged.
    StartServer({"--rate", "20"});
    Host host = CreateHost();
    Player player = Join(host, "Phone");
    Grant(host, player);
    // Five times a player's burst of four seconds' worth, at once: all of it is relayed.
    constexpr int kCandidates = 400;
    for (int i = 0; i < kCandidates; ++i) {
        host.ws->Send({{"type", "ice"},
                       {"clientId", player.id},
                       {"candidate",
                        {{"candidate", "candidate:" + std::to_string(i)}, {"sdpMid", "video"}}}});
    }
    int relayed = 0;
    while (relayed < kCandidates && player.ws->Receive(3s)) {
        ++relayed;
    }
    EXPECT_EQ(relayed, kCandidates);
    EXPECT_EQ(ServerLog().find("too many messages per second"), std::string::npos) << ServerLog();
}

TEST_F(SignalServerTest, OccasionalDropsBetweenAcceptedMessagesDoNotClose) {
    StartServer({"--rate", "20"});
    Host host = CreateHost();
    Player player = Join(host, "Busy");
    Grant(host, player);
    const auto candidate = [](const std::string& name) {
        return json{{"type", "ice"}, {"candidate", {{"candidate", name}, {"sdpMid", "0"}}}};
    };
    // Runs of drops, each shorter than the run that closes a connection (500) but longer
    // than half of it, with an accepted message between them.
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < 300; ++i) {
            player.ws->Send(candidate("candidate:run"));
        }
        // Drains whatever the bucket let through, until 300 ms pass without a message.
        while (host.ws->Receive(300ms)) {
            // what the bucket let through
        }
        // Once the bucket has refilled, a message passes again.
        bool accepted = false;
        // Up to 20 probes, each waiting 200 ms. Each probe name is unique across runs, as run*100
        // + attempt, so a late copy of an earlier probe cannot count as accepted.
        for (int attempt = 0; attempt < 20 && !accepted; ++attempt) {
            const std::string probe = "candidate:probe-" + std::to_string(run * 100 + attempt);
            player.ws->Send(candidate(probe));
            const std::optional<json> relayed = host.ws->Receive(200ms);
            accepted = relayed && relayed->dump().find(probe) != std::string::npos;
        }
        ASSERT_TRUE(accepted) << "run " << run << " closed: " << player.ws->closed() << "\n"
                              << ServerLog();
    }
    EXPECT_FALSE(player.ws->closed());
    // Drop runs with accepted messages between them never add up to a closing flood, so nothing is
    // logged about one.
    EXPECT_EQ(ServerLog().find("message flood"), std::string::npos) << ServerLog();
}

TEST_F(SignalServerTest, LimitsOnPendingPlayersAndSessions) {
    // With at most two pending players, the third join gets join:busy and is closed. With one
    // session allowed, a second host:create gets the error "too-many-sessions" and is closed.
    StartServer({"--max-pending", "2", "--max-sessions", "1"});
    Host host = CreateHost();
    Player a = Join(host, "A");
    Player b = Join(host, "B");
    Player c{Open(), ""};
    c.ws->Send({{"type", "join"}, {"token", host.token}, {"device", "C"}});
    Expect(*c.ws, "join:busy");
    EXPECT_TRUE(c.ws->WaitClosed());

    auto second = Open();
    second->Send({{"type", "host:create"}, {"source", "native"}});
    EXPECT_EQ(Expect(*second, "error").value("reason", ""), "too-many-sessions");
    EXPECT_TRUE(second->WaitClosed());
}

// Static files only: paths that leave the web folder, hidden names and a bare folder give 404,
// POST gives 405, HEAD is served, and a query string after a join path does not matter.
TEST_F(SignalServerTest, ServesThePagesAndNothingElse) {
    const struct {
        http::verb method;
        std::string target;
        int status;
        std::string contentType;
    } cases[] = {
        {http::verb::get, "/", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/join/abcDEF123?x=1", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/host", 200, "text/html; charset=utf-8"},
        {http::verb::head, "/host", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/js/input.js", 200, "text/javascript; charset=utf-8"},
        {http::verb::get, "/../CMakeLists.txt", 404, ""},
        {http::verb::get, "/js/../../signal/CMakeLists.txt", 404, ""},
        {http::verb::get, "/.hidden", 404, ""},
        {http::verb::get, "/js", 404, ""},
        {http::verb::get, "/nothing.html", 404, ""},
        {http::verb::post, "/host", 405, ""},
    };
    for (const auto& c : cases) {
        const HttpReply reply = HttpRequest(port_, c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (!c.contentType.empty()) {
            EXPECT_EQ(reply.contentType, c.contentType) << c.target;
        }
    }
    // The join page's body is really HTML.
    EXPECT_NE(HttpRequest(port_, http::verb::get, "/join/x").body.find("<html"), std::string::npos);
}

TEST_F(SignalServerTest, ServesTlsAndPlainOnTheSamePort) {
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    // A throwaway RSA certificate valid for one day. Making the key can be slow, hence the 30 s.
    const RunResult made =
        RunAndCapture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                       "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                      30s);
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    StartServer({"--tls-cert", cert, "--tls-key", key});

    boost::asio::io_context ioc;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.set_verify_mode(boost::asio::ssl::verify_none);  // a throw-away self-signed certificate
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
    // TLS and plain WebSocket share one port; the deadline is set after the connect and covers the
    // TLS handshake, the WebSocket handshake and the reads.
    beast::get_lowest_layer(ws).connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_)});
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
    ws.write(boost::asio::buffer(json({{"type", "host:create"}, {"source", "native"}}).dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    const json created = json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(created.value("type", ""), "host:created");

    // Players on plain WebSocket meet the host that came over TLS.
    Host host{nullptr, created.value("token", ""), "", ""};
    Player player{Open(), ""};
    player.ws->Send({{"type", "join"}, {"token", host.token}, {"device", "Plain"}});
    Expect(*player.ws, "join:waiting");
    // Consuming the first message leaves only the next one in the buffer for parsing.
    buffer.consume(buffer.size());
    ws.read(buffer);
    EXPECT_EQ(json::parse(beast::buffers_to_string(buffer.data())).value("type", ""),
              "client:pending");
    // Plain HTTP is still served on the same port while TLS is on.
    EXPECT_EQ(HttpRequest(port_, http::verb::get, "/").status, 200);
}

TEST_F(SignalServerTest, BadOptionsAreRefused) {
    const RunResult help = RunAndCapture({BuiltProgram("skylark-signal"), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--port"), std::string::npos);
    // Usage errors exit with 2 and explain on stderr: a port out of range, an unknown option, a
    // missing value, a certificate without a key, and an ICE server with an http scheme.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "70000"},
                                                 {"--frobnicate"},
                                                 {"--port"},
                                                 {"--tls-cert", "x.pem"},
                                                 {"--ice-server", "http://x"}}) {
        std::vector<std::string> argv = {BuiltProgram("skylark-signal")};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult result = RunAndCapture(argv, 10s);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_FALSE(result.errors.empty()) << args[0];
    }
    // A web folder without the pages is a runtime failure, exit code 1, not a usage error.
    const RunResult missingWeb =
        RunAndCapture({BuiltProgram("skylark-signal"), "--web", dir_.path().string()}, 10s);
    EXPECT_EQ(missingWeb.exitCode, 1);
}

// Every way in that a review found, against the real server: a proxy at 127.0.0.2 (its
// clients' addresses come from X-Forwarded-For), a host secret, a public URL.
TEST_F(SignalServerTest, HostileRequestsGetTheAnswerTheyDeserve) {
    const std::string secret = "correct horse battery staple";
    StartServer({"--trust-proxy", "127.0.0.2", "--host-secret",
                 SecretFile(dir_, "host-secret", secret), "--public-url",
                 "https://play.example.com"});
    // The server's own host:port, used to build its own Origin and a look-alike one.
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string kProxy = "127.0.0.2";
    const std::string kRefused = "(refused)";

    // WebSocket: host:create from each kind of client; the answer is the reply's type, the
    // error's reason, or a refused handshake.
    struct WsCase {
        const char* what;
        std::string source;
        Headers headers;
        std::optional<std::string> secret;
        std::string answer;
    };
    const WsCase wsCases[] = {
        {"this PC", "", {}, std::nullopt, "host:created"},
        {"this PC by name", "", {{"Host", "localhost:1"}}, std::nullopt, "host:created"},
        {"remote, no secret",
         kProxy,
         {{"X-Forwarded-For", "198.51.100.7"}},
         std::nullopt,
         "host-not-allowed"},
        {"remote, wrong secret",
         kProxy,
         {{"X-Forwarded-For", "198.51.100.7"}},
         secret.substr(1),
         "host-not-allowed"},
        {"remote, the secret",
         kProxy,
         {{"X-Forwarded-For", "198.51.100.7"}},
         secret,
         "host:created"},
        {"remote, claims to be this PC",
         kProxy,
         {{"X-Forwarded-For", "127.0.0.1"}},
         std::nullopt,
         "host-not-allowed"},
        {"the proxy, for nobody", kProxy, {}, std::nullopt, "host-not-allowed"},
        {"forged chain through the proxy",
         kProxy,
         {{"X-Forwarded-For", "127.0.0.1, 198.51.100.7"}},
         std::nullopt,
         "host-not-allowed"},
        {"malformed forwarded header",
         kProxy,
         {{"X-Forwarded-For", "not-an-address"}},
         std::nullopt,
         kRefused},
        {"malformed last hop",
         kProxy,
         {{"X-Forwarded-For", "198.51.100.7, 127.0.0.1:x"}},
         std::nullopt,
         kRefused},
        {"empty forwarded header", kProxy, {{"X-Forwarded-For", ""}}, std::nullopt, kRefused},
        {"rebinding: attacker's name for us",
         "",
         {{"Host", "rebind.evil.example:" + std::to_string(port_)},
          {"Origin", "http://rebind.evil.example:" + std::to_string(port_)}},
         std::nullopt,
         kRefused},
        {"rebinding without Origin",
         "",
         {{"Host", "127.0.0.1.nip.example"}},
         std::nullopt,
         kRefused},
        {"another site's page", "", {{"Origin", "http://evil.example"}}, std::nullopt, kRefused},
        {"origin lookalike",
         "",
         {{"Origin", "http://" + self + ".evil.example"}},
         std::nullopt,
         kRefused},
        {"own page", "", {{"Origin", "http://" + self}}, std::nullopt, "host:created"},
        {"the public site's page",
         "",
         {{"Origin", "https://play.example.com"}},
         std::nullopt,
         "host:created"},
    };
    for (const WsCase& c : wsCases) {
        WsTestClient::Options options;
        options.headers = c.headers;
        options.source = c.source;
        // The test client sets Host itself, so a "Host" entry is moved into options.host; erase
        // returns the next iterator, which keeps the loop valid.
        for (auto it = options.headers.begin(); it != options.headers.end();) {
            if (it->first == "Host") {
                options.host = it->second;
                it = options.headers.erase(it);
            } else {
                ++it;
            }
        }
        WsTestClient client(static_cast<std::uint16_t>(port_), options);
        // For refused cases only the failed handshake is checked.
        if (c.answer == kRefused) {
            EXPECT_FALSE(client.connected()) << c.what;
            continue;
        }
        ASSERT_TRUE(client.connected()) << c.what;
        json create = {{"type", "host:create"}};
        if (c.secret) {
            create["secret"] = *c.secret;
        }
        client.Send(create);
        const std::optional<json> reply = client.Receive();
        ASSERT_TRUE(reply.has_value()) << c.what;
        // Errors are compared by their reason, other replies by their type, so both kinds fit one
        // column.
        const std::string answer = reply->value("type", "") == "error" ? reply->value("reason", "")
                                                                       : reply->value("type", "");
        EXPECT_EQ(answer, c.answer) << c.what;
    }

    // Pages and the health counters: the HTTP status for each kind of client.
    struct PageCase {
        const char* what;
        std::string target;
        std::string source;
        Headers headers;
        int status;
    };
    const PageCase pageCases[] = {
        {"host page on this PC", "/host", "", {}, 200},
        {"by the public name",
         "/host",
         kProxy,
         {{"Host", "play.example.com"}, {"X-Forwarded-For", "198.51.100.7"}},
         200},
        {"rebinding", "/host", "", {{"Host", "rebind.evil.example:" + std::to_string(port_)}}, 403},
        {"no Host at all", "/host", "", {{"Host", ""}}, 403},
        {"foreign origin", "/", "", {{"Origin", "http://evil.example"}}, 403},
        {"malformed forwarded header", "/", kProxy, {{"X-Forwarded-For", "1.2.3"}}, 400},
        {"health on this PC", "/healthz", "", {}, 200},
        {"health from outside", "/healthz", kProxy, {{"X-Forwarded-For", "198.51.100.7"}}, 404},
        {"health, forged as this PC", "/healthz", kProxy, {{"X-Forwarded-For", "127.0.0.1"}}, 404},
        {"health, forged to a direct server",
         "/healthz",
         "127.0.0.3",
         {{"X-Forwarded-For", "198.51.100.7"}},
         200},
    };
    for (const PageCase& c : pageCases) {
        const HttpReply reply =
            HttpRequest(port_, http::verb::get, c.target, {c.headers, c.source});
        EXPECT_EQ(reply.status, c.status) << c.what;
    }

    // A client that is not the proxy forges the header: its own address shows, not the claim.
    Host host = CreateHost();
    Player forged{Open({"/ws", {{"X-Forwarded-For", "198.51.100.9"}}, "", "127.0.0.3"}), ""};
    forged.ws->Send({{"type", "join"}, {"token", host.token}, {"device", "Forger"}});
    Expect(*forged.ws, "join:waiting");
    EXPECT_EQ(Expect(*host.ws, "client:pending").value("ip", ""), "127.0.0.3");

    // What a player or page writes reaches the log only as printable text.
    const std::string hostile[] = {"\x1b]0;owned\x07", "line\r[INFO] fake",
                                   "\xc2\x9b"
                                   "2J",
                                   "\xe2\x80\xae"
                                   "evil",
                                   "\xe2\x81\xa6"
                                   "iso"};
    std::vector<Player> players;  // kept, so that the host hears of no one leaving
    for (const std::string& text : hostile) {
        auto stranger = Open();
        stranger->Send({{"type", text}});
        Player& player = players.emplace_back(Player{Open(), ""});
        player.ws->Send({{"type", "join"}, {"token", host.token}, {"device", text}});
        Expect(*player.ws, "join:waiting");
        Expect(*host.ws, "client:pending");
        WsTestClient page(static_cast<std::uint16_t>(port_),
                          {"/ws", {{"Origin", "http://x" + text + ".example"}}, "", ""});
        EXPECT_FALSE(page.connected());
    }
    // The last string ends in "iso", so once that shows in the log every earlier line has been
    // written.
    ASSERT_TRUE(WaitUntil([&] { return ServerLog().find("iso") != std::string::npos; }, 5s));
    const std::string log = ServerLog();
    // None of the raw bytes that were sent may appear in the log.
    for (const char* raw : {"\x1b", "\r", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << "a raw control sequence reached the log";
    }
}

TEST_F(SignalServerTest, SecretsComeFromPrivateFilesOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // 1 for a secret file that is not private, empty or missing, and 2 for a malformed option.
        int exitCode;  // 0: starts and serves
    };
    const Case cases[] = {
        {"private secret file", {"--host-secret", SecretFile(dir_, "ok", "s3cret")}, 0},
        {"readable by others", {"--host-secret", SecretFile(dir_, "open", "s3cret", 0644)}, 1},
        {"empty", {"--host-secret", SecretFile(dir_, "empty", "")}, 1},
        {"missing", {"--host-secret", (dir_.path() / "nothing").string()}, 1},
        {"relay secret readable by the group",
         {"--turn-secret", SecretFile(dir_, "turn", "t", 0640)},
         1},
        {"proxy that is not an address", {"--trust-proxy", "proxy.example"}, 2},
        {"the old form without an address", {"--trust-proxy"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BuiltProgram("skylark-signal"), "--port", "0", "--bind",
                                         "127.0.0.1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A server that is expected to start is judged by "listening" on its stdout within 10 s.
        if (c.exitCode == 0) {
            ChildProcess::Options options;
            options.stdoutPath = (dir_.path() / "secret-ok.log").string();
            ChildProcess server(argv, options);
            EXPECT_TRUE(WaitUntil(
                [&] {
                    std::ifstream in(options.stdoutPath);
                    return std::string(std::istreambuf_iterator<char>(in), {}).find("listening") !=
                           std::string::npos;
                },
                10s))
                << c.what;
            continue;
        }
        // A refusal must come with an explanation on stderr.
        const RunResult result = RunAndCapture(argv, 10s);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.errors;
        EXPECT_FALSE(result.errors.empty()) << c.what;
    }
}

// CPU time (user + system) of a process, from /proc.
std::chrono::milliseconds CpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may contain spaces, so parsing starts after the last ')'.
    // After the ") " the first field is field 3, and fields 14 and 15 are user and system time in
    // clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stoll(field);
        }
    }
    // Ticks become milliseconds through the clock rate, for example 250 ticks at 100 per second
    // give 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// Counts the entries of the process's fd folder, one for each open descriptor.
int OpenDescriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// Plain TCP connections to the server, held open.
std::vector<int> ConnectMany(int port, int count) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            continue;
        }
        sockets.push_back(fd);
    }
    return sockets;
}

TEST_F(SignalServerTest, RunningOutOfDescriptorsNeitherSpinsNorStopsTheServer) {
    // Started under a low open-files limit, the server keeps its connections below it: the
    // connections beyond are refused, and the ones it holds still work.
    StartServer({"--max-connections", "100000"}, {"prlimit", "--nofile=64:64"});
    ASSERT_TRUE(WaitUntil(
        [&] { return ServerLog().find("at most 32 connections at once") != std::string::npos; },
        10s))
        << ServerLog();
    {
        Host early = CreateHost();
        Player player = Join(early, "Still served");
        // 80 raw connections go past the cap. The pending player is still granted, and the server
        // never logs running out, since it stops accepting first.
        std::vector<int> flood = ConnectMany(port_, 80);
        EXPECT_EQ(Grant(early, player), 1);
        for (const int fd : flood) {
            close(fd);
        }
    }
    EXPECT_EQ(ServerLog().find("cannot accept connections"), std::string::npos);

    // A second server with no wrapper, whose limit is cut while it runs.
    StartServer({"--max-connections", "100000"});
    // Then the descriptors run out under it: the limit drops below what it already uses plus
    // a few, and many clients connect and stay.
    const pid_t live = server_.pid();
    // One reading for both: two could differ, and a soft limit above the hard one is refused.
    const auto few = static_cast<rlim_t>(OpenDescriptors(live) + 8);
    // Only 8 descriptors above what it already holds, so 60 connections exhaust the table.
    const rlimit tight{few, few};
    ASSERT_EQ(prlimit(live, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<int> held = ConnectMany(port_, 60);
    ASSERT_TRUE(WaitUntil(
        [&] { return ServerLog().find("cannot accept connections") != std::string::npos; }, 10s))
        << ServerLog();
    // While the table is full the loop waits between tries instead of spinning.
    const auto cpuBefore = CpuTime(live);
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);  // the window the CPU time is measured over
    const auto cpuUsed = CpuTime(live) - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    // Less than 5% of one CPU over the window: 1500 ms of wall time allow under 75 ms of CPU.
    EXPECT_LT(cpuUsed * 20, wall) << cpuUsed.count() << " ms of CPU while full";
    // One line for the whole episode.
    const std::string log = ServerLog();
    // The line was seen once already, so equal first and last positions mean it was logged exactly
    // once.
    EXPECT_EQ(log.find("cannot accept connections"), log.rfind("cannot accept connections"));

    // Once the clients go, the server answers again.
    for (const int fd : held) {
        close(fd);
    }
    // After the clients close, /healthz from this PC answers 200 within 20 s and a new session can
    // be created.
    EXPECT_TRUE(WaitUntil(
        [&] { return HttpRequest(port_, http::verb::get, "/healthz").status == 200; }, 20s));
    Host host = CreateHost();
    EXPECT_FALSE(host.token.empty());
}

}  // namespace
}  // namespace sk::test
