#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "input/XusbReport.h"

namespace sk::bus {

// What a wired Xbox 360 pad looks like to Linux programs: the keys, axes and ranges that the
// kernel's own driver for it (xpad) reports, so that games and SDL treat our pads like real ones.
struct XpadAxis {
    std::uint16_t code;
    std::int32_t minimum;
    std::int32_t maximum;
    std::int32_t fuzz;
    std::int32_t flat;
};

inline constexpr std::size_t kXpadKeyCount = 11;
inline constexpr std::size_t kXpadAxisCount = 8;

// The report flag behind each key, in the order the keys are announced.
struct XpadKey {
    std::uint16_t code;
    std::uint16_t flag;
};
const std::array<XpadKey, kXpadKeyCount>& XpadKeys();
const std::array<XpadAxis, kXpadAxisCount>& XpadAxes();

// The evdev state a report puts the pad in: key states in XpadKeys() order, axis values in
// XpadAxes() order. The driver inverts both sticks' Y (up is negative on Linux, positive in the
// report) with a one's complement, and folds the direction pad into the hat axes.
struct XpadState {
    std::array<bool, kXpadKeyCount> keys{};
    std::array<std::int32_t, kXpadAxisCount> axes{};
};
XpadState XpadStateFor(const XUSB_REPORT& report);

// One evdev event (type, code, value), independent of the kernel's struct layout.
struct XpadEvent {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};

// The events that move the pad from `from` to `to`: one per changed key or axis, then a
// synchronisation event; nothing at all when nothing changed.
struct XpadEvents {
    std::array<XpadEvent, kXpadKeyCount + kXpadAxisCount + 1> events{};
    std::size_t count = 0;
};
XpadEvents XpadEventsBetween(const XpadState& from, const XpadState& to);

// Identity of the device (as the kernel reports a wired Xbox 360 pad on USB).
inline constexpr const char* kXpadName = "Microsoft X-Box 360 pad";
inline constexpr std::uint16_t kXpadVersion = 0x0114;

}  // namespace sk::bus
