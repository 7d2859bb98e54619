/*
 * Tests BusService by encoding requests the way a client would and passing them straight to
 * Handle, with plain numbers standing for clients and an in-memory pad backend that logs plug and
 * unplug events. The fixture's helpers build one request record each, send it, and read back the
 * error word and any output. Other tests cover turning Xbox 360 reports into input events and
 * parsing the bus's command line.
 */
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <array>
#include <vector>

#include "InputTestBus.h"
#include "bus/BusOptions.h"
#include "bus/BusService.h"
#include "bus/linux/XpadEvents.h"
#include "input/BusProtocol.h"

namespace sk::bus {
namespace {

// Sends one request the way a client would and returns the error number (and the output).
struct Answer {
    std::uint32_t error;
    std::vector<std::uint8_t> output;
};

class BusServiceTest : public ::testing::Test {
  protected:
    // Encodes into a buffer of the largest request size and sends only the bytes actually used;
    // outputSize is the reply room the request asks for.
    Answer Send(std::uint32_t client, std::uint32_t code, std::span<const std::uint8_t> record,
                std::uint32_t outputSize = 0) {
        std::array<std::uint8_t, kMaxRequestPacket> packet{};
        const std::size_t length = EncodeRequestPacket(code, record, outputSize, packet);
        return SendPacket(client, std::span(packet.data(), length));
    }
    // The reply's first 32-bit word is the error number; anything after the header up to the
    // returned length is output.
    Answer SendPacket(std::uint32_t client, std::span<const std::uint8_t> packet) {
        std::array<std::uint8_t, kMaxReplyPacket> reply{};
        const std::size_t length = service.Handle(client, packet, reply);
        return {ReadU32(reply.data()), std::vector<std::uint8_t>(reply.begin() + kReplyHeaderSize,
                                                                 reply.begin() + length)};
    }
    // Plugs a pad with the given serial and type and fixed vendor and product ids; only the error
    // number is kept.
    std::uint32_t Plug(std::uint32_t client, std::uint32_t serial,
                       std::uint32_t type = kTargetTypeXbox360) {
        std::array<std::uint8_t, kMaxInputRecord> record{};
        return Send(client, kPluginTarget,
                    std::span(record.data(), WritePlugin({serial, type, 0x045E, 0x028E}, record)))
            .error;
    }
    std::uint32_t SerialRequest(std::uint32_t client, std::uint32_t code, std::uint32_t serial) {
        std::array<std::uint8_t, kMaxInputRecord> record{};
        return Send(client, code, std::span(record.data(), WriteSerialRecord(serial, record)))
            .error;
    }
    Answer UserIndex(std::uint32_t client, std::uint32_t serial) {
        std::array<std::uint8_t, kMaxInputRecord> record{};
        return Send(client, kGetUserIndex,
                    std::span(record.data(), WriteUserIndex(serial, 0, record)), kGetUserIndexSize);
    }
    std::uint32_t Report(std::uint32_t client, std::uint32_t serial, const XUSB_REPORT& report) {
        std::array<std::uint8_t, kMaxInputRecord> record{};
        return Send(client, kSubmitReport,
                    std::span(record.data(), WriteReport({serial, report}, record)))
            .error;
    }

    // backend is declared before service, so it exists when service is constructed around it.
    test::MemoryPadBackend backend;
    BusService service{backend};
};

TEST_F(BusServiceTest, AnswersLikeTheDriver) {
    std::array<std::uint8_t, kMaxInputRecord> record{};
    const std::size_t versionSize = WriteCheckVersion(record);
    EXPECT_EQ(Send(1, kCheckVersion, std::span(record.data(), versionSize)).error, kErrorSuccess);
    // Overwrites the version record's second 32-bit field with 2, which the service refuses as not
    // supported.
    WriteU32(record.data() + 4, 2);
    EXPECT_EQ(Send(1, kCheckVersion, std::span(record.data(), versionSize)).error,
              kErrorNotSupported);

    EXPECT_EQ(Plug(1, 7), kErrorSuccess);
    EXPECT_EQ(Plug(1, 7), kErrorAlreadyExists);
    // Serials are unique across the whole bus, not per client.
    EXPECT_EQ(Plug(2, 7), kErrorAlreadyExists);
    EXPECT_EQ(Plug(1, 0), kErrorInvalidParameter);
    EXPECT_EQ(Plug(1, 8, 2), kErrorNotSupported);  // only Xbox 360 pads
    EXPECT_EQ(SerialRequest(1, kWaitDeviceReady, 7), kErrorSuccess);
    EXPECT_EQ(SerialRequest(1, kWaitDeviceReady, 9), kErrorNotFound);
    EXPECT_EQ(Report(1, 7, XUSB_REPORT{}), kErrorSuccess);
    // A pad answers only to the client that plugged it; others get access denied, while unknown
    // serials get not found.
    EXPECT_EQ(Report(2, 7, XUSB_REPORT{}), kErrorAccessDenied);
    EXPECT_EQ(Report(1, 9, XUSB_REPORT{}), kErrorNotFound);
    EXPECT_EQ(UserIndex(2, 7).error, kErrorAccessDenied);
    EXPECT_EQ(SerialRequest(2, kUnplugTarget, 7), kErrorAccessDenied);
    EXPECT_EQ(SerialRequest(1, kUnplugTarget, 7), kErrorSuccess);
    EXPECT_EQ(SerialRequest(1, kUnplugTarget, 7), kErrorNotFound);
    EXPECT_EQ(service.padCount(), 0u);
}

TEST_F(BusServiceTest, RefusesMalformedRequests) {
    std::array<std::uint8_t, kMaxInputRecord> record{};
    const std::size_t size = WriteSerialRecord(1, record);
    EXPECT_EQ(Plug(1, 1), kErrorSuccess);
    const std::uint8_t shortPacket[] = {1, 2, 3};
    EXPECT_EQ(SendPacket(1, shortPacket).error, kErrorInvalidParameter);
    // An unknown request code gets invalid function, not invalid parameter.
    EXPECT_EQ(Send(1, 0x2AA0FF, std::span(record.data(), size)).error, kErrorInvalidFunction);
    // Record one byte short, a lying Size field, an unexpected output buffer.
    EXPECT_EQ(Send(1, kUnplugTarget, std::span(record.data(), size - 1)).error,
              kErrorInvalidParameter);
    // The record's first word is its size; a value that disagrees with the bytes sent is refused.
    WriteU32(record.data(), 12);
    EXPECT_EQ(Send(1, kUnplugTarget, std::span(record.data(), size)).error, kErrorInvalidParameter);
    WriteU32(record.data(), static_cast<std::uint32_t>(size));
    EXPECT_EQ(Send(1, kUnplugTarget, std::span(record.data(), size), 4).error,
              kErrorInvalidParameter);
    std::array<std::uint8_t, kMaxInputRecord> userIndex{};
    // A user-index request whose output room is not kGetUserIndexSize is refused.
    EXPECT_EQ(
        Send(1, kGetUserIndex, std::span(userIndex.data(), WriteUserIndex(1, 0, userIndex)), 8)
            .error,
        kErrorInvalidParameter);
    EXPECT_EQ(service.padCount(), 1u);  // nothing happened to the pad
    EXPECT_TRUE(backend.events("unplug").empty());
}

TEST_F(BusServiceTest, SlotsGoInPlugOrderAndAreReused) {
    for (std::uint32_t serial = 1; serial <= 5; ++serial) {
        // serial % 2 + 1 alternates clients 2, 1, 2, 1, 2, so the order of slots is shared by all
        // clients rather than kept per client.
        ASSERT_EQ(Plug(serial % 2 + 1, serial), kErrorSuccess);
    }
    for (std::uint32_t serial = 1; serial <= 4; ++serial) {
        const Answer answer = UserIndex(serial % 2 + 1, serial);
        ASSERT_EQ(answer.error, kErrorSuccess);
        const auto parsed = ReadUserIndex(answer.output);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, serial);
        // Serials 1 to 4 take user indexes 0 to 3 in plug order.
        EXPECT_EQ(parsed->second, serial - 1);
    }
    // Serial 5 plugged fine but got no user index, since indexes 0 to 3 were all taken.
    EXPECT_EQ(UserIndex(2, 5).error, kErrorNoUserIndex);
    // Serial 2 was plugged by client 1, so client 3 may not unplug it.
    ASSERT_EQ(SerialRequest(3, kUnplugTarget, 2), kErrorAccessDenied);
    ASSERT_EQ(SerialRequest(1, kUnplugTarget, 2), kErrorSuccess);
    ASSERT_EQ(Plug(1, 6), kErrorSuccess);
    const auto parsed = ReadUserIndex(UserIndex(1, 6).output);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->second, 1u);  // the slot serial 2 left
}

TEST_F(BusServiceTest, DisconnectUnplugsOnlyThatClientsPads) {
    ASSERT_EQ(Plug(1, 1), kErrorSuccess);
    ASSERT_EQ(Plug(2, 2), kErrorSuccess);
    ASSERT_EQ(Plug(1, 3), kErrorSuccess);
    // Client 1 owns serials 1 and 3; both are unplugged in plug order and marked as caused by the
    // client leaving, while serial 2 stays usable.
    service.Disconnect(1);
    const auto unplugs = backend.events("unplug");
    ASSERT_EQ(unplugs.size(), 2u);
    EXPECT_EQ(unplugs[0].serial, 1u);
    EXPECT_EQ(unplugs[1].serial, 3u);
    EXPECT_TRUE(unplugs[0].clientGone);
    EXPECT_EQ(service.padCount(), 1u);
    EXPECT_EQ(Report(2, 2, XUSB_REPORT{}), kErrorSuccess);
}

TEST_F(BusServiceTest, LimitsThePadsAndSurvivesABackendFailure) {
    for (std::uint32_t serial = 1; serial <= BusService::kMaxPads; ++serial) {
        ASSERT_EQ(Plug(1, serial), kErrorSuccess);
    }
    // One pad over kMaxPads is refused as no resources.
    EXPECT_EQ(Plug(1, 100), kErrorNoResources);
    service.Disconnect(1);
    // A backend that refuses to plug also yields no resources, and the slot it would have used
    // must be released.
    backend.refusePlugs = true;
    EXPECT_EQ(Plug(1, 1), kErrorNoResources);
    backend.refusePlugs = false;
    ASSERT_EQ(Plug(1, 1), kErrorSuccess);
    const auto parsed = ReadUserIndex(UserIndex(1, 1).output);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->second, 0u);  // the failed plug gave its slot back
}

TEST(XpadEvents, NeutralReportMatchesTheKernelDriver) {
    const XpadState neutral = XpadStateFor(XUSB_REPORT{});
    for (bool key : neutral.keys) {
        EXPECT_FALSE(key);
    }
    // The driver reports ~y for both sticks, so a centred stick reads -1 on Y.
    const std::array<std::int32_t, kXpadAxisCount> expected = {0, -1, 0, -1, 0, 0, 0, 0};
    EXPECT_EQ(neutral.axes, expected);
}

TEST(XpadEvents, ReportBecomesTheChangedEventsAndOneSync) {
    XUSB_REPORT report;
    report.wButtons = kXusbA | kXusbBack | kXusbGuide | kXusbDpadUp | kXusbDpadRight;
    report.sThumbLY = 32767;   // stick up
    report.sThumbRY = -32768;  // stick down
    report.sThumbLX = -5;
    report.bRightTrigger = 200;
    // Diffs the neutral state against the report's: keys come first, then axes, then one
    // SYN_REPORT.
    const XpadEvents events = XpadEventsBetween(XpadStateFor(XUSB_REPORT{}), XpadStateFor(report));
    std::vector<std::tuple<int, int, int>> got;
    for (std::size_t i = 0; i < events.count; ++i) {
        got.emplace_back(events.events[i].type, events.events[i].code, events.events[i].value);
    }
    // Y axes are inverted with ~: 32767 on sThumbLY becomes ~32767 = -32768 on ABS_Y, and -32768
    // on sThumbRY becomes 32767 on ABS_RY. The dpad appears only as hat axes: up gives HAT0Y -1,
    // right gives HAT0X 1.
    const std::vector<std::tuple<int, int, int>> expected = {
        {EV_KEY, BTN_A, 1},      {EV_KEY, BTN_SELECT, 1}, {EV_KEY, BTN_MODE, 1},
        {EV_ABS, ABS_X, -5},     {EV_ABS, ABS_Y, -32768}, {EV_ABS, ABS_RY, 32767},
        {EV_ABS, ABS_RZ, 200},   {EV_ABS, ABS_HAT0X, 1},  {EV_ABS, ABS_HAT0Y, -1},
        {EV_SYN, SYN_REPORT, 0},
    };
    EXPECT_EQ(got, expected);
    // Identical states produce no events at all, not even the sync.
    EXPECT_EQ(XpadEventsBetween(XpadStateFor(report), XpadStateFor(report)).count, 0u);
    // Opposite directions together cancel on the hat.
    XUSB_REPORT both;
    both.wButtons = kXusbDpadLeft | kXusbDpadRight | kXusbDpadUp | kXusbDpadDown;
    EXPECT_EQ(XpadStateFor(both).axes[6], 0);
    EXPECT_EQ(XpadStateFor(both).axes[7], 0);
}

TEST(XpadEvents, EveryReportFlagButTheDpadIsAKey) {
    std::uint16_t keyFlags = 0;
    // Any flag bit seen twice fails; the union of all key flags must equal the fixed mask checked
    // below.
    for (const XpadKey& key : XpadKeys()) {
        EXPECT_EQ(keyFlags & key.flag, 0) << "flag used twice";
        keyFlags |= key.flag;
    }
    EXPECT_EQ(keyFlags, 0xF7F0);
}

TEST(BusOptions, ParsesTheCommandLine) {
    std::string error;
    auto options = ParseBusOptions({"--socket", "/tmp/s", "--record", "out.jsonl"}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->socketPath, "/tmp/s");
    EXPECT_EQ(options->recordPath, "out.jsonl");
    // With no --uinput given, the default device path is used.
    EXPECT_EQ(options->uinputPath, "/dev/uinput");
    options = ParseBusOptions({}, error);
    ASSERT_TRUE(options);
    // No arguments is valid; the socket path is then left empty.
    EXPECT_TRUE(options->socketPath.empty());
    EXPECT_TRUE(ParseBusOptions({"--help"}, error)->help);
    EXPECT_FALSE(ParseBusOptions({"--record"}, error));
    EXPECT_EQ(error, "--record needs a value");
    // An explicit empty value is refused, unlike an omitted option.
    EXPECT_FALSE(ParseBusOptions({"--socket", ""}, error));
    // A bare word is treated as an unknown option.
    EXPECT_FALSE(ParseBusOptions({"serve"}, error));
    EXPECT_EQ(error, "unknown option serve");
}

}  // namespace
}  // namespace sk::bus
