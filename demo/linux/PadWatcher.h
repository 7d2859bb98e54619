#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sk::demo {

// The state of one gamepad as the demo shows it, in the Xbox 360 controller's terms.
struct PadState {
    bool present = false;
    std::string name;      // the device's name, e.g. "Microsoft X-Box 360 pad"
    int number = 0;        // N of /dev/input/eventN
    uint16_t buttons = 0;  // PadButton bits
    double leftX = 0, leftY = 0, rightX = 0, rightY = 0;  // -1 .. 1, up is negative
    double leftTrigger = 0, rightTrigger = 0;             // 0 .. 1
};

enum PadButton : uint16_t {
    kPadA = 1 << 0,
    kPadB = 1 << 1,
    kPadX = 1 << 2,
    kPadY = 1 << 3,
    kPadLeftShoulder = 1 << 4,
    kPadRightShoulder = 1 << 5,
    kPadBack = 1 << 6,
    kPadStart = 1 << 7,
    kPadGuide = 1 << 8,
    kPadLeftThumb = 1 << 9,
    kPadRightThumb = 1 << 10,
    kPadUp = 1 << 11,
    kPadDown = 1 << 12,
    kPadLeft = 1 << 13,
    kPadRight = 1 << 14,
};

// Follows the first gamepad under /dev/input (the lowest eventN that has gamepad buttons and
// sticks): opens it when it appears, reads its events without blocking, lets go of it when it
// is unplugged, and looks for one again every 2 s while none is open. Used from one thread.
class PadWatcher {
  public:
    explicit PadWatcher(std::string inputDir = "/dev/input");
    ~PadWatcher();
    PadWatcher(const PadWatcher&) = delete;
    PadWatcher& operator=(const PadWatcher&) = delete;

    // Reads whatever arrived since the last call and returns the current state.
    const PadState& Poll();

  private:
    void Find();
    void Close();
    void ReadAxisRanges();

    struct AxisRange {
        int minimum = -32768;
        int maximum = 32767;
    };

    std::string inputDir_;
    int fd_ = -1;
    PadState state_;
    AxisRange ranges_[6];  // left x/y, right x/y, left/right trigger
    std::chrono::steady_clock::time_point nextSearch_{};
};

}  // namespace sk::demo
