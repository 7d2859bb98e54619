/*
 * Tests the 16-byte input message and the handler built on it. Decoding is checked for the field
 * layout, for rejection of malformed input without changing the sequence record, and for staleness
 * under 16-bit wrap-around. The button mapping and report building are checked separately. The
 * InputHandler tests then drive a handler against a hub on the in-process bus and read back the
 * reports its backend recorded.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "InputTestBus.h"
#include "input/InputHandler.h"
#include "input/InputMessage.h"
#include "input/ViGEmHub.h"

namespace sk {
namespace {

// Only magic, version, sequence and buttons are set. The sticks and triggers keep InputMessage's
// defaults.
std::array<std::uint8_t, 16> Wire(std::uint16_t sequence, std::uint16_t buttons = 0) {
    InputMessage message;
    message.magic = kInputMagic;
    message.version = kInputVersion;
    message.sequence = sequence;
    message.buttons = buttons;
    std::array<std::uint8_t, 16> bytes{};
    EncodeInput(message, bytes.data());
    return bytes;
}

// Decoding the bytes and encoding the result again must give back the same 16 bytes, which ties
// the decoder and the encoder to one layout.
TEST(InputDecode, ReadsEveryFieldLittleEndian) {
    const std::array<std::uint8_t, 16> bytes = {0x53, 0x01, 0x34, 0x12, 0x01, 0x40, 0x00, 0x80,
                                                0xFF, 0x7F, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0xFF};
    InputSequence sequence;
    const auto message = DecodeInput(sequence, bytes.data(), bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->sequence, 0x1234);
    EXPECT_EQ(message->buttons, 0x4001);
    EXPECT_EQ(message->leftStickX, -32768);
    EXPECT_EQ(message->leftStickY, 32767);
    EXPECT_EQ(message->rightStickX, -1);
    EXPECT_EQ(message->rightStickY, 1);
    EXPECT_EQ(message->leftTrigger, 7);
    EXPECT_EQ(message->rightTrigger, 255);
    std::array<std::uint8_t, 16> again{};
    EncodeInput(*message, again.data());
    EXPECT_EQ(again, bytes);
}

// Each case runs twice: against a started record (it must stay started with last sequence 3) and
// against a fresh one (it must stay unstarted). A rejection must leave the record untouched either
// way.
TEST(InputDecode, RejectsMalformedMessagesWithoutTouchingTheRecord) {
    const auto valid = Wire(7);
    std::vector<std::uint8_t> seventeen(valid.begin(), valid.end());
    seventeen.push_back(0);
    auto wrongMagic = valid;
    wrongMagic[0] = 0x54;
    auto wrongVersion = valid;
    wrongVersion[1] = 2;
    const auto bit15 = Wire(7, 0x8000);
    const auto bit15AndOthers = Wire(7, 0xFFFF);
    struct Case {
        const char* name;
        const std::uint8_t* bytes;
        std::size_t size;
    } cases[] = {
        {"no bytes", nullptr, 16},
        {"empty", valid.data(), 0},
        {"15 bytes of a valid message", valid.data(), 15},
        {"17 bytes starting with a valid message", seventeen.data(), 17},
        {"wrong magic", wrongMagic.data(), 16},
        {"wrong version", wrongVersion.data(), 16},
        {"button bit 15", bit15.data(), 16},
        {"every button bit", bit15AndOthers.data(), 16},
    };
    for (const Case& c : cases) {
        InputSequence sequence{true, 3};
        EXPECT_FALSE(DecodeInput(sequence, c.bytes, c.size)) << c.name;
        EXPECT_TRUE(sequence.started) << c.name;
        EXPECT_EQ(sequence.lastSequence, 3) << c.name;
        InputSequence fresh;
        EXPECT_FALSE(DecodeInput(fresh, c.bytes, c.size)) << c.name;
        EXPECT_FALSE(fresh.started) << c.name;
    }
}

// A message is accepted when (incoming − last) mod 65536 is below 32768, or when the record has
// not started. For example, with last 40000, incoming 7231 gives 7231 − 40000 + 65536 = 32767 and
// is accepted, while 7232 gives 32768 and is stale.
TEST(InputDecode, StalenessFollowsSixteenBitWrapAround) {
    struct Case {
        bool started;
        std::uint16_t last;
        std::uint16_t incoming;
        bool accepted;
    } cases[] = {
        {false, 0, 0, true},        {false, 0, 40000, true},  // first message: any number
        {true, 65535, 0, true},                               // wraps: difference 1
        {true, 10, 9, false},                                 // one older: difference 65535
        {true, 10, 10, true},                                 // the same number again
        {true, 10, 11, true},       {true, 0, 32767, true},   // just under half the range
        {true, 0, 32768, false},    // half the range ahead counts as stale
        {true, 40000, 7231, true},  // 40000 + 32767 wraps to 7231
        {true, 40000, 7232, false}, {true, 65535, 32766, true}, {true, 65535, 32767, false},
    };
    for (const Case& c : cases) {
        InputSequence sequence{c.started, c.last};
        const auto bytes = Wire(c.incoming);
        const bool accepted = DecodeInput(sequence, bytes.data(), bytes.size()).has_value();
        EXPECT_EQ(accepted, c.accepted) << c.last << " -> " << c.incoming;
        // A started record stays started, and a fresh record starts only on an accepted message.
        EXPECT_EQ(sequence.started, c.started || c.accepted);
        EXPECT_EQ(sequence.lastSequence, c.accepted ? c.incoming : c.last);
    }
}

// If the rejected sequence 200 had been recorded, 150 would be 65486 behind and stale. Because it
// was not recorded, 150 is 50 ahead of 100 and accepted.
TEST(InputDecode, RejectedBit15DoesNotAdvanceTheSequence) {
    InputSequence sequence;
    ASSERT_TRUE(DecodeInput(sequence, Wire(100).data(), 16));
    EXPECT_FALSE(DecodeInput(sequence, Wire(200, 0x8000).data(), 16));
    EXPECT_EQ(sequence.lastSequence, 100);
    EXPECT_TRUE(DecodeInput(sequence, Wire(150).data(), 16));
}

// Bit 15 has no report flag, which is why 0x7FFF covers every mapped flag and 0x8000 maps to
// nothing.
TEST(InputButtons, MapsEachBitToItsReportFlag) {
    struct Case {
        std::uint16_t message;
        std::uint16_t report;
    } cases[] =
        {
            {0x0000, 0x0000}, {0x0001, 0x1000}, {0x0002, 0x2000},
            {0x0004, 0x4000}, {0x0008, 0x8000}, {0x0010, 0x0100},
            {0x0020, 0x0200}, {0x0040, 0x0020},  // back
            {0x0080, 0x0010},                    // start
            {0x0100, 0x0040}, {0x0200, 0x0080}, {0x0400, 0x0001},
            {0x0800, 0x0002}, {0x1000, 0x0004}, {0x2000, 0x0008},
            {0x4000, 0x0400}, {0x7FFF, 0xF7FF},  // everything but the unused 0x0800 flag
            {0x0041, 0x1020},                    // flags of several bits combine
            {0x8000, 0x0000},                    // no flag for bit 15
        };
    for (const Case& c : cases) {
        EXPECT_EQ(MapButtons(c.message), c.report) << std::hex << c.message;
    }
}

// Buttons 0x0003 map to 0x1000 | 0x2000 = 0x3000. The sticks and triggers, including their extreme
// values, are copied without scaling.
TEST(InputButtons, ReportCarriesTriggersAndSticksUnchanged) {
    InputMessage message;
    message.buttons = 0x0003;
    message.leftStickX = -32768;
    message.leftStickY = 32767;
    message.rightStickX = 1;
    message.rightStickY = -2;
    message.leftTrigger = 10;
    message.rightTrigger = 255;
    const XUSB_REPORT report = MakeReport(message);
    EXPECT_EQ(report.wButtons, 0x3000);
    EXPECT_EQ(report.bLeftTrigger, 10);
    EXPECT_EQ(report.bRightTrigger, 255);
    EXPECT_EQ(report.sThumbLX, -32768);
    EXPECT_EQ(report.sThumbLY, 32767);
    EXPECT_EQ(report.sThumbRX, 1);
    EXPECT_EQ(report.sThumbRY, -2);
}

// The per-peer handler, with a hub on an in-process bus.
class InputHandlerTest : public ::testing::Test {
  protected:
    // Plug(2) gives seats 1 and 2 a controller and leaves seat 3 without one, which the tests
    // below rely on.
    void SetUp() override {
        ASSERT_TRUE(hub.Connect());
        ASSERT_TRUE(hub.Plug(2));
    }

    // Returns only the report events, in the order the backend recorded them.
    std::vector<test::PadEvent> Reports() const { return bus->backend.events("report"); }

    // The bus is declared before hub, so it is constructed first and already exists when hub{bus}
    // takes it.
    std::shared_ptr<test::InProcessBusTransport> bus =
        std::make_shared<test::InProcessBusTransport>();
    ViGEmHub hub{bus};
};

// The 15-byte message is rejected. Sequence 5 is accepted with button 0x0001, which reports as
// 0x1000, and sequence 6 with 0x0002, which reports as 0x2000. Sequence 4 is 65534 behind 6 and so
// is stale. That leaves two accepted messages, two reports and one log line.
TEST_F(InputHandlerTest, LogsOnlyTheFirstAcceptedMessage) {
    auto peer = std::make_shared<PeerInput>();
    peer->seat = 2;
    const InputHandler handler = MakeInputHandler(peer, hub);
    testing::internal::CaptureStdout();
    handler(Wire(5).data(), 15);  // rejected: counts for nothing
    handler(Wire(5, 0x0001).data(), 16);
    handler(Wire(6, 0x0002).data(), 16);
    handler(Wire(4).data(), 16);  // stale
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("INPUT: primer paquete (Mando 2)"), std::string::npos) << output;
    // The phrase was found above, so equal first and last positions mean it was printed exactly
    // once.
    EXPECT_EQ(output.find("primer paquete"), output.rfind("primer paquete")) << output;
    EXPECT_EQ(peer->acceptedMessages.load(), 2u);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].report.wButtons, 0x1000);
    EXPECT_EQ(reports[1].report.wButtons, 0x2000);
    EXPECT_EQ(reports[0].serial, 2u);  // seat 2 got the second serial
}

// The handler reads peer->seat on every message rather than once at creation, so a seat change
// applies to the very next message.
TEST_F(InputHandlerTest, ReadsTheSeatPerMessage) {
    auto peer = std::make_shared<PeerInput>();
    peer->seat = 1;
    const InputHandler handler = MakeInputHandler(peer, hub);
    handler(Wire(1).data(), 16);
    peer->seat = 2;
    handler(Wire(2).data(), 16);
    peer->seat = 3;  // no controller there: dropped, not retried
    handler(Wire(3).data(), 16);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].serial, 1u);
    EXPECT_EQ(reports[1].serial, 2u);
    // The message for seat 3 still passes decoding and advances the record to 3, even though it
    // produces no report.
    EXPECT_EQ(peer->sequence.lastSequence, 3);  // the sequence does not depend on the seat
}

// After the test drops its only pointer, the handler sends nothing, so the handler does not keep
// the PeerInput alive on its own.
TEST_F(InputHandlerTest, DropsMessagesOfARemovedPeer) {
    auto peer = std::make_shared<PeerInput>();
    peer->seat = 1;
    const InputHandler handler = MakeInputHandler(peer, hub);
    peer.reset();
    handler(Wire(1).data(), 16);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(InputHandlerTest, KeepsAWholePeerRecordAliveOnlyWhileItExists) {
    struct PeerRecord {
        std::string id = "abcdef";
        PeerInput input;
    };
    auto record = std::make_shared<PeerRecord>();
    record->input.seat = 1;
    // The aliasing constructor points at the input member but shares ownership of the whole
    // record, so the handler's view of the peer ends only when the record itself is destroyed.
    const InputHandler handler =
        MakeInputHandler(std::shared_ptr<PeerInput>(record, &record->input), hub);
    handler(Wire(1).data(), 16);
    record.reset();
    handler(Wire(2).data(), 16);
    EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
}  // namespace sk
