/*
 * Describes the pad as evdev sees it and turns XUSB reports into that description. XpadKeys and
 * XpadAxes are fixed tables whose order also indexes XpadState; XpadStateFor maps one report onto
 * key states and axis values, and XpadEventsBetween compares two states and lists the events that
 * lead from the first to the second.
 */
#include "bus/linux/XpadEvents.h"

#include <linux/input-event-codes.h>

namespace sk::bus {
namespace {

// Stick noise filtering and dead zone as the kernel driver announces them.
constexpr std::int32_t kStickFuzz = 16;
constexpr std::int32_t kStickFlat = 128;

// Positions in XpadAxes() and XpadState::axes; these must stay in the order of that table.
enum AxisIndex : std::size_t {
    kLeftX,
    kLeftY,
    kRightX,
    kRightY,
    kLeftTrigger,
    kRightTrigger,
    kHatX,
    kHatY
};

// Stick Y as the driver reports it: ~value, so 32767 (up) becomes -32768 and 0 becomes -1.
std::int32_t InvertedY(std::int16_t value) {
    return static_cast<std::int16_t>(~value);
}

// Gives -1, 0 or 1: with left alone pressed hat X is -1, right alone gives 1, and both pressed
// cancel to 0.
std::int32_t HatValue(std::uint16_t buttons, std::uint16_t negative, std::uint16_t positive) {
    return ((buttons & positive) ? 1 : 0) - ((buttons & negative) ? 1 : 0);
}

}  // namespace

const std::array<XpadKey, kXpadKeyCount>& XpadKeys() {
    // The order here fixes each key's index in XpadState::keys and the order in which key events
    // are emitted.
    static constexpr std::array<XpadKey, kXpadKeyCount> keys = {{
        {BTN_A, kXusbA},
        {BTN_B, kXusbB},
        {BTN_X, kXusbX},
        {BTN_Y, kXusbY},
        {BTN_START, kXusbStart},
        {BTN_SELECT, kXusbBack},
        {BTN_THUMBL, kXusbLeftThumb},
        {BTN_THUMBR, kXusbRightThumb},
        {BTN_TL, kXusbLeftShoulder},
        {BTN_TR, kXusbRightShoulder},
        {BTN_MODE, kXusbGuide},
    }};
    return keys;
}

const std::array<XpadAxis, kXpadAxisCount>& XpadAxes() {
    // Sticks cover the full int16 range of the report, triggers keep the report's 0..255 bytes,
    // and the hats span -1..1 as HatValue produces them.
    static constexpr std::array<XpadAxis, kXpadAxisCount> axes = {{
        {ABS_X, -32768, 32767, kStickFuzz, kStickFlat},
        {ABS_Y, -32768, 32767, kStickFuzz, kStickFlat},
        {ABS_RX, -32768, 32767, kStickFuzz, kStickFlat},
        {ABS_RY, -32768, 32767, kStickFuzz, kStickFlat},
        {ABS_Z, 0, 255, 0, 0},
        {ABS_RZ, 0, 255, 0, 0},
        {ABS_HAT0X, -1, 1, 0, 0},
        {ABS_HAT0Y, -1, 1, 0, 0},
    }};
    return axes;
}

XpadState XpadStateFor(const XUSB_REPORT& report) {
    XpadState state;
    const auto& keys = XpadKeys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        state.keys[i] = (report.wButtons & keys[i].flag) != 0;
    }
    state.axes[kLeftX] = report.sThumbLX;
    state.axes[kLeftY] = InvertedY(report.sThumbLY);
    state.axes[kRightX] = report.sThumbRX;
    state.axes[kRightY] = InvertedY(report.sThumbRY);
    state.axes[kLeftTrigger] = report.bLeftTrigger;
    state.axes[kRightTrigger] = report.bRightTrigger;
    // The direction pad has no keys in the table and reaches programs only as hat axes; up gives
    // hat Y -1 and down gives +1.
    state.axes[kHatX] = HatValue(report.wButtons, kXusbDpadLeft, kXusbDpadRight);
    state.axes[kHatY] = HatValue(report.wButtons, kXusbDpadUp, kXusbDpadDown);
    return state;
}

XpadEvents XpadEventsBetween(const XpadState& from, const XpadState& to) {
    XpadEvents out;
    const auto& keys = XpadKeys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (from.keys[i] != to.keys[i]) {
            // count cannot pass the array's end: at most 11 key events and 8 axis events plus one
            // SYN_REPORT make 20.
            out.events[out.count++] = {EV_KEY, keys[i].code, to.keys[i] ? 1 : 0};
        }
    }
    const auto& axes = XpadAxes();
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (from.axes[i] != to.axes[i]) {
            out.events[out.count++] = {EV_ABS, axes[i].code, to.axes[i]};
        }
    }
    if (out.count > 0) {
        out.events[out.count++] = {EV_SYN, SYN_REPORT, 0};
    }
    return out;
}

}  // namespace sk::bus
