#pragma once

#include <cstdint>
#include <memory>

#include "input/BusTransport.h"
#include "input/XusbReport.h"

// The host's client of the virtual-controller bus: plugs virtual Xbox 360 controllers
// (targets), feeds them reports, asks for their player slot and unplugs them. Every operation
// is one or more bus requests, synchronous for its caller. The client has no thread and no lock
// of its own: update, user-index and remove calls may come from several threads at once (the
// device has their requests in flight side by side); connect, add and disconnect must not race
// each other.
// Operations report through their result and never log.
namespace sk {

enum VIGEM_ERROR : std::uint32_t {
    VIGEM_ERROR_NONE = 0x20000000,
    VIGEM_ERROR_BUS_NOT_FOUND = 0xE0000001,
    VIGEM_ERROR_NO_FREE_SLOT = 0xE0000002,
    VIGEM_ERROR_INVALID_TARGET = 0xE0000003,
    VIGEM_ERROR_REMOVAL_FAILED = 0xE0000004,
    VIGEM_ERROR_ALREADY_CONNECTED = 0xE0000005,
    VIGEM_ERROR_TARGET_UNINITIALIZED = 0xE0000006,
    VIGEM_ERROR_TARGET_NOT_PLUGGED_IN = 0xE0000007,
    VIGEM_ERROR_BUS_VERSION_MISMATCH = 0xE0000008,
    VIGEM_ERROR_BUS_ACCESS_FAILED = 0xE0000009,
    VIGEM_ERROR_BUS_ALREADY_CONNECTED = 0xE0000012,
    VIGEM_ERROR_BUS_INVALID_HANDLE = 0xE0000013,
    VIGEM_ERROR_XUSB_USERINDEX_OUT_OF_RANGE = 0xE0000014,
    VIGEM_ERROR_INVALID_PARAMETER = 0xE0000015,
};

enum class VIGEM_TARGET_STATE : std::uint32_t {
    New = 0,
    Initialized = 1,
    Connected = 2,
    Disconnected = 3,
};

// One connection to the bus. `device` is the open bus device, null while not connected.
struct VIGEM_CLIENT {
    std::shared_ptr<IBusTransport> transport;
    std::unique_ptr<IBusDevice> device;
};

// One virtual controller.
struct VIGEM_TARGET {
    std::uint32_t SerialNo = 0;  // 0 until plugged
    VIGEM_TARGET_STATE State = VIGEM_TARGET_STATE::New;
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::uint32_t Type = 0;  // 0 = Xbox 360 wired controller
};

using VigemClientPtr = std::unique_ptr<VIGEM_CLIENT>;
using VigemTargetPtr = std::unique_ptr<VIGEM_TARGET>;

// A client on the platform's transport, or on `transport`; not connected. Null when memory
// runs out.
VigemClientPtr vigem_alloc();
VigemClientPtr vigem_alloc(std::shared_ptr<IBusTransport> transport);
VIGEM_ERROR vigem_connect(VIGEM_CLIENT* client);
// Closes the device and clears the record; a disconnected client is only ever freed.
void vigem_disconnect(VIGEM_CLIENT* client);
void vigem_free(VigemClientPtr client);

// An Xbox 360 target in state initialized (VendorId 0x045E, ProductId 0x028E, Type 0, serial 0).
VigemTargetPtr vigem_target_x360_alloc();
void vigem_target_free(VigemTargetPtr target);

VIGEM_ERROR vigem_target_add(VIGEM_CLIENT* client, VIGEM_TARGET* target);
VIGEM_ERROR vigem_target_remove(VIGEM_CLIENT* client, VIGEM_TARGET* target);
VIGEM_ERROR vigem_target_x360_update(VIGEM_CLIENT* client, const VIGEM_TARGET* target,
                                     const XUSB_REPORT& report);
VIGEM_ERROR vigem_target_x360_get_user_index(VIGEM_CLIENT* client, const VIGEM_TARGET* target,
                                             std::uint32_t* userIndex);

}  // namespace sk
