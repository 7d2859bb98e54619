// Bounded random inputs through the fuzz bodies: random bytes, and valid messages and request
// streams with random bytes changed (so that the checks past the first rejection are reached).
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "InputFuzzTargets.h"
#include "input/BusProtocol.h"
#include "input/InputMessage.h"

namespace sk {
namespace {

// Number of inputs the decode test runs; the bus test runs a quarter of it (50000), since each of
// its inputs can carry up to twelve requests.
constexpr int kIterations = 200000;

// The length is random() % (maxSize + 1), so any length from 0 to maxSize can come out, including
// an empty vector (for maxSize 24, a length from 0 to 24).
std::vector<std::uint8_t> RandomBytes(std::mt19937& random, std::size_t maxSize) {
    std::vector<std::uint8_t> bytes(random() % (maxSize + 1));
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Overwrites one to three bytes at random positions, which may repeat or write back the same
// value. An empty vector is left as it is, because the loop condition checks for that before
// indexing.
void Mutate(std::mt19937& random, std::vector<std::uint8_t>& bytes) {
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
        bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
}

// Even iterations feed up to 24 random bytes. Odd ones feed three random record bytes followed by
// a freshly encoded valid message: when i % 4 == 1 it is mutated, and when i % 4 == 3 it is left
// intact, so a quarter of the inputs reach the accepting path.
TEST(InputFuzz, DecodeInputHoldsItsInvariants) {
    // A fixed seed makes every run feed the same inputs, so a failure can be reproduced.
    std::mt19937 random(20240601);
    for (int i = 0; i < kIterations; ++i) {
        std::vector<std::uint8_t> data;
        if (i % 2 == 0) {
            data = RandomBytes(random, 24);
        } else {
            InputMessage message;
            message.magic = kInputMagic;
            message.version = kInputVersion;
            message.sequence = static_cast<std::uint16_t>(random());
            message.buttons = static_cast<std::uint16_t>(random());
            message.leftStickY = static_cast<std::int16_t>(random());
            message.rightTrigger = static_cast<std::uint8_t>(random());
            // Three record bytes come first, then the message, matching the layout FuzzDecodeInput
            // expects.
            data.resize(3 + kInputMessageSize);
            data[0] = static_cast<std::uint8_t>(random());
            data[1] = static_cast<std::uint8_t>(random());
            data[2] = static_cast<std::uint8_t>(random());
            EncodeInput(message, data.data() + 3);
            if (i % 4 == 1) {
                Mutate(random, data);
            }
        }
        test::FuzzDecodeInput(data.data(), data.size());
    }
    // Passing only means that no fuzz body aborted on an invariant.
    SUCCEED();
}

// A stream of well-formed requests (plug, report, unplug, ...) for the fuzz body's framing.
std::vector<std::uint8_t> ValidStream(std::mt19937& random) {
    std::vector<std::uint8_t> stream;
    const std::uint32_t codes[] = {bus::kCheckVersion,    bus::kPluginTarget, bus::kUnplugTarget,
                                   bus::kWaitDeviceReady, bus::kSubmitReport, bus::kGetUserIndex};
    // Each stream holds between 1 and 12 requests.
    const int requests = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < requests; ++i) {
        const std::uint32_t code = codes[random() % 6];
        // Serials run from 1 to 5, so a stream can name serials that were never plugged.
        const std::uint32_t serial = 1 + random() % 5;
        std::array<std::uint8_t, bus::kMaxInputRecord> record{};
        std::size_t size = 0;
        switch (code) {
            case bus::kCheckVersion:
                size = bus::WriteCheckVersion(record);
                break;
            case bus::kPluginTarget:
                size = bus::WritePlugin({serial, 0, 0x045E, 0x028E}, record);
                break;
            case bus::kSubmitReport:
                size = bus::WriteReport({serial, XUSB_REPORT{}}, record);
                break;
            case bus::kGetUserIndex:
                size = bus::WriteUserIndex(serial, 0, record);
                break;
            default:
                size = bus::WriteSerialRecord(serial, record);
                break;
        }
        std::array<std::uint8_t, bus::kMaxRequestPacket> packet{};
        const std::size_t length = bus::EncodeRequestPacket(
            code, std::span(record.data(), size), code == bus::kGetUserIndex ? 12 : 0, packet);
        // The client number 0, 1 or 2 goes into the top three bits, and the length is ORed into
        // the low five bits. The framing therefore relies on each packet length staying under 32.
        const std::uint8_t client = static_cast<std::uint8_t>(random() % 3) << 5;
        stream.push_back(static_cast<std::uint8_t>(client | length));
        stream.insert(stream.end(), packet.begin(), packet.begin() + length);
        if (random() % 10 == 0) {
            stream.push_back(0xE0 | client);  // that client disconnects
        }
    }
    return stream;
}

// When i % 3 is 0 the input is up to 120 random bytes, when it is 1 a valid stream, and when it is
// 2 a valid stream with a few bytes changed.
TEST(InputFuzz, BusRequestParsingHoldsItsInvariants) {
    std::mt19937 random(7);
    for (int i = 0; i < kIterations / 4; ++i) {
        std::vector<std::uint8_t> data =
            i % 3 == 0 ? RandomBytes(random, 120) : ValidStream(random);
        if (i % 3 == 2) {
            Mutate(random, data);
        }
        test::FuzzBusRequests(data.data(), data.size());
    }
    SUCCEED();
}

}  // namespace
}  // namespace sk
