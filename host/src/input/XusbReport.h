/*
 * Defines the 12-byte Xbox 360 report record the bus accepts and the bit flags that are combined
 * in its wButtons field.
 */
#pragma once

#include <cstdint>

namespace sk {

// The Xbox 360 controller report that the bus takes: 12 bytes, little-endian, in this order.
struct XUSB_REPORT {
    std::uint16_t wButtons = 0;
    std::uint8_t bLeftTrigger = 0;
    std::uint8_t bRightTrigger = 0;
    std::int16_t sThumbLX = 0;
    std::int16_t sThumbLY = 0;
    std::int16_t sThumbRX = 0;
    std::int16_t sThumbRY = 0;

    // Compares all seven fields memberwise, so two reports are equal only when every button,
    // trigger and stick value matches.
    friend bool operator==(const XUSB_REPORT&, const XUSB_REPORT&) = default;
};
// The fields add up to 2 + 1 + 1 + 4 × 2 = 12 bytes, so this holds only while the compiler adds no
// padding and the layout matches the wire record field for field.
static_assert(sizeof(XUSB_REPORT) == 12, "XUSB_REPORT is a 12-byte wire record");

// Report button flags (wButtons).
inline constexpr std::uint16_t kXusbDpadUp = 0x0001;
inline constexpr std::uint16_t kXusbDpadDown = 0x0002;
inline constexpr std::uint16_t kXusbDpadLeft = 0x0004;
inline constexpr std::uint16_t kXusbDpadRight = 0x0008;
inline constexpr std::uint16_t kXusbStart = 0x0010;
inline constexpr std::uint16_t kXusbBack = 0x0020;
inline constexpr std::uint16_t kXusbLeftThumb = 0x0040;
inline constexpr std::uint16_t kXusbRightThumb = 0x0080;
inline constexpr std::uint16_t kXusbLeftShoulder = 0x0100;
inline constexpr std::uint16_t kXusbRightShoulder = 0x0200;
inline constexpr std::uint16_t kXusbGuide = 0x0400;
inline constexpr std::uint16_t kXusbA = 0x1000;
inline constexpr std::uint16_t kXusbB = 0x2000;
inline constexpr std::uint16_t kXusbX = 0x4000;
inline constexpr std::uint16_t kXusbY = 0x8000;

}  // namespace sk
