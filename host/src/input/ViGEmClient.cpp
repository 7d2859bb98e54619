/*
 * Implements the bus client operations over an IBusDevice. Each operation builds an input record
 * with the BusProtocol writers, sends it through Send and maps the bus error number to a
 * VIGEM_ERROR. Connect tries each found interface until one passes the version check. Add searches
 * serials upward from 1 and then waits for readiness, while update, user-index and remove only use
 * the stored serial. Besides the client's device, the target's State and SerialNo are the only
 * state carried between calls.
 */
#include "input/ViGEmClient.h"

#include <array>
#include <new>
#include <span>

#include "input/BusProtocol.h"

namespace sk {
namespace {

constexpr std::uint32_t kLastSerial = 65535;

using Record = std::array<std::uint8_t, bus::kMaxInputRecord>;

std::uint32_t Send(VIGEM_CLIENT* client, std::uint32_t code, const Record& record, std::size_t size,
                   std::span<std::uint8_t> output = {}) {
    // Only the first `size` bytes of the fixed record are sent; `output` defaults to empty, so
    // requests without a reply ask for no bytes.
    return client->device->Request(code, std::span<const std::uint8_t>(record.data(), size),
                                   output);
}

// A failure of the connection itself (not an answer of the bus) ends a serial search early:
// trying further serials on a bus that is gone cannot succeed.
bool IsConnectionLost(std::uint32_t error) {
    return error == bus::kErrorDeviceNotConnected || error == bus::kErrorTimeout;
}

// The checks shared by every target operation, in this order.
VIGEM_ERROR CheckClientAndTarget(VIGEM_CLIENT* client, const VIGEM_TARGET* target) {
    if (client == nullptr) {
        return VIGEM_ERROR_BUS_INVALID_HANDLE;
    }
    if (target == nullptr) {
        return VIGEM_ERROR_INVALID_TARGET;
    }
    // A client that never connected, or was disconnected, has a null device and gets bus not
    // found.
    if (!client->device) {
        return VIGEM_ERROR_BUS_NOT_FOUND;
    }
    return VIGEM_ERROR_NONE;
}

}  // namespace

VigemClientPtr vigem_alloc() {
    return vigem_alloc(MakePlatformBusTransport());
}

VigemClientPtr vigem_alloc(std::shared_ptr<IBusTransport> transport) {
    // The nothrow new returns null when memory runs out instead of throwing, so callers test the
    // pointer.
    VigemClientPtr client(new (std::nothrow) VIGEM_CLIENT);
    if (client) {
        client->transport = std::move(transport);
    }
    return client;
}

VIGEM_ERROR vigem_connect(VIGEM_CLIENT* client) {
    if (client == nullptr) {
        return VIGEM_ERROR_BUS_INVALID_HANDLE;
    }
    if (client->device) {
        return VIGEM_ERROR_BUS_ALREADY_CONNECTED;
    }
    if (!client->transport) {
        return VIGEM_ERROR_BUS_NOT_FOUND;
    }
    const std::vector<std::string> interfaces = client->transport->FindBusInterfaces();
    if (interfaces.empty()) {
        return VIGEM_ERROR_BUS_NOT_FOUND;
    }
    // The result holds the last candidate's failure: an open failure gives access failed and a
    // rejected version check gives version mismatch. If the first interface will not open and the
    // second fails the check, the call returns version mismatch.
    VIGEM_ERROR result = VIGEM_ERROR_BUS_NOT_FOUND;
    for (const std::string& path : interfaces) {
        std::uint32_t openError = 0;
        std::unique_ptr<IBusDevice> device = client->transport->Open(path, openError);
        if (!device) {
            result = VIGEM_ERROR_BUS_ACCESS_FAILED;
            continue;
        }
        Record record{};
        const std::size_t size = bus::WriteCheckVersion(record);
        if (device->Request(bus::kCheckVersion, std::span<const std::uint8_t>(record.data(), size),
                            {}) == bus::kErrorSuccess) {
            client->device = std::move(device);
            return VIGEM_ERROR_NONE;
        }
        // The candidate is closed here (when `device` goes) before the next one is tried.
        result = VIGEM_ERROR_BUS_VERSION_MISMATCH;
    }
    return result;
}

void vigem_disconnect(VIGEM_CLIENT* client) {
    if (client == nullptr) {
        return;
    }
    // Resetting the device closes it. The transport is dropped too, so a later vigem_connect on
    // this client returns bus not found.
    client->device.reset();
    client->transport.reset();
}

// The parameter takes ownership by value, so the client is destroyed when the call returns.
void vigem_free(VigemClientPtr) {}

VigemTargetPtr vigem_target_x360_alloc() {
    VigemTargetPtr target(new (std::nothrow) VIGEM_TARGET);
    if (target) {
        target->State = VIGEM_TARGET_STATE::Initialized;
        target->VendorId = bus::kXbox360VendorId;
        target->ProductId = bus::kXbox360ProductId;
        target->Type = bus::kTargetTypeXbox360;
        target->SerialNo = 0;
    }
    return target;
}

void vigem_target_free(VigemTargetPtr) {}

VIGEM_ERROR vigem_target_add(VIGEM_CLIENT* client, VIGEM_TARGET* target) {
    if (const VIGEM_ERROR check = CheckClientAndTarget(client, target); check != VIGEM_ERROR_NONE) {
        return check;
    }
    if (target->State == VIGEM_TARGET_STATE::New) {
        return VIGEM_ERROR_TARGET_UNINITIALIZED;
    }
    if (target->State == VIGEM_TARGET_STATE::Connected) {
        return VIGEM_ERROR_ALREADY_CONNECTED;
    }
    Record record{};
    // Any answer other than success, a lost connection or no resources (such as already exists or
    // access denied) moves on to the next serial. With serials 1 and 2 taken, the target gets 3.
    std::uint32_t serial = 1;
    for (;; ++serial) {
        if (serial > kLastSerial) {
            return VIGEM_ERROR_NO_FREE_SLOT;
        }
        // SerialNo names the serial of the request in flight; the two early failure returns below
        // reset it to 0.
        target->SerialNo = serial;
        const bus::PluginRecord plugin{serial, target->Type, target->VendorId, target->ProductId};
        const std::uint32_t error =
            Send(client, bus::kPluginTarget, record, bus::WritePlugin(plugin, record));
        if (error == bus::kErrorSuccess) {
            break;
        }
        if (IsConnectionLost(error)) {
            target->SerialNo = 0;
            return VIGEM_ERROR_BUS_NOT_FOUND;
        }
        if (error == bus::kErrorNoResources) {
            // The bus cannot create any controller: no serial would be accepted.
            target->SerialNo = 0;
            return VIGEM_ERROR_NO_FREE_SLOT;
        }
    }
    // After the break, `serial` holds the accepted value, and the same record buffer is
    // overwritten with the serial-only record.
    const std::uint32_t ready =
        Send(client, bus::kWaitDeviceReady, record, bus::WriteSerialRecord(serial, record));
    // Error 87: a bus without the readiness request; the target is usable all the same.
    if (ready == bus::kErrorSuccess || ready == bus::kErrorInvalidParameter) {
        target->State = VIGEM_TARGET_STATE::Connected;
        return VIGEM_ERROR_NONE;
    }
    // On this path SerialNo keeps the accepted serial while State is not Connected. Remove then
    // answers not plugged in, while update, which checks only the serial, still sends.
    return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
}

VIGEM_ERROR vigem_target_remove(VIGEM_CLIENT* client, VIGEM_TARGET* target) {
    if (const VIGEM_ERROR check = CheckClientAndTarget(client, target); check != VIGEM_ERROR_NONE) {
        return check;
    }
    if (target->State == VIGEM_TARGET_STATE::New) {
        return VIGEM_ERROR_TARGET_UNINITIALIZED;
    }
    if (target->State != VIGEM_TARGET_STATE::Connected) {
        return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
    }
    Record record{};
    if (Send(client, bus::kUnplugTarget, record,
             bus::WriteSerialRecord(target->SerialNo, record)) != bus::kErrorSuccess) {
        return VIGEM_ERROR_REMOVAL_FAILED;
    }
    // Disconnected is neither New nor Connected, so vigem_target_add accepts the target again and
    // searches for a new serial.
    target->State = VIGEM_TARGET_STATE::Disconnected;
    return VIGEM_ERROR_NONE;
}

VIGEM_ERROR vigem_target_x360_update(VIGEM_CLIENT* client, const VIGEM_TARGET* target,
                                     const XUSB_REPORT& report) {
    if (const VIGEM_ERROR check = CheckClientAndTarget(client, target); check != VIGEM_ERROR_NONE) {
        return check;
    }
    if (target->SerialNo == 0) {
        return VIGEM_ERROR_INVALID_TARGET;
    }
    Record record{};
    const std::uint32_t error = Send(client, bus::kSubmitReport, record,
                                     bus::WriteReport({target->SerialNo, report}, record));
    // Only access denied is mapped; every other error, a lost connection included, returns
    // VIGEM_ERROR_NONE.
    if (error == bus::kErrorAccessDenied) {
        return VIGEM_ERROR_INVALID_TARGET;
    }
    return VIGEM_ERROR_NONE;
}

VIGEM_ERROR vigem_target_x360_get_user_index(VIGEM_CLIENT* client, const VIGEM_TARGET* target,
                                             std::uint32_t* userIndex) {
    if (const VIGEM_ERROR check = CheckClientAndTarget(client, target); check != VIGEM_ERROR_NONE) {
        return check;
    }
    if (target->SerialNo == 0 || target->Type != bus::kTargetTypeXbox360) {
        return VIGEM_ERROR_INVALID_TARGET;
    }
    if (userIndex == nullptr) {
        return VIGEM_ERROR_INVALID_PARAMETER;
    }
    Record record{};
    std::array<std::uint8_t, bus::kGetUserIndexSize> reply{};
    const std::uint32_t error = Send(client, bus::kGetUserIndex, record,
                                     bus::WriteUserIndex(target->SerialNo, 0, record), reply);
    if (error == bus::kErrorAccessDenied) {
        return VIGEM_ERROR_INVALID_TARGET;
    }
    if (error == bus::kErrorNoUserIndex) {
        return VIGEM_ERROR_XUSB_USERINDEX_OUT_OF_RANGE;
    }
    // Other failures are ignored: the slot then reads as the 0 that the request carried.
    *userIndex = 0;
    if (error == bus::kErrorSuccess) {
        // ReadUserIndex checks the length and the Size field; a reply that fails the check leaves
        // the slot at 0.
        if (const auto answer = bus::ReadUserIndex(reply)) {
            *userIndex = answer->second;
        }
    }
    return VIGEM_ERROR_NONE;
}

}  // namespace sk
