// Per-player relay logins against Debian's coturn: skylark-signal with --turn-secret hands each
// admitted player a login that a relay sharing the secret (use-auth-secret) accepts, and that
// it refuses when altered or minted from another secret. Runs inside a network namespace of
// its own with only loopback (scripts/in-netns, see tests.cmake).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "WsTestClient.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace sk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Given both to the relay as its static auth secret and, through a file, to the signal server, so
// logins the signal server mints verify at the relay.
constexpr const char* kRelaySecret = "relay-shared-secret";
// Passed as --turn-ttl; the test checks that the expiry in the username lies this many seconds
// ahead.
constexpr std::int64_t kTtlSeconds = 600;

// Reads a whole file, or yields an empty string when it cannot be opened; it is used to poll logs
// that may not exist yet.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The secret is written with a trailing newline and the file is made owner-only before its path is
// handed to the server.
std::string SecretFile(const TempDir& dir, const std::string& name, const std::string& secret) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path) << secret << "\n";
    chmod(path.c_str(), 0600);
    return path;
}

// Skips up to ten messages of other types. It returns nullopt when Receive yields nothing or when
// none of the ten matches.
std::optional<json> Next(WsTestClient& client, const std::string& type) {
    for (int i = 0; i < 10; ++i) {
        std::optional<json> message = client.Receive();
        if (!message || message->value("type", "") == type) {
            return message;
        }
    }
    return std::nullopt;
}

class SignalRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A free loopback port for the relay's listener. Relayed allocations use 42000-42999, and
        // loopback peers must be allowed because the network namespace has nothing but loopback.
        relayPort_ = FreeLoopbackPort();
        ChildProcess::Options options;
        options.stdoutPath = (dir_.path() / "turn.log").string();
        options.stderrPath = options.stdoutPath;
        relay_ =
            ChildProcess({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                          "--listening-port=" + std::to_string(relayPort_), "--min-port=42000",
                          "--max-port=42999", "--use-auth-secret",
                          std::string("--static-auth-secret=") + kRelaySecret, "--realm=skylark",
                          "--no-tls", "--no-dtls", "--allow-loopback-peers", "--no-cli",
                          "--log-file=stdout", "--simple-log"},
                         options);
        // Waits up to 15 s for the relay's startup line in its log, and prints the log when the
        // line never appears.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return ReadAll(options.stdoutPath).find("Total General servers") !=
                       std::string::npos;
            },
            15s))
            << ReadAll(options.stdoutPath);
    }

    // A login for one admitted player from a skylark-signal holding `secret`.
    json PlayerLogin(const std::string& secret) {
        // Each call runs a signal server of its own on a fresh port with the given secret. The
        // login it returns is checked against the relay alone, after this call returns.
        const int port = FreeLoopbackPort();
        ChildProcess::Options options;
        options.stdoutPath = (dir_.path() / "signal.log").string();
        options.stderrPath = (dir_.path() / "signal-errors.log").string();
        ChildProcess signal(
            {BuiltProgram("skylark-signal"), "--port", std::to_string(port), "--bind", "127.0.0.1",
             "--ice-server", "turn:127.0.0.1:" + std::to_string(relayPort_), "--turn-secret",
             SecretFile(dir_, "turn-secret", secret), "--turn-ttl", std::to_string(kTtlSeconds)},
            options);
        std::unique_ptr<WsTestClient> connection;
        // Retries with a new client on every try, since the server may not be listening yet. Each
        // try replaces the previous, unconnected client.
        EXPECT_TRUE(WaitUntil(
            [&] {
                connection = std::make_unique<WsTestClient>(static_cast<std::uint16_t>(port));
                return connection->connected();
            },
            10s));
        WsTestClient& host = *connection;
        host.Send({{"type", "host:create"}});
        const std::optional<json> created = Next(host, "host:created");
        if (!created) {
            ADD_FAILURE() << "no session: " << ReadAll(options.stdoutPath)
                          << ReadAll(options.stderrPath);
            return json::object();
        }
        WsTestClient player(static_cast<std::uint16_t>(port));
        // Joins with the token from host:created. The client id from join:waiting is what the host
        // grants and what the username must end with.
        player.Send({{"type", "join"}, {"token", created->value("token", "")}});
        const std::string clientId =
            Next(player, "join:waiting").value_or(json::object()).value("clientId", "");
        // Only a granted player receives ICE servers, so the test has to walk the whole join, wait
        // and grant exchange before a login exists.
        host.Send({{"type", "host:grant"}, {"clientId", clientId}});
        const std::optional<json> granted = Next(player, "join:granted");
        if (!granted) {
            ADD_FAILURE() << "not granted";
            return json::object();
        }
        // The first ICE server entry carries the relay login. The client id is added so the test
        // can compare it with the username's suffix.
        json login = granted->at("iceServers").at(0);
        login["clientId"] = clientId;
        return login;
    }

    // Whether coturn lets `user` allocate a relay with `password`.
    bool RelayAccepts(const std::string& user, const std::string& password) {
        // turnutils_uclient tries one allocation with the user and password given by -u and -w.
        // Exit code 0 is taken to mean the relay accepted the login.
        const RunResult result =
            RunAndCapture({"turnutils_uclient", "-p", std::to_string(relayPort_), "-u", user, "-w",
                           password, "-n", "1", "-m", "1", "-y", "-c", "127.0.0.1"},
                          20s);
        return result.exitCode == 0;
    }

    TempDir dir_;
    ChildProcess relay_;
    int relayPort_ = 0;
};

TEST_F(SignalRelayTest, EachPlayersLoginIsAcceptedByTheRelayUntilAltered) {
    // now is read before the login is minted, so the expiry can only be later. The bounds allow 5
    // s of slack below and 30 s above for startup, for example now = 1000 and ttl 600 accept an
    // expiry from 1595 to 1630.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json login = PlayerLogin(kRelaySecret);
    const std::string user = login.value("username", "");
    const std::string password = login.value("credential", "");
    ASSERT_FALSE(password.empty()) << login.dump();
    // "<expiry>:<client id>", expiring after the configured time.
    const auto colon = user.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(user.substr(colon + 1), login.value("clientId", ""));
    // The part before the colon is the expiry in seconds since the epoch, the same unit as now.
    const std::int64_t expiry = std::stoll(user.substr(0, colon));
    EXPECT_GE(expiry, now + kTtlSeconds - 5);
    EXPECT_LE(expiry, now + kTtlSeconds + 30);

    // A server holding a different secret mints a well-formed login that the relay must still
    // refuse.
    const json foreign = PlayerLogin("another-secret");
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        bool accepted;
    };
    // Every altered case keeps the original credential, so only a relay that recomputes it from
    // the username refuses them. The "longer life" case moves the expiry an hour later and keeps
    // ":clientId", because substr(colon) includes the colon. The "another player's name" case
    // keeps the expiry and the colon and swaps the id.
    const Case cases[] = {
        {"the player's login", user, password, true},
        {"altered password", user, "A" + password.substr(1), false},
        {"longer life claimed", std::to_string(expiry + 3600) + user.substr(colon), password,
         false},
        {"another player's name", user.substr(0, colon + 1) + "someone", password, false},
        {"minted from another secret", foreign.value("username", ""),
         foreign.value("credential", ""), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RelayAccepts(c.user, c.password), c.accepted) << c.what;
    }
}

}  // namespace
}  // namespace sk::test
