#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sk {

// One open bus device. Request may be called from several threads at once: each call is one
// whole request and its completion, and the requests of different threads are in flight
// together (as overlapped requests on one handle of the driver), none waiting on another's
// round trip.
class IBusDevice {
  public:
    virtual ~IBusDevice() = default;

    // Issues request `code` with the input record and waits for its completion. Returns 0 on
    // success (and fills all of `output`) or the error number the request completed with.
    virtual std::uint32_t Request(std::uint32_t code, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) = 0;
};

// How the controller-bus client reaches the bus: find the bus device interfaces, open one.
// On Windows that is SetupAPI and CreateFileW; on Linux, the skylark-bus socket.
class IBusTransport {
  public:
    virtual ~IBusTransport() = default;

    // Paths of the present bus device interfaces, in enumeration order; empty when none.
    virtual std::vector<std::string> FindBusInterfaces() = 0;

    // Opens one interface; nothing (with the reason in `error`) when it cannot be opened.
    virtual std::unique_ptr<IBusDevice> Open(const std::string& path, std::uint32_t& error) = 0;
};

// The platform's transport (Linux: the skylark-bus socket named by SK_BUS_SOCKET or the default
// path, resolved now).
std::shared_ptr<IBusTransport> MakePlatformBusTransport();

}  // namespace sk
