/*
 * Holds two libFuzzer bodies whose checks call Require, so a broken property aborts and is
 * recorded as a crash. FuzzDecodeInput seeds the decoder's sequence state from the first three
 * bytes and decodes the rest. It then checks what an acceptance or a rejection must do to that
 * state, re-encodes the result, and checks the button map and the report. FuzzBusRequests cuts the
 * input into requests from three clients to a BusService over a backend that counts live pads.
 * After each request it checks the reply's shape and that both pad counts agree.
 */
#include "InputFuzzTargets.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bus/BusService.h"
#include "input/BusProtocol.h"
#include "input/InputMessage.h"

namespace sk::test {
namespace {

// std::abort works even when NDEBUG turns assert off, so the checks stay in every build.
void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Counts what the bus does; allocates nothing.
class CountingBackend : public bus::IPadBackend {
  public:
    bool Plug(const bus::Pad& pad) override {
        // The service must never plug a pad with serial 0.
        Require(pad.serial != 0);
        ++live;
        return true;
    }
    void Unplug(const bus::Pad&, bool) override {
        // An unplug without a live pad means the service unplugged twice.
        Require(live > 0);
        --live;
    }
    void Report(const bus::Pad&, const XUSB_REPORT&) override {}
    // Compared with service.padCount() after every request.
    int live = 0;
};

}  // namespace

void FuzzDecodeInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return;
    }
    // Byte 0's low bit is the started flag, bytes 1 and 2 form the last sequence in little-endian
    // order, and everything after them is the message.
    InputSequence sequence{(data[0] & 1) != 0,
                           static_cast<std::uint16_t>(data[1] | (data[2] << 8))};
    const InputSequence before = sequence;
    const std::uint8_t* message = data + 3;
    const std::size_t length = size - 3;
    const std::optional<InputMessage> accepted = DecodeInput(sequence, message, length);
    if (!accepted) {
        // A rejected message must leave the sequence state exactly as it was.
        Require(sequence.started == before.started && sequence.lastSequence == before.lastSequence);
        return;
    }
    Require(length == kInputMessageSize && message[0] == kInputMagic &&
            message[1] == kInputVersion);
    Require((accepted->buttons & kInputReservedButtonBit) == 0);
    Require(sequence.started && sequence.lastSequence == accepted->sequence);
    // Acceptance means moving forward modulo 65536. For example, with last 65530 and accepted 5,
    // (5 - 65530) mod 65536 gives 11, which is below 32768.
    if (before.started) {
        Require(static_cast<std::uint16_t>(accepted->sequence - before.lastSequence) < 32768);
    }
    std::array<std::uint8_t, kInputMessageSize> again{};
    EncodeInput(*accepted, again.data());
    // Re-encoding must reproduce the input byte for byte, so decoding drops nothing.
    Require(std::memcmp(again.data(), message, kInputMessageSize) == 0);
    const std::uint16_t flags = MapButtons(accepted->buttons);
    Require((flags & 0x0800) == 0);
    // Equal bit counts mean each set input button lands on its own output bit, none of them
    // 0x0800.
    Require(std::popcount(flags) == std::popcount(accepted->buttons));
    const XUSB_REPORT report = MakeReport(*accepted);
    Require(report.wButtons == flags && report.sThumbLY == accepted->leftStickY &&
            report.bRightTrigger == accepted->rightTrigger);
}

void FuzzBusRequests(const std::uint8_t* data, std::size_t size) {
    CountingBackend backend;
    bus::BusService service(backend);
    std::size_t offset = 0;
    while (offset < size) {
        const std::uint8_t prefix = data[offset++];
        // The top three bits pick client 1 to 3. Any prefix of 0xE0 or more disconnects client 2,
        // since 7 % 3 + 1 = 2. Otherwise the low five bits give a length of 0 to 31, clipped to
        // the bytes left: prefix 0x45 sends 5 bytes as client 3.
        const std::uint32_t client = 1 + (prefix >> 5) % 3;
        if (prefix >= 0xE0) {
            service.Disconnect(client);
            continue;
        }
        const std::size_t length = std::min<std::size_t>(prefix & 0x1F, size - offset);
        std::array<std::uint8_t, bus::kMaxReplyPacket> reply{};
        const std::size_t replyLength =
            service.Handle(client, std::span(data + offset, length), reply);
        offset += length;
        const std::uint32_t error = bus::ReadU32(reply.data());
        // A reply is either the bare header or a success with a 12-byte body.
        Require(replyLength == bus::kReplyHeaderSize ||
                (error == bus::kErrorSuccess && replyLength == bus::kReplyHeaderSize + 12));
        Require(service.padCount() <= bus::BusService::kMaxPads);
        Require(static_cast<std::size_t>(backend.live) == service.padCount());
    }
    // Disconnecting all three clients must unplug every pad they plugged.
    for (std::uint32_t client = 1; client <= 3; ++client) {
        service.Disconnect(client);
    }
    Require(service.padCount() == 0 && backend.live == 0);
}

}  // namespace sk::test
