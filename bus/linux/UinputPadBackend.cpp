/*
 * Turns controller requests into uinput devices. Plug opens the device path, Configure announces
 * every key and axis from XpadKeys and XpadAxes with neutral starting values and creates the
 * device, and the descriptor is kept in devices_ under the pad's serial. Report converts each
 * report to an XpadState, writes only the differences as one batch of evdev events, and remembers
 * the new state once that write succeeds. Unplug and the destructor destroy a device before
 * closing its descriptor.
 */
#include "bus/linux/UinputPadBackend.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

#include "log/Log.h"

namespace sk::bus {
namespace {

std::string ErrnoText() {
    return std::strerror(errno);
}

// Owns a uinput descriptor until it is released to the device table.
struct FdHolder {
    int fd;
    // Closes the descriptor on every early return of Create, so a failed setup does not keep it
    // open; Release hands ownership out by leaving -1 behind.
    ~FdHolder() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }
};

// Event types are enabled before key and axis bits, and every bit and range is set before
// UI_DEV_SETUP and UI_DEV_CREATE; the first failing ioctl returns false.
bool Configure(int fd, const Pad& pad, const XpadState& neutral) {
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_EVBIT, EV_ABS) < 0 ||
        ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0) {
        return false;
    }
    for (const XpadKey& key : XpadKeys()) {
        if (ioctl(fd, UI_SET_KEYBIT, key.code) < 0) {
            return false;
        }
    }
    const auto& axes = XpadAxes();
    for (std::size_t i = 0; i < axes.size(); ++i) {
        uinput_abs_setup abs{};
        abs.code = axes[i].code;
        abs.absinfo.minimum = axes[i].minimum;
        abs.absinfo.maximum = axes[i].maximum;
        abs.absinfo.fuzz = axes[i].fuzz;
        abs.absinfo.flat = axes[i].flat;
        // axes[i] and neutral.axes[i] follow the same XpadAxes order, so each axis starts at the
        // value of a zeroed report; the stick Y axes start at -1, not 0, because of the inversion
        // in XpadStateFor.
        abs.absinfo.value = neutral.axes[i];
        if (ioctl(fd, UI_SET_ABSBIT, axes[i].code) < 0 || ioctl(fd, UI_ABS_SETUP, &abs) < 0) {
            return false;
        }
    }
    const std::string phys = "skylark-bus/pad" + std::to_string(pad.serial);
    // The result is not checked, so a failure here does not stop the device from being created.
    ioctl(fd, UI_SET_PHYS, phys.c_str());
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = pad.vendorId;
    setup.id.product = pad.productId;
    setup.id.version = kXpadVersion;
    // At most UINPUT_MAX_NAME_SIZE - 1 bytes go into the zero-initialised struct, so the name
    // stays NUL-terminated.
    std::strncpy(setup.name, kXpadName, UINPUT_MAX_NAME_SIZE - 1);
    return ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
}

}  // namespace

UinputPadBackend::UinputPadBackend(std::string devicePath) : devicePath_(std::move(devicePath)) {}

UinputPadBackend::~UinputPadBackend() {
    for (auto& [serial, device] : devices_) {
        Destroy(device);
    }
}

bool UinputPadBackend::Available(std::string& reason) const {
    const int fd = open(devicePath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = ErrnoText();
        return false;
    }
    close(fd);
    return true;
}

int UinputPadBackend::Create(const Pad& pad) {
    FdHolder fd{open(devicePath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        Log(LogLevel::Error, "skylark-bus: cannot open " + devicePath_ + " (" + ErrnoText() + ")");
        return -1;
    }
    // Plug stores the same zeroed-report state as the device's starting state, so the first Report
    // sends only what differs from rest.
    if (!Configure(fd.fd, pad, XpadStateFor(XUSB_REPORT{}))) {
        Log(LogLevel::Error, "skylark-bus: cannot create the uinput device for controller " +
                                 std::to_string(pad.serial) + " (" + ErrnoText() + ")");
        return -1;
    }
    return fd.Release();
}

bool UinputPadBackend::Plug(const Pad& pad) {
    const int fd = Create(pad);
    if (fd < 0) {
        return false;
    }
    // The stored state matches the values Configure announced, which keeps XpadEventsBetween's
    // differences right from the first report.
    devices_[pad.serial] = Device{fd, XpadStateFor(XUSB_REPORT{})};
    return true;
}

// A serial that was never plugged, or is already unplugged, is ignored; clientGone makes no
// difference to this backend.
void UinputPadBackend::Unplug(const Pad& pad, bool) {
    const auto it = devices_.find(pad.serial);
    if (it == devices_.end()) {
        return;
    }
    Destroy(it->second);
    devices_.erase(it);
}

// Reports for a serial without a device are dropped silently.
void UinputPadBackend::Report(const Pad& pad, const XUSB_REPORT& report) {
    const auto it = devices_.find(pad.serial);
    if (it == devices_.end()) {
        return;
    }
    Device& device = it->second;
    const XpadState next = XpadStateFor(report);
    const XpadEvents changes = XpadEventsBetween(device.state, next);
    if (changes.count == 0) {
        return;
    }
    // Sized for every key, every axis and the closing SYN_REPORT, the most XpadEventsBetween can
    // return.
    std::array<input_event, kXpadKeyCount + kXpadAxisCount + 1> events{};
    for (std::size_t i = 0; i < changes.count; ++i) {
        events[i].type = changes.events[i].type;
        events[i].code = changes.events[i].code;
        events[i].value = changes.events[i].value;
    }
    const std::size_t bytes = changes.count * sizeof(input_event);
    // uinput takes whole events in one write; a full queue drops this state, and the next
    // report (the browser repeats its state continuously) brings the pad up to date.
    if (write(device.fd, events.data(), bytes) == static_cast<ssize_t>(bytes)) {
        device.state = next;
    }
}

// A descriptor of -1 marks a destroyed device, so a second call does nothing.
void UinputPadBackend::Destroy(Device& device) {
    if (device.fd >= 0) {
        ioctl(device.fd, UI_DEV_DESTROY);
        close(device.fd);
        device.fd = -1;
    }
}

}  // namespace sk::bus
