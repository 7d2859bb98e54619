/*
 * Finds a gamepad among the eventN files of an input directory and turns its evdev events into a
 * PadState. Poll is the only entry point. While no device is open, it calls Find at most once per
 * kSearchInterval. Find walks EventDevices in ascending N, keeps the first descriptor that
 * LooksLikeGamepad accepts and reads that device's axis ranges. After that, Poll drains events
 * without blocking, mapping keys through ButtonFor and scaling axes by ranges_. Close releases the
 * descriptor and resets the state, both on unplug and in the destructor.
 */
#include "demo/linux/PadWatcher.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "log/Log.h"

namespace sk::demo {
namespace {

constexpr auto kSearchInterval = std::chrono::seconds(2);

// The axes we read, in the order of PadWatcher::ranges_.
constexpr int kAxes[6] = {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ};

// Bits per word of the bit arrays that EVIOCGBIT fills.
constexpr size_t kLongBits = sizeof(unsigned long) * CHAR_BIT;

// Example with 64-bit longs: bit 70 is bit 6 of word 1.
bool TestBit(const std::vector<unsigned long>& bits, int bit) {
    return (bits[bit / kLongBits] >> (bit % kLongBits)) & 1ul;
}

// count / kLongBits + 1 words always have room for bit `count`. The vector starts zeroed, so any
// code the kernel does not set reads as absent.
std::vector<unsigned long> ReadBits(int fd, int type, int count) {
    std::vector<unsigned long> bits(count / kLongBits + 1, 0);
    ioctl(fd, EVIOCGBIT(type, bits.size() * sizeof(unsigned long)), bits.data());
    return bits;
}

// A device counts as a gamepad only when it has a south face button, Start and both axes of the
// left stick.
bool LooksLikeGamepad(int fd) {
    const auto keys = ReadBits(fd, EV_KEY, KEY_MAX);
    const auto axes = ReadBits(fd, EV_ABS, ABS_MAX);
    return TestBit(keys, BTN_SOUTH) && TestBit(keys, BTN_START) && TestBit(axes, ABS_X) &&
           TestBit(axes, ABS_Y);
}

// eventN files in ascending N.
std::vector<std::pair<int, std::string>> EventDevices(const std::string& dir) {
    std::vector<std::pair<int, std::string>> devices;
    std::error_code ec;
    // The error_code overload does not throw: an unreadable directory just yields no devices.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Accepts only "event" followed by one or more digits, so stoi below sees digits only.
        if (name.rfind("event", 0) == 0 && name.size() > 5 &&
            std::all_of(name.begin() + 5, name.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            devices.emplace_back(std::stoi(name.substr(5)), entry.path().string());
        }
    }
    // Pairs sort by number first, so event2 comes before event10, which a string sort would
    // reverse.
    std::sort(devices.begin(), devices.end());
    return devices;
}

// Codes with no PadButton give 0, which SetButton then applies without effect.
uint16_t ButtonFor(int code) {
    switch (code) {
        case BTN_SOUTH:
            return kPadA;
        case BTN_EAST:
            return kPadB;
        case BTN_NORTH:
            return kPadX;  // BTN_NORTH is BTN_X in the kernel's Xbox layout
        case BTN_WEST:
            return kPadY;
        case BTN_TL:
            return kPadLeftShoulder;
        case BTN_TR:
            return kPadRightShoulder;
        case BTN_SELECT:
            return kPadBack;
        case BTN_START:
            return kPadStart;
        case BTN_MODE:
            return kPadGuide;
        case BTN_THUMBL:
            return kPadLeftThumb;
        case BTN_THUMBR:
            return kPadRightThumb;
        case BTN_DPAD_UP:
            return kPadUp;
        case BTN_DPAD_DOWN:
            return kPadDown;
        case BTN_DPAD_LEFT:
            return kPadLeft;
        case BTN_DPAD_RIGHT:
            return kPadRight;
        default:
            return 0;
    }
}

void SetButton(uint16_t& buttons, uint16_t bit, bool down) {
    buttons = down ? (buttons | bit) : (buttons & ~bit);
}

}  // namespace

PadWatcher::PadWatcher(std::string inputDir) : inputDir_(std::move(inputDir)) {}

PadWatcher::~PadWatcher() {
    Close();
}

// Also resets state_, so after an unplug Poll reports present false and no held buttons.
void PadWatcher::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    state_ = PadState{};
}

// Takes the first matching device and closes every rejected one. When none matches, fd_ stays -1
// and Poll searches again later.
void PadWatcher::Find() {
    for (const auto& [number, path] : EventDevices(inputDir_)) {
        // O_NONBLOCK makes Poll's read return EAGAIN instead of waiting when nothing is queued.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (!LooksLikeGamepad(fd)) {
            close(fd);
            continue;
        }
        // Passing size - 1 keeps the last byte zero, so the name stays terminated even if
        // truncated.
        char name[256] = {};
        ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name);
        fd_ = fd;
        state_ = PadState{};
        state_.present = true;
        state_.name = name;
        state_.number = number;
        ReadAxisRanges();
        Log(LogLevel::Info, "Demo: showing controller " + path + " (" + state_.name + ")");
        return;
    }
}

// When the query fails or gives an empty range, sticks fall back to a signed 16-bit range and
// triggers to 0..255. This also keeps span in Poll from being zero.
void PadWatcher::ReadAxisRanges() {
    for (int i = 0; i < 6; ++i) {
        input_absinfo info{};
        if (ioctl(fd_, EVIOCGABS(kAxes[i]), &info) == 0 && info.maximum > info.minimum) {
            ranges_[i] = {info.minimum, info.maximum};
        } else {
            ranges_[i] = i < 4 ? AxisRange{-32768, 32767} : AxisRange{0, 255};
        }
    }
}

const PadState& PadWatcher::Poll() {
    if (fd_ < 0) {
        const auto now = std::chrono::steady_clock::now();
        // nextSearch_ starts at the clock's epoch, so the first Poll searches at once.
        if (now >= nextSearch_) {
            nextSearch_ = now + kSearchInterval;
            Find();
        }
        return state_;
    }
    input_event events[64];
    // Reads until the kernel has nothing queued, so one Poll applies every event since the last
    // call.
    for (;;) {
        const ssize_t got = read(fd_, events, sizeof(events));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means the queue is empty. End of file or any other error is treated as the device
        // going away.
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) {
                Log(LogLevel::Info, "Demo: controller unplugged");
                Close();
            }
            return state_;
        }
        // Only whole input_event records are applied.
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(input_event); ++i) {
            const input_event& e = events[i];
            if (e.type == EV_KEY) {
                SetButton(state_.buttons, ButtonFor(e.code), e.value != 0);
            } else if (e.type == EV_ABS) {
                // Hat axes drive the same D-pad bits as the D-pad buttons: negative means left or
                // up, positive right or down.
                if (e.code == ABS_HAT0X) {
                    SetButton(state_.buttons, kPadLeft, e.value < 0);
                    SetButton(state_.buttons, kPadRight, e.value > 0);
                } else if (e.code == ABS_HAT0Y) {
                    SetButton(state_.buttons, kPadUp, e.value < 0);
                    SetButton(state_.buttons, kPadDown, e.value > 0);
                }
                for (int a = 0; a < 6; ++a) {
                    if (e.code != kAxes[a]) {
                        continue;
                    }
                    // Example: a stick at 0 in -32768..32767 gives unit 32768/65535, about 0.5,
                    // which becomes about 0 after unit * 2 - 1. A trigger at 255 in 0..255 gives
                    // 1.
                    const double span = ranges_[a].maximum - ranges_[a].minimum;
                    const double unit = (e.value - ranges_[a].minimum) / span;  // 0 .. 1
                    // targets follows the order of kAxes, so index a picks the field for that
                    // axis.
                    double* targets[6] = {&state_.leftX,       &state_.leftY,
                                          &state_.rightX,      &state_.rightY,
                                          &state_.leftTrigger, &state_.rightTrigger};
                    *targets[a] = a < 4 ? unit * 2 - 1 : unit;
                }
            }
        }
    }
}

}  // namespace sk::demo
