// Cost of one gamepad message from its bytes to the bus's acknowledgement (one player alone, and
// four players sending at once, each on its own seat), and the messages per second four players
// can push, against a real skylark-bus (recording to /dev/null). The reference is a bare report
// request on the same socket, measured in the same run.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "input/BusProtocol.h"
#include "input/InputHandler.h"
#include "input/ViGEmHub.h"
#include "input/linux/SocketBusTransport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
// Samples per latency series; with four players each thread takes 20000 / 4 = 5000 of them.
constexpr int kSamples = 20000;
constexpr auto kThroughputTime = std::chrono::seconds(2);

struct Percentiles {
    double median;
    double p99;
};

// Sorts the caller's vector in place; with 20000 samples the median is element 10000 and p99 is
// element 20000 * 99 / 100 = 19800.
Percentiles Summarise(std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// Each sequence gives a distinct message: buttons keep the low 15 bits (0x8001 becomes 0x0001),
// and the stick takes the same 16 bits as a signed value, so 40000 becomes -25536.
std::array<std::uint8_t, 16> Message(std::uint16_t sequence) {
    sk::InputMessage message;
    message.magic = sk::kInputMagic;
    message.version = sk::kInputVersion;
    message.sequence = sequence;
    message.buttons = static_cast<std::uint16_t>(sequence & 0x7FFF);
    message.leftStickX = static_cast<std::int16_t>(sequence);
    std::array<std::uint8_t, 16> bytes{};
    sk::EncodeInput(message, bytes.data());
    return bytes;
}

template <typename Step>
std::vector<double> Time(Step step) {
    std::vector<double> micros;
    micros.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const auto start = Clock::now();
        step(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

// Runs `body(peer)` on one thread per seat 1 to `players`, each with a player record of its own
// (past the first-message log line), and `meanwhile` on the calling thread before joining them.
template <typename Body, typename Meanwhile>
void OnEverySeat(int players, Body body, Meanwhile meanwhile) {
    std::vector<std::thread> threads;
    for (int seat = 1; seat <= players; ++seat) {
        // body is captured by reference; that is sound because every thread is joined before
        // OnEverySeat returns. seat is copied per thread.
        threads.emplace_back([&body, seat] {
            sk::PeerInput peer;
            peer.seat = seat;
            peer.acceptedMessages = 1;
            body(peer);
        });
    }
    // Runs while the seat threads work; Throughput uses it to set the length of the run.
    meanwhile();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Per-message latency while `players` threads send at once, each on its own seat: every thread
// times kSamples / players messages and the samples are pooled.
std::vector<double> ConcurrentLatency(sk::ViGEmHub& hub, int players) {
    // One vector per seat, indexed seat - 1, so no two threads write the same vector and no lock
    // is needed.
    std::vector<std::vector<double>> perPlayer(static_cast<std::size_t>(players));
    std::atomic<int> ready{0};
    OnEverySeat(
        players,
        [&](sk::PeerInput& peer) {
            std::vector<double>& micros = perPlayer[static_cast<std::size_t>(peer.seat - 1)];
            micros.reserve(static_cast<std::size_t>(kSamples / players));
            // Start together so that the players really overlap.
            ready.fetch_add(1);
            // A spin barrier: every thread counts itself in, then yields until all players have
            // arrived.
            while (ready.load() < players) {
                std::this_thread::yield();
            }
            // Integer division: with three players each would send 6666 messages, and 19998
            // samples would be pooled.
            for (int i = 0; i < kSamples / players; ++i) {
                const auto bytes = Message(static_cast<std::uint16_t>(i));
                const auto start = Clock::now();
                sk::HandleInputMessage(peer, hub, bytes.data(), bytes.size());
                micros.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        },
        [] {});
    std::vector<double> pooled;
    for (const std::vector<double>& micros : perPlayer) {
        pooled.insert(pooled.end(), micros.begin(), micros.end());
    }
    return pooled;
}

// Messages per second that `players` threads get through, each on its own seat.
double Throughput(sk::ViGEmHub& hub, int players) {
    // The stop flag is relaxed, so threads may send a few messages after it is set; each adds its
    // count to total only once its loop ends.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0};
    OnEverySeat(
        players,
        [&](sk::PeerInput& peer) {
            std::uint64_t count = 0;
            // The 16-bit sequence wraps from 65535 back to 0 on a long run.
            for (std::uint16_t sequence = 0; !stop.load(std::memory_order_relaxed); ++sequence) {
                const auto bytes = Message(sequence);
                sk::HandleInputMessage(peer, hub, bytes.data(), bytes.size());
                ++count;
            }
            total += count;
        },
        [&] {
            std::this_thread::sleep_for(kThroughputTime);
            stop = true;
        });
    // The rate divides by the nominal two seconds, so 400000 messages give 200000 msg/s, including
    // any sent after the sleep ended.
    return static_cast<double>(total.load()) /
           std::chrono::duration<double>(kThroughputTime).count();
}

}  // namespace

int main() {
    sk::test::TempDir dir;
    const std::string socketPath = (dir.path() / "bus.sock").string();
    sk::test::ChildProcess::Options options;
    // Both the bus's standard output and its recording go to /dev/null, so neither writes anything
    // lasting.
    options.stdoutPath = "/dev/null";
    sk::test::ChildProcess bus(
        {sk::test::BuiltProgram("skylark-bus"), "--socket", socketPath, "--record", "/dev/null"},
        options);
    // The socket file appearing is taken as the sign that the bus listens; after 10 seconds
    // without it the bench stops.
    if (!sk::test::WaitUntil([&] { return std::filesystem::exists(socketPath); },
                             std::chrono::seconds(10))) {
        std::fprintf(stderr, "input bench: skylark-bus did not start\n");
        return 1;
    }
    // One transport serves both the reference connection and the hub.
    auto transport = std::make_shared<sk::SocketBusTransport>(socketPath);

    // Reference: one bare report request and its acknowledgement, on a connection of its own.
    std::uint32_t openError = 0;
    std::unique_ptr<sk::IBusDevice> device = transport->Open(socketPath, openError);
    std::array<std::uint8_t, sk::bus::kMaxInputRecord> record{};
    constexpr std::uint32_t kReferenceSerial = 1000;  // clear of the hub's serials 1 to 4
    const std::size_t plugSize =
        sk::bus::WritePlugin({kReferenceSerial, sk::bus::kTargetTypeXbox360,
                              sk::bus::kXbox360VendorId, sk::bus::kXbox360ProductId},
                             record);
    // A null device or a nonzero reply to the plug request ends the benchmark before any timing.
    if (!device ||
        device->Request(sk::bus::kPluginTarget, std::span(record.data(), plugSize), {}) != 0) {
        std::fprintf(stderr, "input bench: cannot plug the reference controller\n");
        return 1;
    }
    // Each sample rewrites the same record with buttons set to i (kept to 16 bits) and sends it;
    // replies are not examined.
    std::vector<double> bare = Time([&](int i) {
        const std::size_t size = sk::bus::WriteReport(
            {kReferenceSerial, sk::XUSB_REPORT{static_cast<std::uint16_t>(i), 0, 0, 0, 0, 0, 0}},
            record);
        device->Request(sk::bus::kSubmitReport, std::span(record.data(), size), {});
    });
    // The reference connection is given up before the hub connects and plugs its seats.
    device.reset();

    sk::ViGEmHub hub(transport);
    if (!hub.Connect() || !hub.Plug(sk::ViGEmHub::kSeatCount)) {
        std::fprintf(stderr, "input bench: the hub could not plug four controllers\n");
        return 1;
    }
    sk::PeerInput peer;
    peer.seat = 1;
    peer.acceptedMessages = 1;
    // The single-player series on seat 1, run before the four-player one so the two never overlap.
    std::vector<double> full = Time([&](int i) {
        const auto bytes = Message(static_cast<std::uint16_t>(i));
        sk::HandleInputMessage(peer, hub, bytes.data(), bytes.size());
    });
    std::vector<double> four = ConcurrentLatency(hub, sk::ViGEmHub::kSeatCount);
    sk::InputSequence sequence;
    // Decoding alone, with no bus request; one InputSequence is kept across all calls, and
    // volatile keeps the result from being optimised away.
    std::vector<double> decodeOnly = Time([&](int i) {
        const auto bytes = Message(static_cast<std::uint16_t>(i));
        volatile bool accepted = sk::DecodeInput(sequence, bytes.data(), bytes.size()).has_value();
        (void)accepted;
    });

    const Percentiles bareStats = Summarise(bare);
    const Percentiles fullStats = Summarise(full);
    const Percentiles fourStats = Summarise(four);
    const Percentiles decodeStats = Summarise(decodeOnly);
    // Throughput runs after all latency series, so its load does not skew them; the controllers
    // are unplugged before printing.
    const double oneRate = Throughput(hub, 1);
    const double fourRate = Throughput(hub, sk::ViGEmHub::kSeatCount);
    hub.UnplugAll();

    std::printf("input: per message, bytes to bus acknowledgement (%d samples)\n", kSamples);
    std::printf("  full path        median %7.2f us   p99 %7.2f us\n", fullStats.median,
                fullStats.p99);
    std::printf("  four players     median %7.2f us   p99 %7.2f us   (all sending at once)\n",
                fourStats.median, fourStats.p99);
    std::printf("  bare bus request median %7.2f us   p99 %7.2f us   (reference)\n",
                bareStats.median, bareStats.p99);
    std::printf("  decode + map     median %7.3f us   p99 %7.3f us\n", decodeStats.median,
                decodeStats.p99);
    std::printf("  full / reference median x%.2f   p99 x%.2f\n",
                fullStats.median / bareStats.median, fullStats.p99 / bareStats.p99);
    std::printf("input: sustained messages per second\n");
    std::printf("  one player   %10.0f msg/s\n", oneRate);
    // For example 600000 messages per second from four players against 200000 from one prints
    // x3.00.
    std::printf(
        "  four players %10.0f msg/s   (x%.2f of one player; a browser sends ~250/s each)\n",
        fourRate, fourRate / oneRate);
    return 0;
}
