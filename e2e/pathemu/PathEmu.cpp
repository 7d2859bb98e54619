// sk-pathemu: a user-space path emulator for the network lab. It runs in a middle namespace
// holding one end of two veth pairs (one towards the host, one towards the player) and forwards
// every frame between them through a PathDirection per direction: one-way delay, jitter (with or
// without reordering), a rate limit with a drop-tail queue sized in time, random and bursty
// (Gilbert–Elliott) loss. This kernel has no netem; see e2e/lib/pathemu.js for the topology.
//
//   sk-pathemu --host-dev IF --player-dev IF [--up PROFILE] [--down PROFILE]
//              [--schedule LIST] [--seed N] [--max-frames N]
//
// "up" is the host's uplink (frames from the host towards the player), "down" the other way.
// PROFILE is "delay=20ms,jitter=5ms,rate=8mbit,queue=300ms,loss=1%,ge-p=1%,ge-r=30%,...".
// LIST is "10:rate=5mbit,25:up.rate=20mbit" (seconds since start). Standard input takes
// commands, one a line: "[up|down] key=value,..." (answered "pathemu: applied ..." on stdout)
// and "stats". Prints "pathemu: ready" once forwarding, and the counters on SIGTERM/SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "LinkProfile.h"
#include "PacketSocket.h"
#include "PathDirection.h"
#include "PathSchedule.h"
#include "UniqueFd.h"

namespace {

using sk::PathTime;

constexpr std::size_t kDefaultMaxFrames = 20000;  // per direction, about 30 MB of full frames
constexpr std::size_t kMaxFramesLimit = 1000000;
// Frames read from one interface per wake-up, so that one busy side cannot starve the other
// side's deliveries.
constexpr int kReceiveBatch = 64;
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::uint64_t kDownSeedOffset = 0x9e3779b97f4a7c15ULL;

struct Options {
    std::string hostDev;
    std::string playerDev;
    sk::LinkProfile up;
    sk::LinkProfile down;
    std::vector<sk::PathChange> schedule;
    std::uint64_t seed = 1;
    std::size_t maxFrames = kDefaultMaxFrames;
};

constexpr const char* kUsage =
    "usage: sk-pathemu --host-dev IF --player-dev IF [--up PROFILE] [--down PROFILE]\n"
    "                  [--schedule LIST] [--seed N] [--max-frames N]\n"
    "  PROFILE: delay=20ms,jitter=5ms,reorder=off,rate=8mbit,queue=300ms,loss=1%,\n"
    "           ge-p=1%,ge-r=30%,ge-good=0%,ge-bad=50%\n"
    "  LIST:    10:rate=5mbit,25:up.rate=20mbit,delay=40ms (seconds since start)\n";

template <typename Number>
bool parseWhole(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a value";
            return false;
        }
        const std::string_view value = argv[i + 1];
        if (name == "--host-dev") {
            options.hostDev = value;
        } else if (name == "--player-dev") {
            options.playerDev = value;
        } else if (name == "--up" || name == "--down") {
            if (!sk::applyLinkProfile(value, name == "--up" ? options.up : options.down, error)) {
                error = std::string(name) + ": " + error;
                return false;
            }
        } else if (name == "--schedule") {
            auto schedule = sk::parsePathSchedule(value, error);
            if (!schedule) {
                return false;
            }
            options.schedule = std::move(*schedule);
        } else if (name == "--seed") {
            if (!parseWhole(value, options.seed)) {
                error = "--seed needs a whole number, not \"" + std::string(value) + "\"";
                return false;
            }
        } else if (name == "--max-frames") {
            if (!parseWhole(value, options.maxFrames) || options.maxFrames == 0 ||
                options.maxFrames > kMaxFramesLimit) {
                error = "--max-frames needs a number from 1 to " + std::to_string(kMaxFramesLimit);
                return false;
            }
        } else {
            error = "unknown option \"" + std::string(name) + "\"";
            return false;
        }
    }
    if (options.hostDev.empty() || options.playerDev.empty()) {
        error = "--host-dev and --player-dev are required";
        return false;
    }
    if (options.hostDev == options.playerDev) {
        error = "--host-dev and --player-dev must differ";
        return false;
    }
    return true;
}

// The forwarder: two sockets, two directions, the schedule and the command input. Single
// threaded: one loop owns everything.
class Emulator {
  public:
    Emulator(Options options, sk::PacketSocket host, sk::PacketSocket player, sk::UniqueFd signals)
        : options_(std::move(options)),
          host_(std::move(host)),
          player_(std::move(player)),
          signals_(std::move(signals)),
          up_(options_.up, options_.seed, options_.maxFrames),
          down_(options_.down, options_.seed + kDownSeedOffset, options_.maxFrames) {}

    void run() {
        start_ = std::chrono::steady_clock::now();
        std::printf("pathemu: ready\n");
        std::fflush(stdout);
        for (;;) {
            const PathTime now = elapsed();
            applySchedule(now);
            deliver(up_, player_, upSendFailed_, now);
            deliver(down_, host_, downSendFailed_, now);
            if (!wait(elapsed())) {
                break;
            }
        }
        printCounters();
    }

  private:
    PathTime elapsed() const {
        return std::chrono::duration_cast<PathTime>(std::chrono::steady_clock::now() - start_);
    }

    void applySchedule(PathTime now) {
        while (nextChange_ < options_.schedule.size() && options_.schedule[nextChange_].at <= now) {
            apply(options_.schedule[nextChange_]);
            ++nextChange_;
        }
    }

    // The change was validated when it was parsed, so applying it cannot fail here.
    void apply(const sk::PathChange& change) {
        std::string error;
        for (auto* direction : {&up_, &down_}) {
            const bool chosen = change.side == sk::PathSide::Both ||
                                (change.side == sk::PathSide::Up) == (direction == &up_);
            sk::LinkProfile profile = direction->profile();
            if (chosen && sk::applyLinkProfile(change.profile, profile, error)) {
                direction->setProfile(profile);
            }
        }
    }

    static void deliver(sk::PathDirection& direction, sk::PacketSocket& out,
                        std::uint64_t& sendFailed, PathTime now) {
        while (auto frame = direction.popDue(now)) {
            if (!out.send(*frame)) {
                ++sendFailed;
            }
        }
    }

    // Sleeps until a frame arrives or one is due; false when told to stop.
    bool wait(PathTime now) {
        std::optional<PathTime> wake = up_.nextEvent();
        for (auto event : {down_.nextEvent(), nextChange_ < options_.schedule.size()
                                                  ? std::optional(options_.schedule[nextChange_].at)
                                                  : std::nullopt}) {
            if (event && (!wake || *event < *wake)) {
                wake = event;
            }
        }
        timespec timeout{};
        if (wake) {
            const auto left = std::max(PathTime(0), *wake - now);
            timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        }
        std::array<pollfd, 4> fds{{{host_.fd(), POLLIN, 0},
                                   {player_.fd(), POLLIN, 0},
                                   {signals_.get(), POLLIN, 0},
                                   {commandsOpen_ ? STDIN_FILENO : -1, POLLIN, 0}}};
        if (::ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, nullptr) < 0) {
            return errno == EINTR;
        }
        if (fds[2].revents != 0) {
            return false;
        }
        if (fds[0].revents != 0) {
            receive(host_, up_);
        }
        if (fds[1].revents != 0) {
            receive(player_, down_);
        }
        if (fds[3].revents != 0) {
            readCommands();
        }
        return true;
    }

    void receive(sk::PacketSocket& in, sk::PathDirection& direction) {
        for (int i = 0; i < kReceiveBatch; ++i) {
            auto frame = in.receive();
            if (!frame) {
                return;
            }
            direction.push(std::move(*frame), elapsed());
        }
    }

    void readCommands() {
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            commandsOpen_ = false;  // end of input: keep forwarding, stop reading
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            command(line);
        }
        if (pending_.size() > kMaxCommandBytes) {
            std::fprintf(stderr, "pathemu: command longer than %zu bytes ignored\n",
                         kMaxCommandBytes);
            pending_.clear();
        }
    }

    void command(const std::string& line) {
        if (line == "stats") {
            printCounters();
            return;
        }
        std::string error;
        const auto change = sk::parsePathCommand(line, error);
        if (!change) {
            std::fprintf(stderr, "pathemu: bad command: %s\n", error.c_str());
            return;
        }
        apply(*change);
        std::printf("pathemu: applied %s\n", line.c_str());
        std::fflush(stdout);
    }

    void printCounters() const {
        for (const auto& [name, direction, failed] :
             {std::tuple{"up", &up_, upSendFailed_}, std::tuple{"down", &down_, downSendFailed_}}) {
            const auto& c = direction->counters();
            std::printf(
                "pathemu: %s forwarded %llu, dropped by queue %llu, dropped by loss %llu, "
                "send failed %llu\n",
                name, static_cast<unsigned long long>(c.forwarded),
                static_cast<unsigned long long>(c.droppedByQueue),
                static_cast<unsigned long long>(c.droppedByLoss),
                static_cast<unsigned long long>(failed));
        }
        std::fflush(stdout);
    }

    Options options_;
    sk::PacketSocket host_;
    sk::PacketSocket player_;
    sk::UniqueFd signals_;
    sk::PathDirection up_;
    sk::PathDirection down_;
    std::chrono::steady_clock::time_point start_;
    std::size_t nextChange_ = 0;
    bool commandsOpen_ = true;
    std::string pending_;
    std::uint64_t upSendFailed_ = 0;
    std::uint64_t downSendFailed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "sk-pathemu: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // SIGTERM and SIGINT arrive through a descriptor the loop polls, so a stop never lands in
    // the middle of a step and the counters are printed on the way out.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    sk::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.valid()) {
        std::perror("sk-pathemu: signalfd");
        return 1;
    }
    auto host = sk::PacketSocket::open(options.hostDev, error);
    auto player = host ? sk::PacketSocket::open(options.playerDev, error) : std::nullopt;
    if (!player) {
        std::fprintf(stderr, "sk-pathemu: %s\n", error.c_str());
        return 1;
    }
    Emulator emulator(std::move(options), std::move(*host), std::move(*player), std::move(signals));
    emulator.run();
    return 0;
}
