#pragma once

#include <cstdint>

#include "input/XusbReport.h"

namespace sk::bus {

// One virtual controller on the bus.
struct Pad {
    std::uint32_t client = 0;  // the connection that plugged it
    std::uint32_t serial = 0;
    std::uint32_t targetType = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int slot = -1;  // player slot 0 to 3, -1 when all four were taken at plug time
};

// What the bus does with the requests it accepts: create real controllers, or write them down.
// Called from the bus's one thread.
class IPadBackend {
  public:
    virtual ~IPadBackend() = default;

    // A controller appears; false when it cannot be created (the plug is refused).
    virtual bool Plug(const Pad& pad) = 0;
    // A controller goes; `clientGone` when its client disconnected without unplugging it.
    virtual void Unplug(const Pad& pad, bool clientGone) = 0;
    virtual void Report(const Pad& pad, const XUSB_REPORT& report) = 0;

    // Accepted requests that change no controller (recorded for troubleshooting).
    virtual void CheckVersion(std::uint32_t /*client*/, std::uint32_t /*version*/) {}
    virtual void WaitReady(const Pad& /*pad*/) {}
    virtual void UserIndex(const Pad& /*pad*/) {}
};

}  // namespace sk::bus
