#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bus/PadBackend.h"
#include "bus/linux/XpadEvents.h"

namespace sk::bus {

// Real virtual controllers: one /dev/uinput device per pad, shaped like a wired Xbox 360 pad.
class UinputPadBackend : public IPadBackend {
  public:
    explicit UinputPadBackend(std::string devicePath = "/dev/uinput");
    ~UinputPadBackend() override;

    // Whether uinput can be opened at all; the reason otherwise.
    bool Available(std::string& reason) const;

    bool Plug(const Pad& pad) override;
    void Unplug(const Pad& pad, bool clientGone) override;
    void Report(const Pad& pad, const XUSB_REPORT& report) override;

  private:
    struct Device {
        int fd = -1;
        XpadState state;
    };
    // Creates the device; -1 after an ERROR line.
    int Create(const Pad& pad);
    static void Destroy(Device& device);

    std::string devicePath_;
    std::map<std::uint32_t, Device> devices_;  // by serial
};

}  // namespace sk::bus
