#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "input/XusbReport.h"

namespace sk {

// One gamepad state as the browser sends it on the data channel "input": exactly 16 bytes,
// little-endian on the wire. Stick and trigger values already use the Xbox 360 report's ranges
// and axis directions.
struct InputMessage {
    std::uint8_t magic = 0;      // kInputMagic
    std::uint8_t version = 0;    // kInputVersion
    std::uint16_t sequence = 0;  // sender's counter, wraps from 65535 to 0
    std::uint16_t buttons = 0;   // bit n = button n of the browser's standard layout
    std::int16_t leftStickX = 0;
    std::int16_t leftStickY = 0;
    std::int16_t rightStickX = 0;
    std::int16_t rightStickY = 0;
    std::uint8_t leftTrigger = 0;  // 0 released .. 255 fully pressed
    std::uint8_t rightTrigger = 0;

    friend bool operator==(const InputMessage&, const InputMessage&) = default;
};
static_assert(sizeof(InputMessage) == 16, "InputMessage mirrors the 16-byte wire message");

inline constexpr std::size_t kInputMessageSize = 16;
inline constexpr std::uint8_t kInputMagic = 0x53;
inline constexpr std::uint8_t kInputVersion = 1;
// Bit 15 of the button mask has no button; a message with it set is malformed.
inline constexpr std::uint16_t kInputReservedButtonBit = 0x8000;

// The receiver's stale-message filter for one sender. Touched only by that sender's handler.
struct InputSequence {
    bool started = false;
    std::uint16_t lastSequence = 0;
};

// Checks one received message: exact size, magic, version, bit 15 clear, and not older than the
// last accepted one (16-bit wrap-around: a difference of 32768 or more counts as stale). On
// acceptance the record is advanced and the message returned; a rejection leaves the record
// unchanged. Allocates nothing.
std::optional<InputMessage> DecodeInput(InputSequence& sequence, const std::uint8_t* bytes,
                                        std::size_t size);

// Message button mask -> Xbox 360 report button flags (a pure bit translation).
std::uint16_t MapButtons(std::uint16_t messageButtons);

// The report a controller receives for an accepted message.
XUSB_REPORT MakeReport(const InputMessage& message);

// Writes `message` in wire form into `out` (16 bytes); for senders, tests and benchmarks.
void EncodeInput(const InputMessage& message, std::uint8_t* out);

}  // namespace sk
