// Load on skylark-signal: several host sessions at once, each seating four players again and
// again, relaying a description and candidates both ways, then the players leave. Prints the
// messages delivered per second and the server's peak memory, next to a bare WebSocket echo
// server (same transport, no signaling rules) driven by the same number of clients and
// messages in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "WsTestClient.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

namespace {

using nlohmann::json;
using sk::test::WsTestClient;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// These eight sessions run concurrently, each on its own thread.
constexpr int kSessions = 8;
constexpr int kRounds = 6;
constexpr int kPlayersPerRound = 4;
// The candidates each player and the host send in every round. This also fixes the host's expected
// 4 * (1 + 12) = 52 incoming relays.
constexpr int kCandidatesEachWay = 12;
constexpr auto kReceiveTimeout = 5s;

// Polled by main to detect when the server has started listening.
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

// Lines in the file look like "VmRSS: 1234 kB". stol skips the spaces after the colon and stops at
// the unit.
long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix test includes the colon, so a field name never matches a longer name that
        // starts with it.
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    // Returned when the file cannot be read or has no such field.
    return -1;
}

// Counts the messages that reached their receiver; a missing one fails the run.
struct Tally {
    std::atomic<long> delivered{0};
    std::atomic<bool> failed{false};

    // The next message, of `type` (or of `orType`: messages of several senders interleave).
    json Expect(WsTestClient& client, const char* type, const char* orType = nullptr) {
        // An empty optional, which is a timeout, is reported as "nothing".
        std::optional<json> message = client.Receive(kReceiveTimeout);
        const std::string got = message ? message->value("type", "") : "nothing";
        if (got != type && (orType == nullptr || got != orType)) {
            // exchange makes sure only the first failure is printed, even with several threads
            // failing at once.
            if (!failed.exchange(true)) {
                std::fprintf(stderr, "expected %s, got %s\n", type, got.c_str());
            }
            // The empty object makes the caller's value() lookups fall back to their defaults.
            return json::object();
        }
        // Each message that arrives as expected counts once, on the receiving side.
        ++delivered;
        return *message;
    }
};

// One host session: rounds of four players joining, negotiating and leaving.
void DriveSession(int port, Tally& tally) {
    WsTestClient host(static_cast<std::uint16_t>(port));
    host.Send({{"type", "host:create"}, {"source", "native"}});
    const std::string token = tally.Expect(host, "host:created").value("token", "");
    const json candidate = {{"candidate", "candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host"},
                            {"sdpMid", "video"}};
    const std::string sdp(3000, 'v');  // about the size of a real offer
    // Once any session fails, every session stops starting new rounds.
    for (int round = 0; round < kRounds && !tally.failed; ++round) {
        std::vector<std::unique_ptr<WsTestClient>> players;
        std::vector<std::string> ids;
        // Players join one at a time. Each join takes four deliveries: join:waiting,
        // client:pending, join:granted and client:assigned.
        for (int i = 0; i < kPlayersPerRound; ++i) {
            players.push_back(std::make_unique<WsTestClient>(static_cast<std::uint16_t>(port)));
            players.back()->Send({{"type", "join"}, {"token", token}, {"device", "Bench"}});
            ids.push_back(tally.Expect(*players.back(), "join:waiting").value("clientId", ""));
            tally.Expect(host, "client:pending");
            host.Send({{"type", "host:grant"}, {"clientId", ids.back()}});
            tally.Expect(*players.back(), "join:granted");
            tally.Expect(host, "client:assigned");
        }
        // The host sends all offers and candidates before any player reads, so the server has to
        // buffer or relay them while the players are idle.
        for (int i = 0; i < kPlayersPerRound; ++i) {
            host.Send({{"type", "sdp"},
                       {"clientId", ids[i]},
                       {"sdp", {{"type", "offer"}, {"sdp", sdp}}}});
            for (int c = 0; c < kCandidatesEachWay; ++c) {
                host.Send({{"type", "ice"}, {"clientId", ids[i]}, {"candidate", candidate}});
            }
        }
        for (int i = 0; i < kPlayersPerRound; ++i) {
            // The player expects the offer before its twelve candidates, which relies on the
            // server relaying in the host's send order.
            tally.Expect(*players[i], "sdp");
            players[i]->Send({{"type", "sdp"}, {"sdp", {{"type", "answer"}, {"sdp", sdp}}}});
            for (int c = 0; c < kCandidatesEachWay; ++c) {
                tally.Expect(*players[i], "ice");
                players[i]->Send({{"type", "ice"}, {"candidate", candidate}});
            }
        }
        // The four players' answers and candidates reach the host interleaved, so either type is
        // accepted for all 52.
        for (int i = 0; i < kPlayersPerRound * (1 + kCandidatesEachWay); ++i) {
            tally.Expect(host, "sdp", "ice");
        }
        // Closing a player should make the server announce client:left to the host, once per
        // player.
        for (auto& player : players) {
            player->Close();
            tally.Expect(host, "client:left");
        }
    }
}

// The reference: a bare WebSocket echo server on the same transport and threading model.
class EchoServer {
  public:
    explicit EchoServer(int port)
        : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}) {
        Accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~EchoServer() {
        // stop() makes run() return even though an accept is still pending, so the join does not
        // block.
        ioc_.stop();
        thread_.join();
    }

  private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
        void Start() {
            // Each handler holds a shared_ptr to the session, which keeps it alive. When an error
            // stops the chain, the last reference goes and the session is freed.
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec)
                    self->Read();
            });
        }
        void Read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                // Echoes are sent as text frames.
                self->ws.text(true);
                self->ws.async_write(self->buffer.data(),
                                     [self](beast::error_code ec2, std::size_t) {
                                         // The buffer is emptied after each write, so the next
                                         // read does not append to the previous message.
                                         self->buffer.consume(self->buffer.size());
                                         if (!ec2)
                                             self->Read();
                                     });
            });
        }
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
    };

    void Accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec)
                std::make_shared<Session>(std::move(socket))->Start();
            // Another accept is started even after an error.
            Accept();
        });
    }

    // A concurrency hint of 1 matches the single thread that runs this context.
    net::io_context ioc_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The same connections and messages as one signaling session (a lasting host connection, four
// new players per round), bounced off the echo server.
void DriveEcho(int port, long messagesPerRound, Tally& tally) {
    WsTestClient host(static_cast<std::uint16_t>(port));
    const json message = {{"type", "ice"},
                          {"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "video"}}}};
    for (int round = 0; round < kRounds && !tally.failed; ++round) {
        std::vector<std::unique_ptr<WsTestClient>> clients;
        for (int i = 0; i < kPlayersPerRound; ++i) {
            clients.push_back(std::make_unique<WsTestClient>(static_cast<std::uint16_t>(port)));
        }
        // Every send is followed by waiting for its echo, so each message counts as one delivery,
        // just as one relayed signaling message does.
        for (long sent = 0; sent < messagesPerRound && !tally.failed; ++sent) {
            // Even-numbered messages come from the host and odd ones from the players in turn. For
            // example, sends 1, 3, 5 and 7 go to players 0, 1, 2 and 3.
            WsTestClient& client =
                sent % 2 == 0 ? host
                              : *clients[static_cast<std::size_t>(sent / 2) % clients.size()];
            client.Send(message);
            tally.Expect(client, "ice");
        }
        for (auto& client : clients) {
            client->Close();
        }
    }
}

// CPU seconds a process has used (user + system).
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so parsing starts two characters past
    // the last ')', at the state field.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Skips eleven fields, so the next two read are utime and stime. These are in clock ticks,
    // which is why they are divided by _SC_CLK_TCK.
    for (int i = 0; i < 11; ++i)
        fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <typename Work>
double TimeSeconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // Wall-clock time, not CPU time. The rates below are messages per elapsed second.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const int port = sk::test::FreeLoopbackPort();
    sk::test::ChildProcess::Options options;
    options.stdoutPath = "/dev/null";
    sk::test::ChildProcess server(
        {sk::test::BuiltProgram("skylark-signal"), "--port", std::to_string(port), "--bind",
         "127.0.0.1", "--ice-server", "none", "--rate", "100000"},
        options);
    if (!sk::test::WaitUntil([&] { return CanConnect(port); }, 10s)) {
        std::fprintf(stderr, "skylark-signal did not start\n");
        return 1;
    }
    // Measured before any client connects, as the baseline for the peak figure.
    const long idleKb = StatusKilobytes(server.pid(), "VmRSS");

    Tally signal;
    const double signalSeconds = TimeSeconds([&] {
        std::vector<std::thread> sessions;
        for (int s = 0; s < kSessions; ++s) {
            // std::ref makes all threads share one Tally, which only holds atomics.
            sessions.emplace_back(DriveSession, port, std::ref(signal));
        }
        for (auto& session : sessions)
            session.join();
    });
    // Both figures are read before Stop, while the server's /proc entry still exists.
    const long peakKb = StatusKilobytes(server.pid(), "VmHWM");
    const double serverCpu = CpuSeconds(server.pid());
    server.Stop();

    // The average deliveries per session round. For example, 8 sessions * (6 rounds * 124 + 1
    // host:created) = 5960 gives 5960 / 8 / 6 = 124, because integer division drops the one-time
    // creation message.
    const long perRound = signal.delivered / kSessions / kRounds;
    const int echoPort = sk::test::FreeLoopbackPort();
    Tally echo;
    double echoSeconds = 0;
    {
        // Scoped so the echo server is stopped before the results are printed.
        EchoServer reference(echoPort);
        echoSeconds = TimeSeconds([&] {
            std::vector<std::thread> drivers;
            for (int s = 0; s < kSessions; ++s) {
                drivers.emplace_back(DriveEcho, echoPort, perRound, std::ref(echo));
            }
            for (auto& driver : drivers)
                driver.join();
        });
    }
    // Checked after both runs, so a failure in either one gives exit status 1 and no figures.
    if (signal.failed || echo.failed) {
        std::fprintf(stderr, "signal load bench: messages went missing\n");
        return 1;
    }
    const double signalRate = static_cast<double>(signal.delivered) / signalSeconds;
    const double echoRate = static_cast<double>(echo.delivered) / echoSeconds;
    std::printf(
        "skylark-signal load: %d sessions x %d rounds x %d players, %d candidates each way\n",
        kSessions, kRounds, kPlayersPerRound, kCandidatesEachWay);
    std::printf("  signaling: %ld messages delivered in %.2f s = %.0f messages/s\n",
                signal.delivered.load(), signalSeconds, signalRate);
    std::printf(
        "  reference (bare WebSocket echo, same clients): %ld messages in %.2f s = %.0f "
        "messages/s\n",
        echo.delivered.load(), echoSeconds, echoRate);
    std::printf("  ratio signaling / echo: %.2f\n", signalRate / echoRate);
    std::printf("  server CPU: %.2f s, %.1f us per message delivered\n", serverCpu,
                1e6 * serverCpu / static_cast<double>(signal.delivered));
    std::printf("  server memory: %ld KiB idle, %ld KiB peak (VmHWM)\n", idleKb, peakKb);
    return 0;
}
