/*
 * Decodes and encodes the 16-byte little-endian gamepad message and turns an accepted one into an
 * Xbox 360 report. DecodeInput checks the wire fields and the sender's sequence record before
 * copying the axes, and advances that record only at the end. MapButtons reorders the button bits
 * through a fixed table, and EncodeInput writes the same layout back.
 */
#include "input/InputMessage.h"

#include <array>

namespace sk {
namespace {

std::uint16_t ReadU16(const std::uint8_t* p) {
    // Both bytes are promoted to int before the shift and the cast brings the result back to 16
    // bits; bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::int16_t ReadS16(const std::uint8_t* p) {
    // The conversion to int16_t reads 0xFFFF as -1 and 0x8000 as -32768.
    return static_cast<std::int16_t>(ReadU16(p));
}

void WriteU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value & 0xFF);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

// Report flag for message bit n (the browser's standard layout without its two trigger buttons).
// Back and start come before the stick presses in the message but after them in the report.
constexpr std::array<std::uint16_t, 15> kReportFlagForBit = {
    kXusbA,
    kXusbB,
    kXusbX,
    kXusbY,
    kXusbLeftShoulder,
    kXusbRightShoulder,
    kXusbBack,
    kXusbStart,
    kXusbLeftThumb,
    kXusbRightThumb,
    kXusbDpadUp,
    kXusbDpadDown,
    kXusbDpadLeft,
    kXusbDpadRight,
    kXusbGuide,
};

// Sequence differences at or above half the counter range are older messages (or implausibly
// far ahead), which the unordered, unreliable channel can deliver late.
constexpr std::uint16_t kStaleDifference = 32768;

}  // namespace

std::optional<InputMessage> DecodeInput(InputSequence& sequence, const std::uint8_t* bytes,
                                        std::size_t size) {
    if (bytes == nullptr || size != kInputMessageSize) {
        return std::nullopt;
    }
    if (bytes[0] != kInputMagic || bytes[1] != kInputVersion) {
        return std::nullopt;
    }
    InputMessage message;
    message.magic = bytes[0];
    message.version = bytes[1];
    message.sequence = ReadU16(bytes + 2);
    message.buttons = ReadU16(bytes + 4);
    if ((message.buttons & kInputReservedButtonBit) != 0) {
        return std::nullopt;
    }
    // The first message after creation is accepted whatever its sequence number.
    if (sequence.started) {
        // The unsigned 16-bit subtraction wraps: last 65535 and new 2 give a difference of 3
        // (newer), last 10 and new 9 give 65535 (stale), and an equal number gives 0, which is
        // accepted.
        const auto difference =
            static_cast<std::uint16_t>(message.sequence - sequence.lastSequence);
        if (difference >= kStaleDifference) {
            return std::nullopt;
        }
    }
    message.leftStickX = ReadS16(bytes + 6);
    message.leftStickY = ReadS16(bytes + 8);
    message.rightStickX = ReadS16(bytes + 10);
    message.rightStickY = ReadS16(bytes + 12);
    message.leftTrigger = bytes[14];
    message.rightTrigger = bytes[15];
    sequence.started = true;
    sequence.lastSequence = message.sequence;
    return message;
}

std::uint16_t MapButtons(std::uint16_t messageButtons) {
    std::uint16_t flags = 0;
    // Only bits 0 to 14 are examined, since DecodeInput rejects bit 15; message bits 6 and 8
    // (0x0140) give kXusbBack | kXusbLeftThumb.
    for (std::size_t bit = 0; bit < kReportFlagForBit.size(); ++bit) {
        if ((messageButtons >> bit) & 1U) {
            flags |= kReportFlagForBit[bit];
        }
    }
    return flags;
}

XUSB_REPORT MakeReport(const InputMessage& message) {
    XUSB_REPORT report;
    report.wButtons = MapButtons(message.buttons);
    report.bLeftTrigger = message.leftTrigger;
    report.bRightTrigger = message.rightTrigger;
    report.sThumbLX = message.leftStickX;
    report.sThumbLY = message.leftStickY;
    report.sThumbRX = message.rightStickX;
    report.sThumbRY = message.rightStickY;
    return report;
}

void EncodeInput(const InputMessage& message, std::uint8_t* out) {
    out[0] = message.magic;
    out[1] = message.version;
    WriteU16(out + 2, message.sequence);
    WriteU16(out + 4, message.buttons);
    // Casting the signed axis to uint16_t keeps its two's-complement bits, so ReadS16 restores the
    // same value.
    WriteU16(out + 6, static_cast<std::uint16_t>(message.leftStickX));
    WriteU16(out + 8, static_cast<std::uint16_t>(message.leftStickY));
    WriteU16(out + 10, static_cast<std::uint16_t>(message.rightStickX));
    WriteU16(out + 12, static_cast<std::uint16_t>(message.rightStickY));
    out[14] = message.leftTrigger;
    out[15] = message.rightTrigger;
}

}  // namespace sk
