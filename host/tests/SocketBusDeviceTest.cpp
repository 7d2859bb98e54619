// The socket device with several requests in flight on one connection, against a scripted bus on
// the other end of a socket pair: replies matched to requests in order, replies that do not fit,
// callers that gave up, and a connection that drops mid-request. Built under ThreadSanitizer
// too.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/BusProtocol.h"
#include "input/linux/SocketBusDevice.h"

namespace sk {
namespace {

// Far longer than any request takes: only a broken device makes a test wait this long.
constexpr int kPatienceMs = 10000;

// The bus's end of the pair, driven by the test.
class ScriptedBus {
  public:
    explicit ScriptedBus(int fd) : fd_(fd) {}
    ~ScriptedBus() { Close(); }
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;

    // The next request, or nothing when none comes within `waitMs` (or the device hung up).
    std::optional<bus::RequestPacket> Read(int waitMs = kPatienceMs) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, waitMs) != 1) {
            return std::nullopt;
        }
        std::array<std::uint8_t, bus::kMaxRequestPacket> packet{};
        const ssize_t received = recv(fd_, packet.data(), packet.size(), 0);
        if (received <= 0) {
            return std::nullopt;
        }
        return bus::ParseRequestPacket(
            std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(received)));
    }

    // A successful user-index reply naming `value`.
    bool AnswerUserIndex(std::uint32_t value) {
        std::array<std::uint8_t, bus::kMaxReplyPacket> reply{};
        bus::WriteU32(reply.data(), bus::kErrorSuccess);
        std::array<std::uint8_t, bus::kMaxInputRecord> record{};
        bus::WriteUserIndex(value, value, record);
        std::copy_n(record.begin(), bus::kGetUserIndexSize, reply.begin() + bus::kReplyHeaderSize);
        return SendRaw(reply);
    }

    // A reply without an output record.
    bool Answer(std::uint32_t error) {
        std::array<std::uint8_t, bus::kReplyHeaderSize> reply{};
        bus::WriteU32(reply.data(), error);
        return SendRaw(reply);
    }

    // False when the device's end no longer takes anything.
    bool SendRaw(std::span<const std::uint8_t> bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Whether the device has closed its end.
    bool DeviceHungUp() {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, kPatienceMs) != 1) {
            return false;
        }
        std::array<std::uint8_t, bus::kMaxRequestPacket> packet{};
        return recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT) == 0;
    }

    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

struct Pair {
    std::unique_ptr<SocketBusDevice> device;
    std::unique_ptr<ScriptedBus> bus;
};

Pair MakePair(std::chrono::milliseconds replyTimeout = SocketBusDevice::kReplyTimeout) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_unique<SocketBusDevice>(fds[0], replyTimeout),
            std::make_unique<ScriptedBus>(fds[1])};
}

std::uint32_t AskUserIndex(IBusDevice& device, std::uint32_t serial, std::uint32_t& answer) {
    std::array<std::uint8_t, bus::kMaxInputRecord> record{};
    const std::size_t size = bus::WriteUserIndex(serial, 0, record);
    std::array<std::uint8_t, bus::kGetUserIndexSize> output{};
    const std::uint32_t error = device.Request(
        bus::kGetUserIndex, std::span<const std::uint8_t>(record.data(), size), output);
    if (const auto read = bus::ReadUserIndex(output)) {
        answer = read->second;
    }
    return error;
}

std::uint32_t SendReport(IBusDevice& device, std::uint32_t serial) {
    std::array<std::uint8_t, bus::kMaxInputRecord> record{};
    const std::size_t size = bus::WriteReport({serial, XUSB_REPORT{}}, record);
    return device.Request(bus::kSubmitReport, std::span<const std::uint8_t>(record.data(), size),
                          {});
}

// The serial a request's record names (every record here carries it after its size).
std::uint32_t SerialOf(const bus::RequestPacket& request) {
    return bus::ReadU32(request.input.data() + 4);
}

TEST(SocketBusDevice, FourSeatsAreInFlightTogetherAndEachGetsItsOwnReply) {
    Pair pair = MakePair();
    constexpr std::uint32_t kSeats = 4;
    std::array<std::uint32_t, kSeats> errors{};
    std::array<std::uint32_t, kSeats> answers{};
    std::vector<std::thread> players;
    for (std::uint32_t seat = 0; seat < kSeats; ++seat) {
        players.emplace_back(
            [&, seat] { errors[seat] = AskUserIndex(*pair.device, seat + 1, answers[seat]); });
    }
    // All four requests reach the bus before any is answered: none waits on another's reply.
    std::vector<bus::RequestPacket> requests;
    for (std::uint32_t i = 0; i < kSeats; ++i) {
        const std::optional<bus::RequestPacket> request = pair.bus->Read();
        if (!request) {
            break;
        }
        requests.push_back(*request);
    }
    EXPECT_EQ(requests.size(), kSeats);
    // Answered in order, each with a slot made from the seat's own serial: every caller must
    // get the answer to its own request, whatever order the threads sent them in.
    for (const bus::RequestPacket& request : requests) {
        EXPECT_TRUE(pair.bus->AnswerUserIndex(SerialOf(request) + 100));
    }
    if (requests.size() != kSeats) {
        pair.bus->Close();  // lets the callers still waiting fail instead of hanging the test
    }
    for (std::thread& player : players) {
        player.join();
    }
    for (std::uint32_t seat = 0; seat < kSeats; ++seat) {
        EXPECT_EQ(errors[seat], bus::kErrorSuccess) << "seat " << seat + 1;
        EXPECT_EQ(answers[seat], seat + 1 + 100) << "seat " << seat + 1;
    }
}

// A reply that does not fit the oldest request in flight closes the connection: that request
// fails as invalid data, the one behind it and every later request as not connected.
TEST(SocketBusDevice, AReplyThatDoesNotFitTheOldestRequestClosesTheConnection) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;  // to the user-index request, the older of the two
    };
    const std::vector<std::uint8_t> success(bus::kReplyHeaderSize, 0);
    std::vector<std::uint8_t> failureWithRecord(bus::kReplyHeaderSize + bus::kGetUserIndexSize, 0);
    failureWithRecord[0] = bus::kErrorAccessDenied;
    const Case cases[] = {
        {"the newer request's answer (no output record)", success},
        {"shorter than a reply header", {0, 0, 0}},
        {"a failure carrying an output record", failureWithRecord},
        {"longer than any reply", std::vector<std::uint8_t>(bus::kMaxReplyPacket + 1, 0)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Pair pair = MakePair();
        std::uint32_t answer = 0;
        std::uint32_t older = 0;
        std::uint32_t newer = 0;
        std::thread first([&] { older = AskUserIndex(*pair.device, 1, answer); });
        ASSERT_TRUE(pair.bus->Read().has_value());
        std::thread second([&] { newer = SendReport(*pair.device, 2); });
        ASSERT_TRUE(pair.bus->Read().has_value());
        EXPECT_TRUE(pair.bus->SendRaw(test.reply));
        first.join();
        second.join();
        EXPECT_EQ(older, bus::kErrorInvalidData);
        EXPECT_EQ(answer, 0u);
        EXPECT_EQ(newer, bus::kErrorDeviceNotConnected);
        EXPECT_EQ(SendReport(*pair.device, 3), bus::kErrorDeviceNotConnected);
        EXPECT_TRUE(pair.bus->DeviceHungUp());
    }
}

// A caller that gave up waiting leaves no reply behind for anyone else: its late answer finds
// the connection closed.
TEST(SocketBusDevice, ALateReplyNeverReachesALaterRequest) {
    Pair pair = MakePair(std::chrono::milliseconds(100));
    std::uint32_t answer = 0;
    std::uint32_t error = 0;
    std::thread caller([&] { error = AskUserIndex(*pair.device, 1, answer); });
    const std::optional<bus::RequestPacket> request = pair.bus->Read();
    ASSERT_TRUE(request.has_value());
    caller.join();  // gives up after its timeout, unanswered
    EXPECT_EQ(error, bus::kErrorTimeout);
    EXPECT_TRUE(pair.bus->DeviceHungUp());
    // The bus answers at last: the connection no longer takes it, so no later request can take
    // that answer for its own.
    EXPECT_FALSE(pair.bus->AnswerUserIndex(7));
    std::uint32_t later = 0;
    EXPECT_EQ(AskUserIndex(*pair.device, 2, later), bus::kErrorDeviceNotConnected);
    EXPECT_EQ(later, 0u);
}

// The bus goes away with requests in flight: the one it answered succeeds, the rest fail, and
// so does everything after.
TEST(SocketBusDevice, AConnectionDroppedMidRequestFailsEveryCallerStillWaiting) {
    Pair pair = MakePair();
    constexpr int kCallers = 4;
    std::array<std::atomic<std::uint32_t>, kCallers> errors{};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { errors[i] = SendReport(*pair.device, i + 1); });
    }
    std::vector<bus::RequestPacket> requests;
    for (int i = 0; i < kCallers; ++i) {
        if (const std::optional<bus::RequestPacket> request = pair.bus->Read()) {
            requests.push_back(*request);
        }
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(pair.bus->Answer(bus::kErrorSuccess));  // the oldest
    pair.bus->Close();
    for (std::thread& caller : callers) {
        caller.join();
    }
    const std::uint32_t answered = SerialOf(requests.front());
    for (int i = 0; i < kCallers; ++i) {
        const std::uint32_t serial = static_cast<std::uint32_t>(i + 1);
        EXPECT_EQ(errors[i].load(),
                  serial == answered ? bus::kErrorSuccess : bus::kErrorDeviceNotConnected)
            << "serial " << serial;
    }
    EXPECT_EQ(SendReport(*pair.device, 9), bus::kErrorDeviceNotConnected);
}

// More callers than requests may be in flight: the bus never has more than the bound unanswered,
// and every caller gets its answer in the end.
TEST(SocketBusDevice, RequestsInFlightStayWithinTheBound) {
    Pair pair = MakePair();
    constexpr std::size_t kCallers = bus::kMaxRequestsInFlight + 4;
    std::array<std::atomic<std::uint32_t>, kCallers> errors{};
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < kCallers; ++i) {
        errors[i] = bus::kErrorInvalidFunction;
        callers.emplace_back(
            [&, i] { errors[i] = SendReport(*pair.device, static_cast<std::uint32_t>(i + 1)); });
    }
    std::size_t unanswered = 0;
    while (unanswered < bus::kMaxRequestsInFlight && pair.bus->Read().has_value()) {
        ++unanswered;
    }
    EXPECT_EQ(unanswered, bus::kMaxRequestsInFlight);
    // With the bound reached, no further request is sent until one is answered.
    EXPECT_FALSE(pair.bus->Read(100).has_value());
    // From then on each answer lets one more request out, until every caller is served.
    std::size_t answered = 0;
    while (unanswered > 0) {
        EXPECT_TRUE(pair.bus->Answer(bus::kErrorSuccess));
        --unanswered;
        ++answered;
        if (answered + unanswered < kCallers && pair.bus->Read().has_value()) {
            ++unanswered;
        }
    }
    EXPECT_EQ(answered, kCallers);
    pair.bus->Close();
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (std::size_t i = 0; i < kCallers; ++i) {
        EXPECT_EQ(errors[i].load(), bus::kErrorSuccess) << "caller " << i;
    }
}

}  // namespace
}  // namespace sk
